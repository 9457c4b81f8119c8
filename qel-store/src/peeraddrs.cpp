/*
 * Keeps a map from peer keys to arbitrary JSON address values in one store file, using the shared
 * JSON store helpers. Loading gives an empty map for an absent or damaged file. `update` and
 * `record` read, change and write the file under its lock, and `update_in` defers the same change
 * into a multi-file commit.
 */
#include "qel/store/peeraddrs.hpp"

#include "json_record.hpp"

namespace qel::store {

namespace fs = std::filesystem;
using detail::Field;
using detail::Presence;

namespace {

detail::Reader address_map(std::map<std::string, json::Value>& out) {
    return [&out](const json::Value& v, const detail::Reading&) {
        if (!v.is_object()) return false;
        // The parser already let the later of two members of one key win.
        for (const auto& [key, value] : v.items()) out[key] = value;
        return true;
    };
}

// Only `addrs` given twice in the top object fails the load; inside it and inside each address the
// later of two keys wins.
detail::FileState read_store(const fs::path& path, PeerAddrStore& store) {
    const Field fields[] = {{"addrs", Presence::Defaulted, address_map(store.addrs)}};
    return detail::load_store(path, detail::Repeats::FieldNames, fields, store);
}

json::Value store_json(const PeerAddrStore& store) {
    json::Value map = json::Value::object();
    for (const auto& [key, value] : store.addrs) map[key] = value;  // ascending byte order of the keys
    json::Value doc = json::Value::object();
    doc["addrs"] = std::move(map);
    return doc;
}

// Pairs the reader with the encoder, so save, update and commit steps all use one file format.
constexpr detail::StoreFile<PeerAddrStore> PEER_ADDRS_FILE{read_store, store_json};

}  // namespace

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) {
    PeerAddrStore store;
    // The file state is dropped: an absent file and a damaged one both give an empty store.
    read_store(path, store);
    return store;
}

bool PeerAddrStore::set(std::string key, json::Value value) {
    const auto it = addrs.find(key);
    // Returning false for a json-equal value lets `update` skip the write and the lock entirely.
    // Example: setting key `a` to a value equal to the stored one leaves the file untouched and
    // cannot fail on locking.
    if (it != addrs.end() && json::equal(it->second, value)) return false;
    addrs.insert_or_assign(std::move(key), std::move(value));
    return true;
}

std::expected<void, os::IoError> PeerAddrStore::save_to(const fs::path& path) const {
    // Reads the file under the lock only to learn whether it is damaged, so that it is kept aside
    // before being overwritten.
    return detail::save_store(path, *this, PEER_ADDRS_FILE);
}

std::expected<PeerAddrStore, os::IoError> PeerAddrStore::update(const fs::path& path, const Change& change) {
    return detail::update_store(path, change, PEER_ADDRS_FILE);
}

void PeerAddrStore::update_in(StoreCommit& commit, const fs::path& path, Change change) {
    detail::add_update_step(commit, path, std::move(change), PEER_ADDRS_FILE);
}

std::expected<void, os::IoError> PeerAddrStore::record(const fs::path& path, std::string_view key,
                                                       json::Value value) {
    auto recorded =
        update(path, [&](PeerAddrStore& store) { return store.set(std::string(key), std::move(value)); });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
}

}  // namespace qel::store
