// The typed reading rules shared by the JSON stores, and their common load and save.
//
// A record is an object whose known keys are read by name (unknown keys skipped) or an array of its
// field values in field order. Types are strict; a repeated key is refused by the parser.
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

namespace qel::store::detail {

using json::Value;
using Reader = std::function<bool(const Value&)>;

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

// False when `v` is neither form, a field fails, a required one is missing, or an array is too long or short.
bool read_record(const Value& v, std::span<const Field> fields);

Reader text(std::string& out);
Reader optional_text(std::optional<std::string>& out);  // null reads as absent
Reader unsigned_integer(std::uint64_t& out);            // a JSON integer from 0 to 2^64 - 1
Reader flag(bool& out);
Reader opaque(std::optional<Value>& out);  // any value kept as it is; null reads as absent

// An array, each element read by `read_one(element, item)`.
template <class T, class ReadOne>
Reader list_of(std::vector<T>& out, ReadOne read_one) {
    return [&out, read_one](const Value& v) {
        if (!v.is_array()) return false;
        std::vector<T> items;
        items.reserve(v.size());
        for (const Value& element : v) {
            T item;
            if (!read_one(element, item)) return false;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return true;
    };
}

// Reads a store file as one strict JSON value and then the record `fields` from it; false when the file is
// missing, unreadable, not UTF-8, not valid JSON or not the record. A repeated key is an error down to
// `strict_depth` (the top object is 1); below it the later value wins.
bool load_store_file(const std::filesystem::path& path, std::size_t strict_depth,
                     std::span<const Field> fields);

// Creates the parent directory, writes `doc` in the pretty layout, and replaces the file atomically. An
// encoding failure is an unclassified I/O error carrying the encoder's text.
std::expected<void, os::IoError> save_store_file(const std::filesystem::path& path, const Value& doc);

}  // namespace qel::store::detail
