// A seed-record payload from the peer: decoding never crashes, and a decoded list encodes back to the
// very bytes it came from.
#include <algorithm>
#include <cstdlib>

#include "qel/daemon/seedproofx.hpp"

using namespace qel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto records = daemon::decode_seed_records(os::ByteView(data, size));
    if (!records) return 0;
    const os::Bytes encoded = daemon::encode_seed_records(*records);
    if (!std::equal(encoded.begin(), encoded.end(), data, data + size)) std::abort();
    return 0;
}
