// Whatever subnet.json holds (another program, a damaged disk or a half-written file may have put it
// there): loading never crashes, and what loads saves to a file that loads as the same subnets.
#include "qel/store/subnet.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    store::SubnetStore subnets;
    const store::Seed seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    (void)subnets.add("duetlink", seed, 1);
    (void)subnets.add("d\u00e9sk", seed, 18446744073709551615ull);
    subnets.subnets[1].prev_seed_hex = std::string(40, 'f');
    subnets.subnets[1].user = "ana";
    subnets.subnets[1].hide_new_endpoints = true;
    return {fuzz::saved_bytes([&](const auto& path) { return subnets.save_to(path).has_value(); }),
            fuzz::text_bytes(R"({"subnets": [["a", "00", 1, null, null, "0"]], "other": {"x": [1, 2]}})")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto loaded =
        store::SubnetStore::load_from(fuzz::store_file("subnet.json", os::ByteView(data, size)));
    const auto saved = fuzz::fresh_path("saved.json");
    fuzz::require(loaded.save_to(saved).has_value(), "what loads can be saved");
    fuzz::require(store::SubnetStore::load_from(saved).subnets == loaded.subnets,
                  "load, save, load gives the same subnets");
    return 0;
}
