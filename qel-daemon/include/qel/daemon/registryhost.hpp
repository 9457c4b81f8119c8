// Machine-rekey repair: when a joiner introduces itself with the label and machine identifier of
// instances that the subnet's registry lists under other keys, those keys are superseded. They are
// tombstoned in the roster (in memory), reported, removed from the registry file and added to the
// eviction list. An awareness notice only: the new key is paired regardless.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/net/pairing/wire.hpp"
#include "qel/net/registry.hpp"
#include "qel/os/os.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

inline constexpr std::string_view EVICT_META_FILE = "repair-evict.meta";

// Renames tried at most by `write_json_atomic`; the pause after failed attempt n is 20 << n ms.
inline constexpr std::uint32_t JSON_RENAME_ATTEMPTS = 5;

struct RekeyRecord {
    std::string label;
    std::string machine_id;
    std::string old_key;  // the superseded key, as the registry lists it
    std::string new_key;  // the key the joiner presented

    bool operator==(const RekeyRecord&) const = default;
};

// `dir`/`subnet`.json; none for a name that could lead out of `dir` or names no file of its own (empty,
// "..", or holding a "/" or a NUL): such a subnet, which comes from a peer, has no registry file.
std::optional<std::filesystem::path> registry_path(const std::filesystem::path& dir, std::string_view subnet);
std::filesystem::path evict_meta_path(const std::filesystem::path& dir);

// Milliseconds since the Unix epoch of the system clock; 0 before the epoch.
std::uint64_t now_ms();

// The target with its extension replaced by "json.tmp" (a name without one gets ".json.tmp").
std::filesystem::path json_temp_path(const std::filesystem::path& target);

// Writes `bytes` to `json_temp_path(target)`, then renames it over `target`, retrying every rename error
// up to JSON_RENAME_ATTEMPTS renames with pauses of 20, 40, 80 and 160 ms. The directory must exist; the
// temporary file is left behind when writing or renaming fails. Holds the target's lock
// (`store::lock_store_file`) throughout, so that writers in several processes never share the temporary.
std::expected<void, os::IoError> write_json_atomic(const std::filesystem::path& target, os::ByteView bytes);
std::expected<void, os::IoError> write_json_atomic(const std::filesystem::path& target, os::ByteView bytes,
                                                   const store::RenameFn& rename,
                                                   const store::SleepFn& sleep);
// The same for a caller that already holds the target's lock, from its read of the file on.
std::expected<void, os::IoError> write_json_atomic(const os::FileLock& held,
                                                   const std::filesystem::path& target, os::ByteView bytes,
                                                   const store::RenameFn& rename,
                                                   const store::SleepFn& sleep);

// The distinct nodes, in order of first appearance, of the instances that carry exactly the Intro's label
// and machine identifier under a key other than `presented_key`.
std::vector<std::string> find_stale_keys(const net::SubnetRegistry& registry,
                                         const net::pairing::Intro& intro, std::string_view presented_key);

// What the repair reaches outside itself; tests replace any of it.
struct RepairHooks {
    std::function<std::uint64_t()> clock = now_ms;                  // tombstone stamps
    std::function<void(std::string_view)> print = os::status_line;  // one status line, without line feed
    store::RenameFn rename = store::system_rename;
    store::SleepFn sleep = store::system_sleep;
};

// Never fails: an unreadable registry gives no repair, write failures are dropped. Returns one record
// per superseded key, in the order the keys were found.
std::vector<RekeyRecord> repair_machine_rekey(store::RosterStore& roster, std::string_view subnet,
                                              std::string_view presented_key,
                                              const net::pairing::Intro& intro,
                                              const std::filesystem::path& registry_dir,
                                              const RepairHooks& hooks = {});

}  // namespace qel::daemon
