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
// The first send chunk of a stream whose first write is no larger than this.
inline constexpr std::size_t SMALL_TX_CHUNK = 4096;
inline constexpr std::size_t MAX_PENDING_INCOMING = 256;
// Once this many attempts are pending, a new one must first echo a Retry token, within this long.
inline constexpr std::size_t RETRY_ABOVE = MAX_PENDING_INCOMING / 2;
inline constexpr auto RETRY_TOKEN_LIFETIME = std::chrono::seconds(10);
// From then on, the most attempts that may be pending from one source address (an IPv6 /64).
inline constexpr std::size_t MAX_PENDING_PER_SOURCE = 16;
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_REASON_LEN = 1024;
inline constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto INITIAL_RTT = std::chrono::milliseconds(10);
inline constexpr auto ATTEMPT_STAGGER = std::chrono::milliseconds(250);
inline constexpr std::size_t MAX_DATAGRAM = 65536;
// The memory that received packets handed to one connection and not yet read by it may hold (256
// packets of 16 KiB on loopback); more are dropped like a full socket buffer drops them.
inline constexpr std::size_t MAX_INBOX_BYTES = 16 * 1024 * 1024;
// The memory that packets a socket without room holds for sending may take; more are dropped as a
// full socket buffer drops them (answers to a flood of unknown senders would otherwise pile up
// without end).
inline constexpr std::size_t MAX_PENDING_BYTES = 8 * 1024 * 1024;
inline constexpr std::uint64_t NEAR_DEADLINE_NS = 50'000;
inline constexpr std::size_t MAX_GSO_SEGMENTS = 64;
inline constexpr std::size_t MAX_GSO_BYTES = 65000;
inline constexpr std::size_t LOOPBACK_PAYLOAD = 16384;
// A failed relay allocation is tried again after this.
inline constexpr auto RELAY_RETRY = std::chrono::seconds(15);
// How long a dial waits for the endpoint's own allocation before it gives the relay up.
inline constexpr auto RELAY_WAIT = std::chrono::milliseconds(5000);
// How long a bind waits for its relay's allocation, so that the address it hands out at once names
// the relay; a relay that does not answer in time is taken up later.
inline constexpr auto RELAY_BIND_WAIT = std::chrono::milliseconds(2000);
// How often a dial that has tried its direct paths looks whether the allocation is made.
inline constexpr auto RELAY_POLL = std::chrono::milliseconds(20);
// How long a dial whose relayed attempt won still waits for a direct path that the acceptor's
// punch may have opened.
inline constexpr auto PUNCH_GRACE = std::chrono::milliseconds(1000);
// A relayed acceptor's punches: lookups of diallers' records at once, and addresses sent to each.
inline constexpr std::size_t MAX_PUNCH_LOOKUPS = 16;
inline constexpr std::size_t MAX_PUNCH_TARGETS = 4;
// The time a lookup on the DHT may take, and how long its answer is kept.
inline constexpr auto DHT_LOOKUP_LIMIT = std::chrono::milliseconds(5000);
inline constexpr auto DHT_CACHE_TIME = std::chrono::seconds(60);
inline constexpr std::size_t DHT_CACHE_ENTRIES = 256;
// A lookup that found nothing is asked again after this, within its time.
inline constexpr auto DHT_LOOKUP_RETRY = std::chrono::milliseconds(250);
// A put no node took is tried again after this, doubling up to the most.
inline constexpr auto DHT_PUT_RETRY = std::chrono::milliseconds(500);
inline constexpr auto DHT_PUT_RETRY_MAX = std::chrono::milliseconds(60'000);
// Published records are put again this often, and whenever the addresses change.
inline constexpr auto REPUBLISH_INTERVAL = std::chrono::minutes(30);

}  // namespace qel::quic::detail
