#include "qel/store/peeraddrs.hpp"

#include "json_record.hpp"

namespace qel::store {

namespace fs = std::filesystem;
using detail::Field;
using detail::Presence;

namespace {

// Only the top object is strict: inside `addrs` and inside each address the later of two keys wins.
constexpr std::size_t STRICT_DEPTH = 1;

detail::Reader address_map(std::map<std::string, json::Value>& out) {
    return [&out](const json::Value& v) {
        if (!v.is_object()) return false;
        for (const auto& [key, value] : v.items()) out[key] = value;
        return true;
    };
}

}  // namespace

PeerAddrStore PeerAddrStore::load_from(const fs::path& path) {
    PeerAddrStore store;
    const Field fields[] = {{"addrs", Presence::Defaulted, address_map(store.addrs)}};
    if (!detail::load_store_file(path, STRICT_DEPTH, fields)) return {};
    return store;
}

bool PeerAddrStore::set(std::string key, json::Value value) {
    const auto it = addrs.find(key);
    if (it != addrs.end() && json::equal(it->second, value)) return false;
    addrs.insert_or_assign(std::move(key), std::move(value));
    return true;
}

std::expected<void, os::IoError> PeerAddrStore::save_to(const fs::path& path) const {
    json::Value map = json::Value::object();
    for (const auto& [key, value] : addrs) map[key] = value;  // ascending byte order of the keys
    json::Value doc = json::Value::object();
    doc["addrs"] = std::move(map);
    return detail::save_store_file(path, doc);
}

std::expected<void, os::IoError> PeerAddrStore::record(const fs::path& path, std::string_view key,
                                                       json::Value value) {
    PeerAddrStore store = load_from(path);
    if (!store.set(std::string(key), std::move(value))) return {};
    return store.save_to(path);
}

}  // namespace qel::store
