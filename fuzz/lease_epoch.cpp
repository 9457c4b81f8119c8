// Whatever the lease-epoch file holds: reading never crashes, and a number read is the file's decimal
// text, which reads back as the same number.
#include "qel/store/roster.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    return {fuzz::text_bytes("5\n"), fuzz::text_bytes(" +18446744073709551615\u3000"),
            fuzz::text_bytes("18446744073709551616"), fuzz::text_bytes("-1")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = os::as_text(os::ByteView(data, size));
    const auto file = store::LeaseEpochFile::load_from(fuzz::store_file("epoch", os::ByteView(data, size)));
    if (!os::is_utf8(text)) {
        fuzz::require(file.value() == 0, "a file that is not text reads as 0");
        return 0;
    }
    const auto parsed = store::parse_lease_epoch(text);
    fuzz::require(file.value() == parsed.value_or(0), "the file reads as its text parses");
    if (parsed) {
        fuzz::require(store::parse_lease_epoch(std::to_string(*parsed)) == parsed, "a number reads back");
    }
    return 0;
}
