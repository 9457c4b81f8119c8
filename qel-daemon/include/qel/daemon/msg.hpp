// The messages the net host reports to the local client, each wrapped in an `Envelope`.
#pragma once

#include <cstdint>
#include <string>

#include "qel/daemon/codec.hpp"
#include "qel/json/json.hpp"
#include "qel/os/bytes.hpp"

namespace qel::daemon {

// One chunk received on a relayed stream.
struct NetStreamData {
    std::uint64_t stream_id = 0;
    std::uint64_t seq = 0;  // the chunk's number within its stream, from 0
    std::string data_b64;   // standard Base64 with padding

    json::Value to_json() const;
    // Kind "net-stream-data".
    static Envelope envelope(std::uint64_t stream_id, std::uint64_t seq, os::ByteView chunk);

    bool operator==(const NetStreamData&) const = default;
};

// The end of a relayed stream.
struct NetStreamEof {
    std::uint64_t stream_id = 0;
    std::uint64_t next_seq = 0;  // the number of chunks the stream delivered

    json::Value to_json() const;
    // Kind "net-stream-eof".
    static Envelope envelope(std::uint64_t stream_id, std::uint64_t next_seq);

    bool operator==(const NetStreamEof&) const = default;
};

inline constexpr const char* PRESENCE_CONNECTED = "connected";
inline constexpr const char* PRESENCE_DISCONNECTED = "disconnected";

// A net connection registered or closed; also the element of the host's presence-event log.
struct NetPresenceEvent {
    std::uint64_t seq = 0;  // the event's number in the log, from 0
    std::string kind;       // PRESENCE_CONNECTED or PRESENCE_DISCONNECTED
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;  // 64 lowercase hex digits

    json::Value to_json() const;
    // Kind "net-presence-event".
    Envelope envelope() const;

    bool operator==(const NetPresenceEvent&) const = default;
};

}  // namespace qel::daemon
