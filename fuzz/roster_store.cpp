// Whatever roster.json holds: loading never crashes, and what loads saves to a file that loads as the
// same members and tombstones.
#include "qel/store/roster.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

// The second seed is a hand-written member array of seven items, with a null in the fifth place
// and one-letter strings, to reach paths that saving never produces.
std::vector<fuzz::Bytes> seeds() {
    store::RosterStore roster;
    std::tie(roster.members, roster.tombstones) = fuzz::sample_roster("duetlink");
    return {fuzz::saved_bytes([&](const auto& path) { return roster.save_to(path).has_value(); }),
            fuzz::text_bytes(R"({"members": [["k", "s", "l", "m", null, "0", 1]], "tombstones": []})")};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The loaded store is used as returned, with no error check, so every input must still yield a
    // store that can be saved.
    const auto loaded =
        store::RosterStore::load_from(fuzz::store_file("roster.json", os::ByteView(data, size)));
    const auto saved = fuzz::fresh_path("saved.json");
    fuzz::require(loaded.save_to(saved).has_value(), "what loads can be saved");
    const auto again = store::RosterStore::load_from(saved);
    // Only members and tombstones are compared, so no other state of the store has to survive a
    // save.
    fuzz::require(again.members == loaded.members && again.tombstones == loaded.tombstones,
                  "load, save, load gives the same roster");
    return 0;
}
