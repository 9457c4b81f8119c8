// The peer-address book (peer-addrs.json): the last known address of each peer, as opaque JSON.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/os/os.hpp"

namespace qel::store {

class StoreCommit;

struct PeerAddrStore {
    // Keys in ascending byte order, each once.
    std::map<std::string, json::Value> addrs;

    // Never fails: a missing, unreadable or malformed file gives the empty book.
    static PeerAddrStore load_from(const std::filesystem::path& path);

    // False (and nothing changes) when the key already holds a `json::equal` value.
    bool set(std::string key, json::Value value);

    // Creates the parent directory, then replaces the file atomically under its lock; a file there that
    // did not load is kept aside as a ".damaged" sibling first.
    std::expected<void, os::IoError> save_to(const std::filesystem::path& path) const;

    // One load, change and save under the file's lock (see `SubnetStore::update`): `change` runs once on
    // the book as it is on disk and tells whether to save it. A change that saves nothing cannot fail.
    using Change = std::function<bool(PeerAddrStore&)>;
    static std::expected<PeerAddrStore, os::IoError> update(const std::filesystem::path& path,
                                                            const Change& change);
    // The same load, change and save as one step of `commit` (see `SubnetStore::update_in`).
    static void update_in(StoreCommit& commit, const std::filesystem::path& path, Change change);

    // Load, set, and save only when the book changed, as one `update`: an equal value leaves the file
    // untouched, and an entry another writer recorded meanwhile stays.
    static std::expected<void, os::IoError> record(const std::filesystem::path& path, std::string_view key,
                                                   json::Value value);
};

}  // namespace qel::store
