/*
 * Keeps the roster of subnet members and tombstones in one JSON store file, and also reads the
 * lease epoch file and the host label. Each record is an object or a positional array read with
 * strict types. Members and tombstones are identified by the pair of subnet and public-key hex.
 * `merge` keeps the entry with the higher lease epoch, while `upsert` overwrites without checking.
 * Loads give an empty roster for an absent or damaged file, and saves, updates and commit steps
 * report their I/O errors as RosterStoreError.
 */
#include "qel/store/roster.hpp"

#include <algorithm>
#include <charconv>

#include "json_record.hpp"
#include "qel/os/os.hpp"
#include "qel/store/perch.hpp"

namespace qel::store {

namespace fs = std::filesystem;
using detail::Field;
using detail::Presence;

namespace {

bool read_entry(const json::Value& v, const detail::Reading& reading, RosterEntry& e) {
    // This order is also the order of the positional array form. Because `address` is Optional,
    // not Defaulted, a member array must hold all seven elements, with null standing for no
    // address.
    const Field fields[] = {
        {"pubkey_hex", Presence::Required, detail::text(e.pubkey_hex)},
        {"subnet", Presence::Required, detail::text(e.subnet)},
        {"label", Presence::Required, detail::text(e.label)},
        {"machine_id", Presence::Required, detail::text(e.machine_id)},
        {"address", Presence::Optional, detail::opaque(e.address)},
        {"last_seen", Presence::Required, detail::text(e.last_seen)},
        {"lease_epoch", Presence::Required, detail::unsigned_integer(e.lease_epoch)},
    };
    return detail::read_record(v, fields, reading);
}

// No field is Defaulted, so the array form of a tombstone must hold exactly three elements.
bool read_tombstone(const json::Value& v, const detail::Reading& reading, Tombstone& t) {
    const Field fields[] = {
        {"pubkey_hex", Presence::Required, detail::text(t.pubkey_hex)},
        {"subnet", Presence::Required, detail::text(t.subnet)},
        {"stamp", Presence::Required, detail::text(t.stamp)},
    };
    return detail::read_record(v, fields, reading);
}

json::Value to_json(const RosterEntry& e) {
    json::Value v = json::Value::object();
    v["pubkey_hex"] = e.pubkey_hex;
    v["subnet"] = e.subnet;
    v["label"] = e.label;
    v["machine_id"] = e.machine_id;
    // An absent address omits the key, and the missing key reads back as absent because the field
    // is Optional.
    if (e.address) v["address"] = *e.address;
    v["last_seen"] = e.last_seen;
    v["lease_epoch"] = e.lease_epoch;
    return v;
}

json::Value to_json(const Tombstone& t) {
    json::Value v = json::Value::object();
    v["pubkey_hex"] = t.pubkey_hex;
    v["subnet"] = t.subnet;
    v["stamp"] = t.stamp;
    return v;
}

template <class Record>
json::Value list_to_json(const std::vector<Record>& records) {
    json::Value list = json::Value::array();
    for (const Record& r : records) list.push_back(to_json(r));
    return list;
}

json::Value store_json(const RosterStore& store) {
    json::Value doc = json::Value::object();
    doc["members"] = list_to_json(store.members);
    doc["tombstones"] = list_to_json(store.tombstones);
    return doc;
}

// A key given twice in the store object, a member or a tombstone fails the load; inside an address (and
// a skipped value) the later one wins.
detail::FileState read_store(const fs::path& path, RosterStore& store) {
    const Field fields[] = {
        {"members", Presence::Defaulted, detail::list_of(store.members, read_entry)},
        {"tombstones", Presence::Defaulted, detail::list_of(store.tombstones, read_tombstone)},
    };
    return detail::load_store(path, detail::Repeats::AnyKey, fields, store);
}

constexpr detail::StoreFile<RosterStore> ROSTER_FILE{read_store, store_json};

// Keeps only the OS error's text; its kind and code are lost.
RosterStoreError io_error(const os::IoError& e) { return RosterStoreError::io(os::to_string(e)); }

template <class Record>
bool has_identity(const Record& r, std::string_view subnet, std::string_view pubkey_hex) {
    return r.subnet == subnet && r.pubkey_hex == pubkey_hex;
}

// Returns only the first match, so any later member with the same identity is left untouched.
RosterEntry* first_member(std::vector<RosterEntry>& members, std::string_view subnet,
                          std::string_view pubkey_hex) {
    const auto it = std::ranges::find_if(
        members, [&](const RosterEntry& m) { return has_identity(m, subnet, pubkey_hex); });
    return it == members.end() ? nullptr : &*it;
}

}  // namespace

bool operator==(const RosterEntry& a, const RosterEntry& b) {
    // Addresses compare by JSON equality, and two absent addresses count as equal.
    const bool same_address =
        a.address.has_value() == b.address.has_value() && (!a.address || json::equal(*a.address, *b.address));
    return a.pubkey_hex == b.pubkey_hex && a.subnet == b.subnet && a.label == b.label &&
           a.machine_id == b.machine_id && same_address && a.last_seen == b.last_seen &&
           a.lease_epoch == b.lease_epoch;
}

std::string to_string(const RosterStoreError& e) { return "roster store io: " + e.message; }

std::string debug_string(const RosterStoreError& e) { return "Io(" + os::debug_quote(e.message) + ")"; }

RosterStore RosterStore::load() { return load_from(roster_path()); }

RosterStore RosterStore::load_from(const fs::path& path) {
    RosterStore store;
    read_store(path, store);
    return store;
}

std::expected<void, RosterStoreError> RosterStore::save() const { return save_to(roster_path()); }

std::expected<void, RosterStoreError> RosterStore::save_to(const fs::path& path) const {
    auto saved = detail::save_store(path, *this, ROSTER_FILE);
    if (!saved) return std::unexpected(io_error(saved.error()));
    return {};
}

std::expected<RosterStore, RosterStoreError> RosterStore::update(const Change& change) {
    return update(roster_path(), change);
}

std::expected<RosterStore, RosterStoreError> RosterStore::update(const fs::path& path, const Change& change) {
    auto updated = detail::update_store(path, change, ROSTER_FILE);
    if (!updated) return std::unexpected(io_error(updated.error()));
    return std::move(*updated);
}

void RosterStore::update_in(StoreCommit& commit, const fs::path& path, Change change) {
    detail::add_update_step(commit, path, std::move(change), ROSTER_FILE);
}

MergeOutcome RosterStore::merge(RosterEntry entry) {
    RosterEntry* present = first_member(members, entry.subnet, entry.pubkey_hex);
    if (present == nullptr) {
        members.push_back(std::move(entry));
        return MergeOutcome::Inserted;
    }
    // Strictly greater: an equal lease epoch keeps the present entry even if its other fields
    // differ. Example: with present epoch 5, an incoming 5 gives Stale and an incoming 6 replaces
    // the whole entry.
    if (entry.lease_epoch > present->lease_epoch) {
        *present = std::move(entry);
        return MergeOutcome::Replaced;
    }
    return MergeOutcome::Stale;
}

void RosterStore::upsert(std::string_view subnet, std::string_view pubkey_hex, std::string_view label,
                         std::string_view machine_id, std::optional<json::Value> address,
                         std::string_view last_seen, std::uint64_t lease_epoch) {
    RosterEntry entry{
        std::string(pubkey_hex), std::string(subnet),    std::string(label), std::string(machine_id),
        std::move(address),      std::string(last_seen), lease_epoch};
    // Unlike `merge`, lease epochs are ignored and every field of the first matching member is
    // overwritten.
    if (RosterEntry* present = first_member(members, subnet, pubkey_hex)) {
        *present = std::move(entry);
    } else {
        members.push_back(std::move(entry));
    }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
    return std::ranges::any_of(tombstones,
                               [&](const Tombstone& t) { return has_identity(t, subnet, pubkey_hex); });
}

void RosterStore::add_tombstone(std::string_view subnet, std::string_view pubkey_hex,
                                std::string_view stamp) {
    // An existing tombstone keeps its original stamp, and the new stamp is dropped.
    if (is_tombstoned(subnet, pubkey_hex)) return;
    tombstones.push_back(Tombstone{std::string(pubkey_hex), std::string(subnet), std::string(stamp)});
}

bool RosterStore::clear_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
    // Removes every tombstone for the identity and returns true when at least one was removed.
    return std::erase_if(tombstones,
                         [&](const Tombstone& t) { return has_identity(t, subnet, pubkey_hex); }) > 0;
}

// Both copies keep store order: `first` gets the subnet's members and `second` its tombstones.
RosterSnapshot RosterStore::snapshot(std::string_view subnet) const {
    RosterSnapshot out;
    std::ranges::copy_if(members, std::back_inserter(out.first),
                         [&](const RosterEntry& m) { return m.subnet == subnet; });
    std::ranges::copy_if(tombstones, std::back_inserter(out.second),
                         [&](const Tombstone& t) { return t.subnet == subnet; });
    return out;
}

std::optional<std::uint64_t> parse_lease_epoch(std::string_view text) {
    // Surrounding Unicode whitespace and one leading plus sign are accepted; anything else besides
    // ASCII digits fails. Example: " +42\n" gives 42, while "-1", "++1" and "4 2" give nullopt.
    const std::string trimmed = os::trim_unicode_whitespace(text);
    std::string_view digits = trimmed;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars reports out of range for values above 2^64 - 1, so an overlong number gives
    // nullopt instead of wrapping.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

LeaseEpochFile LeaseEpochFile::load() { return load_from(epoch_path()); }

LeaseEpochFile LeaseEpochFile::load_from(const fs::path& path) {
    // An unreadable, non-UTF-8 or unparsable file reads as epoch 0.
    std::uint64_t value = 0;
    if (auto text = os::read_file(path); text && os::is_utf8(*text))
        value = parse_lease_epoch(*text).value_or(0);
    return LeaseEpochFile(path, value);
}

std::optional<std::string> host_label() {
    auto name = os::computer_name();
    if (!name) return std::nullopt;
    // A name that is blank after trimming counts as no label.
    std::string label = os::trim_unicode_whitespace(*name);
    if (label.empty()) return std::nullopt;
    return label;
}

}  // namespace qel::store
