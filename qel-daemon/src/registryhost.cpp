#include "qel/daemon/registryhost.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>

#include "qel/json/json.hpp"

namespace qel::daemon {

namespace {

namespace fs = std::filesystem;

// The first `n` Unicode scalar values of UTF-8 text, or all of it when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        if (seen == n) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string rekey_line(std::string_view subnet, const net::pairing::Intro& intro, std::string_view old_key,
                       std::string_view new_key) {
    std::string line = "MACHINE_REKEYED:";
    line += subnet;
    line += " machine '";
    line += intro.label;
    line += "' (id ";
    line += first_chars(intro.machine_id, 8);
    line += "\u2026): last seen as ";
    line += first_chars(old_key, 8);
    line += "\u2026, now presents ";
    line += first_chars(new_key, 8);
    line += "\u2026 (roster tombstoned \u2014 awareness only, not a block)";
    return line;
}

// The keys of the eviction list (none when there is no file), or nothing when a file is there that is
// not an array of texts.
std::optional<std::set<std::string>> read_evict_list(const fs::path& path) {
    const auto text = os::read_file(path);
    if (!text) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) return std::nullopt;
        return std::set<std::string>{};
    }
    const auto doc = json::parse(*text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::set<std::string> keys;
    for (const auto& item : *doc) {
        if (!item.is_string()) return std::nullopt;
        keys.insert(item.get<std::string>());
    }
    return keys;
}

// Failures are the caller's to drop: the repair goes on whatever happens to its files.
void write_pretty(const os::FileLock& held, const fs::path& path, const json::Value& doc,
                  const RepairHooks& hooks) {
    const auto text = json::dump_pretty(doc);
    if (!text) return;
    (void)write_json_atomic(held, path, os::as_bytes(*text), hooks.rename, hooks.sleep);
}

// The registry of the file; none when it is missing or does not read.
std::optional<net::SubnetRegistry> read_registry(const fs::path& path) {
    const auto text = os::read_file(path);
    if (!text) return std::nullopt;
    auto registry = net::SubnetRegistry::from_json(*text);
    if (!registry) return std::nullopt;
    return std::move(*registry);
}

// Drops the instances of `stale` from the registry as it is in the file now, read and written back under
// the file's lock, so that another writer's change made meanwhile stays.
void evict_from_registry(const fs::path& path, const std::vector<std::string>& stale,
                         const RepairHooks& hooks) {
    const auto lock = store::lock_store_file(path);
    if (!lock) return;
    auto registry = read_registry(path);
    if (!registry) return;
    registry->remove_nodes(stale);
    write_pretty(*lock, path, registry->to_json(), hooks);
}

// Adds the keys to the eviction list under its lock; a damaged list is kept aside before it is replaced.
void add_to_evict_list(const fs::path& meta, const std::vector<std::string>& stale,
                       const RepairHooks& hooks) {
    const auto lock = store::lock_store_file(meta);
    if (!lock) return;
    auto evicted = read_evict_list(meta);
    if (!evicted) {
        if (!store::keep_damaged(meta)) return;
        evicted.emplace();
    }
    evicted->insert(stale.begin(), stale.end());
    json::Value list = json::Value::array();
    for (const auto& key : *evicted) list.push_back(key);
    write_pretty(*lock, meta, list, hooks);
}

}  // namespace

std::optional<fs::path> registry_path(const fs::path& dir, std::string_view subnet) {
    // The name comes from a peer's Hello: it must stay one file name inside the directory. A backslash
    // or "." is an ordinary character of a file name here.
    if (subnet.empty() || subnet == ".." ||
        subnet.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return std::nullopt;
    }
    return dir / (std::string(subnet) + ".json");
}

fs::path evict_meta_path(const fs::path& dir) { return dir / EVICT_META_FILE; }

std::uint64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

fs::path json_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("json.tmp");
    return temp;
}

std::expected<void, os::IoError> write_json_atomic(const fs::path& target, os::ByteView bytes) {
    return write_json_atomic(target, bytes, store::system_rename, store::system_sleep);
}

std::expected<void, os::IoError> write_json_atomic(const fs::path& target, os::ByteView bytes,
                                                   const store::RenameFn& rename,
                                                   const store::SleepFn& sleep) {
    const auto lock = store::lock_store_file(target);
    if (!lock) return std::unexpected(lock.error());
    return write_json_atomic(*lock, target, bytes, rename, sleep);
}

std::expected<void, os::IoError> write_json_atomic(const os::FileLock&, const fs::path& target,
                                                   os::ByteView bytes, const store::RenameFn& rename,
                                                   const store::SleepFn& sleep) {
    const fs::path temp = json_temp_path(target);
    if (auto written = os::write_file(temp, bytes); !written) return written;
    for (std::uint32_t attempt = 0;; ++attempt) {
        auto renamed = rename(temp, target);
        if (renamed || attempt + 1 == JSON_RENAME_ATTEMPTS) return renamed;
        sleep(std::chrono::milliseconds(20u << attempt));
    }
}

std::vector<std::string> find_stale_keys(const net::SubnetRegistry& registry,
                                         const net::pairing::Intro& intro, std::string_view presented_key) {
    std::vector<std::string> stale;
    for (const auto& [id, instances] : registry.by_id) {
        for (const auto& instance : instances) {
            if (instance.node == presented_key) continue;
            if (instance.node_label != intro.label || instance.machine_id != intro.machine_id) continue;
            if (std::find(stale.begin(), stale.end(), instance.node) == stale.end())
                stale.push_back(instance.node);
        }
    }
    return stale;
}

std::vector<RekeyRecord> repair_machine_rekey(store::RosterStore& roster, std::string_view subnet,
                                              std::string_view presented_key,
                                              const net::pairing::Intro& intro, const fs::path& registry_dir,
                                              const RepairHooks& hooks) {
    const auto path = registry_path(registry_dir, subnet);
    if (!path) return {};
    const auto registry = read_registry(*path);
    if (!registry) return {};
    const auto stale = find_stale_keys(*registry, intro, presented_key);
    if (stale.empty()) return {};

    std::vector<RekeyRecord> records;
    for (const auto& key : stale) {
        roster.add_tombstone(subnet, key, std::to_string(hooks.clock()));
        hooks.print(rekey_line(subnet, intro, key, presented_key));
        records.push_back(RekeyRecord{intro.label, intro.machine_id, key, std::string(presented_key)});
    }
    evict_from_registry(*path, stale, hooks);
    add_to_evict_list(evict_meta_path(registry_dir), stale, hooks);
    return records;
}

}  // namespace qel::daemon
