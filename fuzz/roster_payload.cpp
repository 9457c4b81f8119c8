// A roster payload from the peer: decoding never crashes, and what decodes encodes back to the same
// members and tombstones.
#include <cstdlib>

#include "qel/daemon/seedproofx.hpp"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto roster = daemon::decode_roster_payload(os::ByteView(data, size));
    if (!roster) return 0;
    auto again = daemon::decode_roster_payload(daemon::encode_roster_payload(roster->first, roster->second));
    if (!again || !(*again == *roster)) std::abort();
    return 0;
}
