// A pairing frame body from the peer: decoding never crashes, and what decodes encodes back to the same
// message.
#include <cstdlib>

#include "qel/net/pairing/wire.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::net::pairing;

namespace {

// Builds one body for each encoder: hello with and without an Intro, and seed with an empty and a
// sampled roster. Each decode path then starts from a body that parses.
std::vector<Bytes> seeds() {
    const store::Seed seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Tag tag{};
    tag.fill(0x5a);
    const auto [members, tombstones] = fuzz::sample_roster("");
    return {
        encode_hello("duetlink", 56666667, std::nullopt),
        encode_hello("duetlink", 56666667, Intro{"laptop", "m-1"}),
        encode_announce(1),
        encode_spake1(Bytes(33, 0x41)),
        encode_spake2(Bytes(33, 0x42), tag),
        encode_confirm(tag),
        encode_done(true),
        encode_seed(seed, 1, {}, {}),
        encode_seed(seed, 2, members, tombstones),
        encode_abort(AbortReason::RateLimited, 8),
    };
}

}  // namespace

// With QEL_FUZZ_SEEDS set, this writes the bodies as seed-0, seed-1, ... and exits; otherwise it
// returns 0 and fuzzing goes on.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto msg = WireMsg::decode(ByteView(data, size));
    if (!msg) {
        // Any other kind of failure, or an empty text, aborts as a finding.
        fuzz::require(msg.error().kind == WireError::Kind::Protocol && !to_string(msg.error()).empty(),
                      "a body that does not decode is a protocol error with a text");
        return 0;
    }
    // The check compares messages rather than bytes, so an input only has to decode to the same
    // message after encoding, not match its own bytes.
    auto again = WireMsg::decode(msg->encode());
    fuzz::require(again && *again == *msg, "decode, encode, decode gives the same message");
    return 0;
}
