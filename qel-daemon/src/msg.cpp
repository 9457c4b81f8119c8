/*
 * Builds the JSON payloads of the stream-data, stream-end and presence messages and wraps each in
 * an envelope named by its kind. Every to_json runs its building through build_or_stop, so an
 * exception while filling a record becomes a call to os::fatal rather than an error the caller
 * sees.
 */
#include "qel/daemon/msg.hpp"

#include <exception>
#include <string>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"

namespace qel::daemon {
namespace {

// Plain records always have a JSON form; not having one is a broken invariant.
template <typename Build>
json::Value build_or_stop(const char* what, Build build) {
    try {
        return build();
    } catch (const std::exception&) {
        os::fatal(std::string(what) + " serializes");
    }
}

}  // namespace

json::Value NetStreamData::to_json() const {
    return build_or_stop("NetStreamData", [&] {
        json::Value v = json::Value::object();
        v["stream_id"] = stream_id;
        v["seq"] = seq;
        v["data_b64"] = data_b64;
        return v;
    });
}

Envelope NetStreamData::envelope(std::uint64_t stream_id, std::uint64_t seq, os::ByteView chunk) {
    // The chunk travels as base64 text in data_b64, since the record keeps only that text and not
    // the raw bytes.
    NetStreamData data{stream_id, seq, crypto::base64_encode(chunk)};
    return Envelope("net-stream-data", data.to_json());
}

json::Value NetStreamEof::to_json() const {
    return build_or_stop("NetStreamEof", [&] {
        json::Value v = json::Value::object();
        v["stream_id"] = stream_id;
        v["next_seq"] = next_seq;
        return v;
    });
}

Envelope NetStreamEof::envelope(std::uint64_t stream_id, std::uint64_t next_seq) {
    // next_seq is the number the next data chunk would have carried, one past the last sequence
    // number sent.
    return Envelope("net-stream-eof", NetStreamEof{stream_id, next_seq}.to_json());
}

json::Value NetPresenceEvent::to_json() const {
    return build_or_stop("NetPresenceEvent", [&] {
        json::Value v = json::Value::object();
        v["seq"] = seq;
        v["kind"] = kind;
        v["conn_id"] = conn_id;
        v["remote_id_hex"] = remote_id_hex;
        return v;
    });
}

Envelope NetPresenceEvent::envelope() const { return Envelope("net-presence-event", to_json()); }

}  // namespace qel::daemon
