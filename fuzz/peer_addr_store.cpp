// Whatever peer-addrs.json holds: loading never crashes, and what loads saves to a file that loads as
// the same book.
#include "qel/store/peeraddrs.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

// The saved book has one 64-character key and one key that is not hex, with an array as its value.
// The hand-written seed repeats "id" inside an entry and adds an unknown top-level member.
std::vector<fuzz::Bytes> seeds() {
    store::PeerAddrStore book;
    book.set(std::string(64, 'a'), fuzz::sample_address_json());
    book.set("not a key", json::Value::array({1, "x", nullptr}));
    return {fuzz::saved_bytes([&](const auto& path) { return book.save_to(path).has_value(); }),
            fuzz::text_bytes(R"({"addrs": {"k": {"id": 1, "id": 2}}, "addrs2": 1})")};
}

// The sizes must match, and every entry of a must have a json::equal value under the same key in
// b.
bool same_book(const store::PeerAddrStore& a, const store::PeerAddrStore& b) {
    if (a.addrs.size() != b.addrs.size()) return false;
    for (const auto& [key, value] : a.addrs) {
        const auto it = b.addrs.find(key);
        if (it == b.addrs.end() || !json::equal(value, it->second)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // load_from is used directly with no error check, so any file content, however malformed, must
    // still give a store that saves.
    const auto loaded =
        store::PeerAddrStore::load_from(fuzz::store_file("peer-addrs.json", os::ByteView(data, size)));
    const auto saved = fuzz::fresh_path("saved.json");
    fuzz::require(loaded.save_to(saved).has_value(), "what loads can be saved");
    // The reloaded book is compared with the first load, not with the input bytes, so only what
    // loading keeps must survive.
    fuzz::require(same_book(store::PeerAddrStore::load_from(saved), loaded),
                  "load, save, load gives the same book");
    return 0;
}
