// The membership roster of all subnets (roster.json), the lease-epoch file and the host label.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/json/json.hpp"

namespace qel::store {

class StoreCommit;

// A member is identified by (subnet, pubkey_hex), both compared as exact text.
struct RosterEntry {
    std::string pubkey_hex;
    std::string subnet;
    std::string label;
    std::string machine_id;
    std::optional<json::Value> address;  // opaque, kept with its member order
    std::string last_seen;               // Unix seconds, decimal
    std::uint64_t lease_epoch = 0;

    // Addresses compare with `json::equal`.
    friend bool operator==(const RosterEntry& a, const RosterEntry& b);
};

struct Tombstone {
    std::string pubkey_hex;
    std::string subnet;
    std::string stamp;

    bool operator==(const Tombstone&) const = default;
};

enum class MergeOutcome { Inserted = 0, Replaced = 1, Stale = 2 };

class RosterStoreError {
  public:
    enum class Kind { Io };

    static RosterStoreError io(std::string message) { return RosterStoreError{Kind::Io, std::move(message)}; }

    Kind kind = Kind::Io;
    std::string message;

    bool operator==(const RosterStoreError&) const = default;

  private:
    RosterStoreError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
};
// "roster store io: {}".
std::string to_string(const RosterStoreError& e);
// Io("...").
std::string debug_string(const RosterStoreError& e);

using RosterSnapshot = std::pair<std::vector<RosterEntry>, std::vector<Tombstone>>;

struct RosterStore {
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;

    // Never fail: a missing, unreadable or malformed file gives the empty roster.
    static RosterStore load();
    static RosterStore load_from(const std::filesystem::path& path);

    // Creates the parent directory, then replaces the file atomically under its lock; a file there that
    // did not load is kept aside as a ".damaged" sibling first.
    std::expected<void, RosterStoreError> save() const;
    std::expected<void, RosterStoreError> save_to(const std::filesystem::path& path) const;

    // One load, change and save under the file's lock (see `SubnetStore::update`): `change` runs once on
    // the roster as it is on disk and tells whether to save it; it must not lock roster.json itself.
    using Change = std::function<bool(RosterStore&)>;
    static std::expected<RosterStore, RosterStoreError> update(const Change& change);  // roster_path()
    static std::expected<RosterStore, RosterStoreError> update(const std::filesystem::path& path,
                                                               const Change& change);
    // The same load, change and save as one step of `commit` (see `SubnetStore::update_in`).
    static void update_in(StoreCommit& commit, const std::filesystem::path& path, Change change);

    // The first member of the entry's identity is replaced only by a strictly greater lease_epoch.
    MergeOutcome merge(RosterEntry entry);
    // Overwrites the first member of the identity whatever the epochs, or appends.
    void upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                std::string_view machine_id, std::optional<json::Value> address, std::string_view last_seen,
                std::uint64_t lease_epoch);

    bool is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const;
    // Does nothing when the identity is already tombstoned (the present stamp stays).
    void add_tombstone(std::string_view subnet, std::string_view pubkey_hex, std::string_view stamp);
    // Removes every tombstone of the identity; true when at least one was removed.
    bool clear_tombstone(std::string_view subnet, std::string_view pubkey_hex);

    // Copies of the subnet's members and tombstones, in store order.
    RosterSnapshot snapshot(std::string_view subnet) const;
};

// The node's lease epoch, read once from a file of decimal text; 0 when the file is missing or unreadable.
class LeaseEpochFile {
  public:
    static LeaseEpochFile load();  // from epoch_path()
    static LeaseEpochFile load_from(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t value() const { return value_; }

  private:
    LeaseEpochFile(std::filesystem::path p, std::uint64_t v) : path_(std::move(p)), value_(v) {}
    std::filesystem::path path_;
    std::uint64_t value_ = 0;
};

// Trimmed text: an optional '+' and one or more ASCII digits, at most 2^64 - 1.
std::optional<std::uint64_t> parse_lease_epoch(std::string_view text);

// COMPUTERNAME (the kernel host name when unset) trimmed of white space; none when unset, not UTF-8 or blank.
std::optional<std::string> host_label();

}  // namespace qel::store
