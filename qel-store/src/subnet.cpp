/*
 * Keeps the list of subnet records in memory and moves it to and from a JSON file whose top level
 * holds a "subnets" array. read_subnet_record and to_json describe one record in each direction,
 * and SUBNET_FILE pairs the whole-file reader and writer so that save_to, update and update_in all
 * go through the same detail store helpers. add and find work only on the in-memory list, so
 * nothing reaches disk until save, update or a commit step runs. Seeds are kept as lowercase hex
 * text and decoded on demand, and creation times as decimal Unix seconds.
 */
#include "qel/store/subnet.hpp"

#include "json_record.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"
#include "qel/store/perch.hpp"

namespace qel::store {

namespace fs = std::filesystem;
using detail::Field;
using detail::Presence;

namespace {

// Binds each JSON key to the member it fills: Required keys must be present, Optional ones leave
// the std::optional empty when absent, and Defaulted ones may be missing. The result is whatever
// detail::read_record reports for the whole table.
bool read_subnet_record(const json::Value& v, const detail::Reading& reading, SubnetRecord& r) {
    const Field fields[] = {
        {"name", Presence::Required, detail::text(r.name)},
        {"seed_hex", Presence::Required, detail::text(r.seed_hex)},
        {"epoch", Presence::Required, detail::unsigned_integer(r.epoch)},
        {"prev_seed_hex", Presence::Optional, detail::optional_text(r.prev_seed_hex)},
        {"user", Presence::Optional, detail::optional_text(r.user)},
        {"created", Presence::Required, detail::text(r.created)},
        {"hide_new_endpoints", Presence::Defaulted, detail::flag(r.hide_new_endpoints)},
    };
    return detail::read_record(v, fields, reading);
}

json::Value to_json(const SubnetRecord& r) {
    json::Value v = json::Value::object();
    v["name"] = r.name;
    v["seed_hex"] = r.seed_hex;
    v["epoch"] = r.epoch;
    // Optional members are written only when set, so an absent key reads back as an empty optional
    // through the Optional entries of read_subnet_record.
    if (r.prev_seed_hex) v["prev_seed_hex"] = *r.prev_seed_hex;
    if (r.user) v["user"] = *r.user;
    v["created"] = r.created;
    v["hide_new_endpoints"] = r.hide_new_endpoints;
    return v;
}

json::Value store_json(const SubnetStore& store) {
    json::Value list = json::Value::array();
    for (const SubnetRecord& r : store.subnets) list.push_back(to_json(r));
    json::Value doc = json::Value::object();
    doc["subnets"] = std::move(list);
    return doc;
}

// A key given twice anywhere in the store object or a record fails the load.
detail::FileState read_store(const fs::path& path, SubnetStore& store) {
    // A missing "subnets" key is allowed, and each element of the array is read through
    // read_subnet_record.
    const Field fields[] = {
        {"subnets", Presence::Defaulted, detail::list_of(store.subnets, read_subnet_record)},
    };
    return detail::load_store(path, detail::Repeats::AnyKey, fields, store);
}

// One reader and writer pair, shared by save_to, update and update_in, so every route writes and
// reads the same layout.
constexpr detail::StoreFile<SubnetStore> SUBNET_FILE{read_store, store_json};

SubnetStoreError io_error(const os::IoError& e) { return SubnetStoreError::io(os::to_string(e)); }

}  // namespace

std::string to_string(const SubnetStoreError& e) {
    switch (e.kind) {
        case SubnetStoreError::Kind::Exists:
            return "subnet already exists: " + e.payload;
        case SubnetStoreError::Kind::NotFound:
            return "subnet not found: " + e.payload;
        case SubnetStoreError::Kind::Io:
            return "subnet store io: " + e.payload;
    }
    // Reached only for a kind value outside the three cases above.
    os::fatal("unknown subnet store error");
}

std::string debug_string(const SubnetStoreError& e) {
    switch (e.kind) {
        case SubnetStoreError::Kind::Exists:
            return "Exists(" + os::debug_quote(e.payload) + ")";
        case SubnetStoreError::Kind::NotFound:
            return "NotFound(" + os::debug_quote(e.payload) + ")";
        case SubnetStoreError::Kind::Io:
            return "Io(" + os::debug_quote(e.payload) + ")";
    }
    os::fatal("unknown subnet store error");
}

std::optional<Seed> SubnetRecord::seed() const { return decode_seed_hex(seed_hex); }

SubnetStore SubnetStore::load() { return load_from(subnet_path()); }

SubnetStore SubnetStore::load_from(const fs::path& path) {
    SubnetStore store;
    read_store(path, store);
    return store;
}

std::expected<void, SubnetStoreError> SubnetStore::save() const { return save_to(subnet_path()); }

std::expected<void, SubnetStoreError> SubnetStore::save_to(const fs::path& path) const {
    auto saved = detail::save_store(path, *this, SUBNET_FILE);
    if (!saved) return std::unexpected(io_error(saved.error()));
    return {};
}

std::expected<SubnetStore, SubnetStoreError> SubnetStore::update(const Change& change) {
    return update(subnet_path(), change);
}

std::expected<SubnetStore, SubnetStoreError> SubnetStore::update(const fs::path& path, const Change& change) {
    // Hands change to detail::update_store together with SUBNET_FILE; success returns the
    // resulting store by move, and failure maps the IoError to the Io kind.
    auto updated = detail::update_store(path, change, SUBNET_FILE);
    if (!updated) return std::unexpected(io_error(updated.error()));
    return std::move(*updated);
}

std::expected<SubnetRecord, SubnetStoreError> SubnetStore::add(std::string_view name, SeedView seed,
                                                               std::uint64_t epoch) {
    // Names compare exactly, byte for byte, so "Home" and "home" may both exist; a clash returns
    // Exists carrying the name and leaves the list unchanged.
    if (find(name) != nullptr) return std::unexpected(SubnetStoreError::exists(std::string(name)));
    SubnetRecord record;
    record.name = std::string(name);
    record.seed_hex = encode_seed_hex(seed);
    record.epoch = epoch;
    // The creation time is taken from the system clock at the call. The record is only appended in
    // memory, so the caller still has to save.
    record.created = unix_now_string();
    subnets.push_back(record);
    return record;
}

void SubnetStore::update_in(StoreCommit& commit, const fs::path& path, Change change) {
    // Only queues a step on commit; the change runs and the file is written when the commit itself
    // is run, alongside any other queued stores.
    detail::add_update_step(commit, path, std::move(change), SUBNET_FILE);
}

// Linear scan that returns the first exact name match, or nullptr. The pointer is only good until
// subnets changes, for example until a push_back in add reallocates the vector.
const SubnetRecord* SubnetStore::find(std::string_view name) const {
    for (const SubnetRecord& r : subnets) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

std::string encode_seed_hex(SeedView seed) { return os::hex_lower(seed); }

std::optional<Seed> decode_seed_hex(std::string_view text) {
    if (text.size() != 2 * SEED_LEN) return std::nullopt;
    // Before any digit is read, the length must be exactly two characters per seed byte, and any
    // byte at or above 0x80 fails the whole decode.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    Seed seed{};
    // Example: the pair "3f" gives 3 * 16 + 15 = 63, and "+a" gives 0 * 16 + 10 = 10. One bad
    // digit anywhere returns nullopt rather than a partial seed.
    for (std::size_t i = 0; i < SEED_LEN; ++i) {
        const char hi = text[2 * i], lo = text[2 * i + 1];
        const auto lo_value = os::hex_digit(lo);
        if (!lo_value) return std::nullopt;
        // A pair is a two-digit base-16 number, which may also be written as a plus sign and one digit.
        const auto hi_value = hi == '+' ? std::optional<std::uint8_t>(0) : os::hex_digit(hi);
        if (!hi_value) return std::nullopt;
        seed[i] = static_cast<std::uint8_t>(*hi_value * 16 + *lo_value);
    }
    return seed;
}

std::string unix_seconds_string(std::chrono::system_clock::time_point t) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times at or before the epoch come out as "0", so the text is never negative; 1700000000
    // seconds after the epoch gives "1700000000".
    return seconds <= 0 ? "0" : std::to_string(seconds);
}

std::string unix_now_string() { return unix_seconds_string(std::chrono::system_clock::now()); }

}  // namespace qel::store
