// A roster payload from the peer: decoding never crashes, and what decodes encodes back to the same
// members and tombstones.
#include "qel/daemon/seedproofx.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    const auto [members, tombstones] = fuzz::sample_roster("duetlink");
    return {daemon::encode_roster_payload(members, tombstones), daemon::encode_roster_payload({}, {})};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto roster = daemon::decode_roster_payload(os::ByteView(data, size));
    if (!roster) return 0;
    auto again = daemon::decode_roster_payload(daemon::encode_roster_payload(roster->first, roster->second));
    fuzz::require(again && *again == *roster, "decode, encode, decode gives the same roster");
    return 0;
}
