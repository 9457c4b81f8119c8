/*
 * Turns an envelope into a JSON object holding its protocol version, kind and payload.
 */
#include "qel/daemon/codec.hpp"

namespace qel::daemon {

json::Value Envelope::to_json() const {
    json::Value v = json::Value::object();
    v["protocol_version"] = protocol_version;
    v["kind"] = kind;
    v["payload"] = payload;
    return v;
}

}  // namespace qel::daemon
