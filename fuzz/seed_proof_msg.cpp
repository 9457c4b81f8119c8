// A seed-proof message from the peer: decoding never crashes, and a decoded message encodes back to the
// very bytes it came from.
#include <algorithm>

#include "qel/net/mesh/seedproof.hpp"
#include "support.hpp"

using namespace qel;
using net::mesh::SeedProofMsg;

namespace {

std::vector<fuzz::Bytes> seeds() {
    // Each digest is a single repeated byte, 0x11 or 0x22.
    net::mesh::Bytes32 a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    // Each body kind appears at least once. Offer appears twice, once with names that include a
    // non-ASCII and an empty one, and once with no names.
    const SeedProofMsg messages[] = {
        {SeedProofMsg::Nonce{a}},
        {SeedProofMsg::Proof{b}},
        {SeedProofMsg::Offer{a, {"duetlink", "d\u00e9sk", ""}}},
        {SeedProofMsg::Offer{a, {}}},
        {SeedProofMsg::Proofs{{{1, a}, {2, b}}}},
    };
    std::vector<fuzz::Bytes> out;
    for (const auto& m : messages) out.push_back(m.encode());
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = SeedProofMsg::decode(os::ByteView(data, size));
    if (!msg) return 0;
    // However large a count the input claims, a Proofs body that decodes must hold no more than
    // MAX_PROOFS entries.
    if (const auto* proofs = std::get_if<SeedProofMsg::Proofs>(&msg->body)) {
        fuzz::require(proofs->entries.size() <= SeedProofMsg::MAX_PROOFS, "at most MAX_PROOFS proofs decode");
    }
    const fuzz::Bytes encoded = msg->encode();
    // The four-iterator std::equal also compares lengths, so decode must reject any input that is
    // not exactly the canonical encoding, including trailing bytes.
    fuzz::require(std::equal(encoded.begin(), encoded.end(), data, data + size),
                  "a decoded message encodes to the bytes it came from");
    return 0;
}
