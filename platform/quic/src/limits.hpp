// The facility's transport constants and limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qel::quic::detail {

// The QUIC transport error that refuses a connection attempt.
inline constexpr std::uint64_t CONNECTION_REFUSED = 0x2;
inline constexpr std::size_t SCID_LEN = 16;
inline constexpr std::uint64_t STREAM_WINDOW = 1024 * 1024;
inline constexpr std::uint64_t MAX_STREAM_WINDOW = 8 * 1024 * 1024;
inline constexpr std::uint64_t CONN_WINDOW = 4 * 1024 * 1024;
inline constexpr std::uint64_t MAX_CONN_WINDOW = 24 * 1024 * 1024;
inline constexpr std::uint64_t MAX_STREAMS_BIDI = 128;
inline constexpr std::size_t SEND_BUFFER_LIMIT = 1024 * 1024;  // unacknowledged bytes per stream
inline constexpr std::size_t MAX_PENDING_INCOMING = 256;
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_REASON_LEN = 1024;
inline constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto INITIAL_RTT = std::chrono::milliseconds(10);
inline constexpr auto ATTEMPT_STAGGER = std::chrono::milliseconds(250);
inline constexpr std::size_t MAX_DATAGRAM = 65536;
// Received bytes handed to one connection and not yet read by it; more are dropped like a full
// socket buffer drops them.
inline constexpr std::size_t MAX_INBOX_BYTES = 4 * 1024 * 1024;
inline constexpr std::uint64_t NEAR_DEADLINE_NS = 50'000;
inline constexpr std::size_t MAX_GSO_SEGMENTS = 64;
inline constexpr std::size_t MAX_GSO_BYTES = 65000;
inline constexpr std::size_t LOOPBACK_PAYLOAD = 16384;

}  // namespace qel::quic::detail
