// The node's subnets, stored in subnet.json of the identity directory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::store {

class StoreCommit;

inline constexpr std::size_t SEED_LEN = 20;
using Seed = std::array<std::uint8_t, SEED_LEN>;
// A seed held in any buffer (a plain Seed, or one that wipes itself).
using SeedView = std::span<const std::uint8_t, SEED_LEN>;

struct SubnetRecord {
    std::string name;
    std::string seed_hex;  // 40 lowercase hex digits when written by this system; not validated when read
    std::uint64_t epoch = 0;
    std::optional<std::string> prev_seed_hex;
    std::optional<std::string> user;
    std::string created;  // Unix seconds, decimal
    bool hide_new_endpoints = false;

    // `decode_seed_hex` of `seed_hex`.
    std::optional<Seed> seed() const;

    bool operator==(const SubnetRecord&) const = default;
};

class SubnetStoreError {
  public:
    enum class Kind { Exists, NotFound, Io };

    static SubnetStoreError exists(std::string name) { return {Kind::Exists, std::move(name)}; }
    static SubnetStoreError not_found(std::string name) { return {Kind::NotFound, std::move(name)}; }
    static SubnetStoreError io(std::string message) { return {Kind::Io, std::move(message)}; }

    Kind kind = Kind::Io;
    std::string payload;  // the subnet name (Exists, NotFound) or the message (Io)

    bool operator==(const SubnetStoreError&) const = default;

  private:
    SubnetStoreError(Kind k, std::string p) : kind(k), payload(std::move(p)) {}
};
// "subnet already exists: {}", "subnet not found: {}", "subnet store io: {}".
std::string to_string(const SubnetStoreError& e);
// The case name and the quoted payload: Exists("duetlink").
std::string debug_string(const SubnetStoreError& e);

struct SubnetStore {
    std::vector<SubnetRecord> subnets;

    // Never fail: a missing, unreadable or malformed file gives the empty store.
    static SubnetStore load();
    static SubnetStore load_from(const std::filesystem::path& path);

    // Creates the parent directory, then replaces the file atomically under its lock; a file there that
    // did not load is kept aside as a ".damaged" sibling first. Errors are Io.
    std::expected<void, SubnetStoreError> save() const;
    std::expected<void, SubnetStoreError> save_to(const std::filesystem::path& path) const;

    // One load, change and save under the file's lock, so that a change another writer (this process or
    // another) made since the caller last looked is kept. `change` runs once on the store as loaded (empty
    // when the file is missing or did not load) and tells whether to save it; it must not lock this store
    // file itself. Gives the store as it is now on disk: saved, or loaded when nothing was saved.
    using Change = std::function<bool(SubnetStore&)>;
    static std::expected<SubnetStore, SubnetStoreError> update(const Change& change);  // subnet_path()
    static std::expected<SubnetStore, SubnetStoreError> update(const std::filesystem::path& path,
                                                               const Change& change);
    // The same load, change and save as one step of `commit`, saved when the commit runs.
    static void update_in(StoreCommit& commit, const std::filesystem::path& path, Change change);

    // Appends a new record (created now, hide_new_endpoints false) and returns a copy of it; Exists when a
    // record of that exact name is present. Does not save.
    std::expected<SubnetRecord, SubnetStoreError> add(std::string_view name, SeedView seed,
                                                      std::uint64_t epoch);
    // The first record whose name equals `name` byte for byte, or nullptr.
    const SubnetRecord* find(std::string_view name) const;
};

// 40 lowercase hex digits.
std::string encode_seed_hex(SeedView seed);
// Exactly 40 ASCII characters, each pair two hex digits of either case or '+' and one hex digit.
std::optional<Seed> decode_seed_hex(std::string_view text);
// Whole seconds since the Unix epoch in decimal; "0" for an instant before it.
std::string unix_seconds_string(std::chrono::system_clock::time_point t);
std::string unix_now_string();

}  // namespace qel::store
