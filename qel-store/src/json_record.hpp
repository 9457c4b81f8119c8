// The typed reading rules shared by the JSON stores, and their common load, save and update.
//
// A record is an object whose known keys are read by name (unknown keys skipped) or an array of its
// field values in field order. Types are strict. A key given twice is refused only in a record object,
// by the store's rule; inside skipped and opaque values the later member wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/os/os.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/commit.hpp"

namespace qel::store::detail {

using json::Value;

// Which keys a record object may not hold twice.
enum class Repeats {
    AnyKey,      // none at all
    FieldNames,  // none of the record's own field names; a skipped key may repeat
};

// What reading the values of a parsed file needs beside them.
struct Reading {
    const json::RepeatedKeys& repeated;
    Repeats rule;
};

using Reader = std::function<bool(const Value&, const Reading&)>;

enum class Presence {
    Required,   // must be there in both forms
    Optional,   // may be missing from an object (absent); must be there, maybe null, in an array
    Defaulted,  // may be missing from an object, and from the end of an array
};

struct Field {
    std::string_view name;
    Presence presence;
    Reader read;
};

// False when `v` is neither form, holds a key twice against the rule, a field fails, a required one is
// missing, or an array is too long or short.
bool read_record(const Value& v, std::span<const Field> fields, const Reading& reading);

Reader text(std::string& out);
Reader optional_text(std::optional<std::string>& out);  // null reads as absent
Reader unsigned_integer(std::uint64_t& out);            // a JSON integer from 0 to 2^64 - 1
Reader flag(bool& out);
Reader opaque(std::optional<Value>& out);  // any value kept as it is; null reads as absent

// An array, each element read by `read_one(element, reading, item)`.
template <class T, class ReadOne>
Reader list_of(std::vector<T>& out, ReadOne read_one) {
    return [&out, read_one](const Value& v, const Reading& reading) {
        if (!v.is_array()) return false;
        std::vector<T> items;
        items.reserve(v.size());
        for (const Value& element : v) {
            T item;
            if (!read_one(element, reading, item)) return false;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return true;
    };
}

// What a store file held when it was read. The load of a store tells none of this to its caller (it
// gives the empty store for all but Loaded); its save uses it.
enum class FileState {
    Absent,   // no regular file there (missing, or something else in its place)
    Loaded,   // read whole into the record
    Damaged,  // a file that did not load: unreadable, not UTF-8, not one JSON value or not the record
};

// Reads a store file as one strict JSON value, then the record `fields` from it.
FileState load_store_file(const std::filesystem::path& path, Repeats rule, std::span<const Field> fields);

// `load_store_file`, leaving `store` empty unless the file loaded.
template <class Store>
FileState load_store(const std::filesystem::path& path, Repeats rule, std::span<const Field> fields,
                     Store& store) {
    const FileState state = load_store_file(path, rule, fields);
    if (state != FileState::Loaded) store = {};
    return state;
}

// One store's file: how it is read (the store is empty unless Loaded) and its JSON form.
template <class Store>
struct StoreFile {
    FileState (*read)(const std::filesystem::path& path, Store& out);
    Value (*to_json)(const Store& store);
};

// Creates the parent directory (when there is one).
std::expected<void, os::IoError> make_parent(const std::filesystem::path& path);
// Creates the parent directory, then takes the file's lock.
std::expected<os::FileLock, os::IoError> lock_with_parent(const std::filesystem::path& path);
// The pretty layout; an encoding failure is an unclassified I/O error carrying the encoder's text.
std::expected<std::string, os::IoError> encode(const Value& doc);
// For a holder of the file's lock: keeps a damaged file aside, then replaces the file atomically.
std::expected<void, os::IoError> replace_store_file(const std::filesystem::path& path,
                                                    const StoreCommit::Replacement& replacement);

// Writes `store` over the file under its lock, keeping a damaged file aside first.
template <class Store>
std::expected<void, os::IoError> save_store(const std::filesystem::path& path, const Store& store,
                                            StoreFile<Store> file) {
    if (auto made = make_parent(path); !made) return made;
    auto text = encode(file.to_json(store));
    if (!text) return std::unexpected(std::move(text.error()));
    auto lock = lock_store_file(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    Store on_disk;
    const bool damaged = file.read(path, on_disk) == FileState::Damaged;
    return replace_store_file(path, StoreCommit::Replacement{std::move(*text), damaged});
}

// Reads the file into `store` and applies `change` once: the text to write when it says so.
template <class Store>
std::expected<std::optional<StoreCommit::Replacement>, os::IoError> change_store_file(
    const std::filesystem::path& path, const std::function<bool(Store&)>& change, StoreFile<Store> file,
    Store& store) {
    const FileState state = file.read(path, store);
    if (!change(store)) return std::nullopt;
    auto text = encode(file.to_json(store));
    if (!text) return std::unexpected(std::move(text.error()));
    return StoreCommit::Replacement{std::move(*text), state == FileState::Damaged};
}

// Reads the file, applies `change` once and, when it says so, writes the result, all under the file's
// lock. A change that writes nothing needs no lock, so it cannot fail.
template <class Store>
std::expected<Store, os::IoError> update_store(const std::filesystem::path& path,
                                               const std::function<bool(Store&)>& change,
                                               StoreFile<Store> file) {
    auto lock = lock_with_parent(path);
    Store store;
    auto replacement = change_store_file(path, change, file, store);
    if (!replacement) return std::unexpected(std::move(replacement.error()));
    if (!*replacement) return store;
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto replaced = replace_store_file(path, **replacement); !replaced) {
        return std::unexpected(std::move(replaced.error()));
    }
    return store;
}

// The same change as one step of `commit`.
template <class Store>
void add_update_step(StoreCommit& commit, const std::filesystem::path& path,
                     std::function<bool(Store&)> change, StoreFile<Store> file) {
    commit.add(path, [path, change = std::move(change), file] {
        Store store;
        return change_store_file(path, change, file, store);
    });
}

}  // namespace qel::store::detail
