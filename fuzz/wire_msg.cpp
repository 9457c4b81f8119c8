// A pairing frame body from the peer: decoding never crashes, and what decodes encodes back to the same
// message.
#include <cstdlib>

#include "qel/net/pairing/wire.hpp"

using namespace qel::net::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = WireMsg::decode(ByteView(data, size));
    if (!msg) {
        if (to_string(msg.error()).empty()) std::abort();
        return 0;
    }
    auto again = WireMsg::decode(msg->encode());
    if (!again || !(*again == *msg)) std::abort();
    return 0;
}
