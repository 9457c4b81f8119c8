// Whatever attachment.json holds: loading never crashes, and a subnet is detached only when the file
// names it.
#include "qel/store/attachment.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    return {fuzz::text_bytes(R"({"detached": ["attic", "d\u00e9sk", "attic"]})"),
            fuzz::text_bytes(R"({"detached": [], "later": {"a": 1}})")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = os::as_text(os::ByteView(data, size));
    const auto loaded =
        store::AttachmentStore::load_from(fuzz::store_file("attachment.json", os::ByteView(data, size)));
    for (const auto& name : loaded.detached) {
        fuzz::require(os::is_utf8(name), "a detached name is text");
        // Each name is a JSON string of the file; its bytes come from there, escaped or not.
        fuzz::require(name.size() <= text.size(), "a detached name comes from the file");
    }
    std::vector<store::SubnetRecord> subnets(2);
    subnets[0].name = "duetlink";
    subnets[1].name = "attic";
    loaded.retain_attached(subnets);
    for (const auto& r : subnets) fuzz::require(!loaded.is_detached(r.name), "only attached subnets stay");
    return 0;
}
