#include "json_record.hpp"

#include <algorithm>

#include "qel/os/bytes.hpp"
#include "qel/store/atomic.hpp"

namespace qel::store::detail {

bool read_record(const Value& v, std::span<const Field> fields) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.items()) {
            const auto it = std::ranges::find(fields, std::string_view(key), &Field::name);
            if (it == fields.end()) continue;  // unknown keys are skipped
            if (!it->read(value)) return false;
            seen[static_cast<std::size_t>(it - fields.begin())] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required) return false;
        }
        return true;
    }
    if (v.is_array()) {
        if (v.size() > fields.size()) return false;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < v.size()) {
                if (!fields[i].read(v[i])) return false;
            } else if (fields[i].presence != Presence::Defaulted) {
                return false;
            }
        }
        return true;
    }
    return false;
}

Reader text(std::string& out) {
    return [&out](const Value& v) {
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
}

Reader optional_text(std::optional<std::string>& out) {
    return [&out](const Value& v) {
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
    return [&out](const Value& v) {
        // The parser gives non-negative integer tokens this kind; "-0", fractions and exponents differ.
        if (!v.is_number_unsigned()) return false;
        out = v.get<std::uint64_t>();
        return true;
    };
}

Reader flag(bool& out) {
    return [&out](const Value& v) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
}

Reader opaque(std::optional<Value>& out) {
    return [&out](const Value& v) {
        if (v.is_null()) {
            out.reset();
        } else {
            out = v;
        }
        return true;
    };
}

bool load_store_file(const std::filesystem::path& path, std::size_t strict_depth,
                     std::span<const Field> fields) {
    const auto text = os::read_file(path);
    if (!text || !os::is_utf8(*text)) return false;
    json::ParseOptions options;
    options.duplicate_is_error = [strict_depth](std::size_t depth) { return depth <= strict_depth; };
    const auto doc = json::parse(*text, options);
    return doc && read_record(*doc, fields);
}

std::expected<void, os::IoError> save_store_file(const std::filesystem::path& path, const Value& doc) {
    if (path.has_parent_path()) {
        if (auto made = os::create_dirs(path.parent_path()); !made) return made;
    }
    auto text = json::dump_pretty(doc);
    if (!text) return std::unexpected(os::IoError::other(text.error().message));
    return write_atomic(path, os::as_bytes(*text));
}

}  // namespace qel::store::detail
