// A seed-record payload from the peer: decoding never crashes, and a decoded list encodes back to the
// very bytes it came from.
#include <algorithm>

#include "qel/daemon/seedproofx.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    const daemon::SeedRecord records[] = {{"duetlink", fuzz::Bytes(20, 7), 2}, {"attic", {}, 0}};
    return {daemon::encode_seed_records(records), daemon::encode_seed_records({})};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto records = daemon::decode_seed_records(os::ByteView(data, size));
    if (!records) return 0;
    const os::Bytes encoded = daemon::encode_seed_records(*records);
    fuzz::require(std::equal(encoded.begin(), encoded.end(), data, data + size),
                  "a decoded list encodes to the bytes it came from");
    return 0;
}
