// A pairing frame body from the peer: decoding never crashes, and what decodes encodes back to the same
// message.
#include <cstdlib>
#include <variant>

#include "qel/net/pairing/wire.hpp"

using namespace qel::net::pairing;

namespace {

Bytes encode(const WireMsg& msg) {
    struct Encoder {
        Bytes operator()(const Hello& m) { return encode_hello(m.subnet, m.step, m.intro); }
        Bytes operator()(const Announce& m) { return encode_announce(m.epoch); }
        Bytes operator()(const Spake1& m) { return encode_spake1(m.msg_a); }
        Bytes operator()(const Spake2& m) { return encode_spake2(m.msg_b, m.tag_b); }
        Bytes operator()(const Confirm& m) { return encode_confirm(m.tag_a); }
        Bytes operator()(const Done& m) { return encode_done(m.accepted); }
        Bytes operator()(const Seed& m) { return encode_seed(m.seed, m.epoch, m.members, m.tombstones); }
        Bytes operator()(const Abort& m) { return encode_abort(m.reason, m.value); }
    };
    return std::visit(Encoder{}, msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = WireMsg::decode(ByteView(data, size));
    if (!msg) {
        if (to_string(msg.error()).empty()) std::abort();
        return 0;
    }
    auto again = WireMsg::decode(encode(*msg));
    if (!again || !(*again == *msg)) std::abort();
    return 0;
}
