// The peer-address book (peer-addrs.json): the last known address of each peer, as opaque JSON.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/os/os.hpp"

namespace qel::store {

struct PeerAddrStore {
    // Keys in ascending byte order, each once.
    std::map<std::string, json::Value> addrs;

    // Never fails: a missing, unreadable or malformed file gives the empty book.
    static PeerAddrStore load_from(const std::filesystem::path& path);

    // False (and nothing changes) when the key already holds a `json::equal` value.
    bool set(std::string key, json::Value value);

    // Creates the parent directory, then replaces the file atomically.
    std::expected<void, os::IoError> save_to(const std::filesystem::path& path) const;

    // Load, set, and save only when the book changed: an equal value leaves the file untouched.
    static std::expected<void, os::IoError> record(const std::filesystem::path& path, std::string_view key,
                                                   json::Value value);
};

}  // namespace qel::store
