/*
 * Implements the reading rules shared by the JSON stores. Reader closures write into caller-owned
 * variables, and a record reader accepts either an object or a positional array. The file load
 * sorts a store file into absent, loaded or damaged. The save helpers create the parent directory,
 * take the lock, encode the document and replace the file atomically, first keeping a damaged file
 * aside.
 */
#include "json_record.hpp"

#include <algorithm>
#include <system_error>

#include "qel/os/bytes.hpp"

namespace qel::store::detail {

namespace {

// A key given twice where the record's rule forbids it.
bool breaks_repeat_rule(const Value& record, std::span<const Field> fields, const Reading& reading) {
    // `reading.repeated` lists the keys the parser saw twice in this very object. Under AnyKey any
    // repeat fails; under FieldNames only a repeat of a field name does. Example: a top object
    // with `extra` twice and `detached` once passes under FieldNames.
    const auto repeated = reading.repeated.in(record);
    if (repeated.empty()) return false;
    if (reading.rule == Repeats::AnyKey) return true;
    return std::ranges::any_of(repeated, [&](const std::string& key) {
        return std::ranges::find(fields, std::string_view(key), &Field::name) != fields.end();
    });
}

}  // namespace

bool read_record(const Value& v, std::span<const Field> fields, const Reading& reading) {
    if (v.is_object()) {
        if (breaks_repeat_rule(v, fields, reading)) return false;
        // Readers write straight into their targets, so a false return can leave some fields
        // already set. The store loads then replace the whole store with an empty one.
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            const auto it = std::ranges::find(fields, std::string_view(key), &Field::name);
            if (it == fields.end()) continue;  // unknown keys are skipped
            if (!it->read(value, reading)) return false;
            seen[static_cast<std::size_t>(it - fields.begin())] = true;
        }
        // Optional and Defaulted fields may be missing from an object; only Required ones fail
        // here.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) return false;
        }
        return true;
    }
    if (v.is_array()) {
        // A longer array fails. A shorter one passes only if every missing trailing field is
        // Defaulted. Example: with three fields and only the last Defaulted, a two-element array
        // passes and a one-element array fails on the second field.
        if (v.size() > fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                if (!fields[i].read(v[i], reading)) return false;
            } else if (fields[i].presence != Presence::Defaulted) {
                return false;
            }
        }
        return true;
    }
    return false;
}

Reader text(std::string& out) {
    return [&out](const Value& v, const Reading&) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
}

Reader optional_text(std::optional<std::string>& out) {
    return [&out](const Value& v, const Reading&) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
}

Reader unsigned_integer(std::uint64_t& out) {
    return [&out](const Value& v, const Reading&) {
        // The parser gives non-negative integer tokens this kind; "-0", fractions, exponents and the
        // digits of a larger integer differ.
        if (!v.is_number_unsigned()) return false;
        out = v.get<std::uint64_t>();
        return true;
    };
}

Reader flag(bool& out) {
    return [&out](const Value& v, const Reading&) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
}

Reader opaque(std::optional<Value>& out) {
    return [&out](const Value& v, const Reading&) {
        // Null resets rather than stores, so a null value and an absent key leave the same result.
        if (v.is_null()) {
            out.reset();
        } else {
            out = v;
        }
        return true;
    };
}

FileState load_store_file(const std::filesystem::path& path, Repeats rule, std::span<const Field> fields) {
    const auto text = os::read_file(path);
    // A regular file that cannot be read counts as damaged and is then kept aside on save.
    // Anything else, including a missing path or a directory, is absent. The error-code overload
    // keeps is_regular_file from throwing.
    if (!text) {
        std::error_code ec;
        return std::filesystem::is_regular_file(path, ec) ? FileState::Damaged : FileState::Absent;
    }
    if (!os::is_utf8(*text)) return FileState::Damaged;
    // The parsed document also reports which keys repeated in each object, which the repeat rule
    // needs.
    const auto doc = json::parse_document(*text);
    if (!doc) return FileState::Damaged;
    return read_record(doc->value, fields, Reading{doc->repeated, rule}) ? FileState::Loaded
                                                                         : FileState::Damaged;
}

std::expected<void, os::IoError> make_parent(const std::filesystem::path& path) {
    // A bare file name has no parent to create.
    if (!path.has_parent_path()) return {};
    return os::create_dirs(path.parent_path());
}

std::expected<os::FileLock, os::IoError> lock_with_parent(const std::filesystem::path& path) {
    // The lock file is a sibling of the target, so its directory is made first.
    if (auto made = make_parent(path); !made) return std::unexpected(std::move(made.error()));
    return lock_store_file(path);
}

std::expected<std::string, os::IoError> encode(const Value& doc) {
    auto text = json::dump_pretty(doc);
    if (!text) return std::unexpected(os::IoError::other(text.error().message));
    return std::move(*text);
}

std::expected<void, os::IoError> replace_store_file(const std::filesystem::path& path,
                                                    const StoreCommit::Replacement& replacement) {
    // If moving the damaged file aside fails, nothing is written and the damaged file stays in
    // place.
    if (replacement.damaged) {
        if (auto kept = keep_damaged(path); !kept) return kept;
    }
    return write_atomic(path, os::as_bytes(replacement.text));
}

}  // namespace qel::store::detail
