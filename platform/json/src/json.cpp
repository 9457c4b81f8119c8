#include "qel/json/json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace qel::json {

namespace {

// Builds a Value from SAX events, refusing what nlohmann's own reader lets through: repeated keys,
// excessive nesting and integers too large for 64 bits (which nlohmann would turn into floats).
class StrictBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    StrictBuilder(Value& root, const ParseOptions& options) : root_(root), options_(options) {}

    const std::string& error() const { return error_; }

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t& token) {
        if (token.find_first_of(".eE") == string_t::npos) return fail("integer out of range: " + token);
        return put(v) != nullptr;
    }
    bool string(string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Value& object = *stack_.back();
        if (object.contains(k)) {
            const std::size_t depth = stack_.size();
            if (!options_.duplicate_is_error || options_.duplicate_is_error(depth)) {
                return fail("duplicate key: " + k);
            }
        }
        // operator[] keeps the first position and lets the later value replace the earlier one.
        element_ = &object[std::move(k)];
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(e.what());
    }

  private:
    Value* put(Value v) {
        if (!error_.empty()) return nullptr;
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *element_ = std::move(v);
        return element_;
    }

    bool open(Value container) {
        if (stack_.size() + 1 > options_.max_depth) return fail("nesting deeper than the limit");
        Value* placed = put(std::move(container));
        if (placed == nullptr) return false;
        stack_.push_back(placed);
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Value& root_;
    const ParseOptions& options_;
    std::vector<Value*> stack_;
    Value* element_ = nullptr;
    std::string error_;
};

// The three number kinds that are told apart; an integer built from a signed type counts by its sign.
enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const Value& v) {
    if (v.is_number_float()) return NumberKind::Float;
    if (v.is_number_unsigned()) return NumberKind::NonNegative;
    return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

std::expected<std::string, Error> dump_with(const Value& value, int indent) {
    try {
        return value.dump(indent, ' ', false, Value::error_handler_t::strict);
    } catch (const Value::exception& e) {
        return std::unexpected(Error{e.what()});
    }
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
    if (text.starts_with("\xef\xbb\xbf")) return std::unexpected(Error{"byte-order mark before the value"});
    // nlohmann stops reading at a NUL byte, which would let anything after it through.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{"NUL byte in the text"});
    Value root;
    StrictBuilder builder(root, options);
    bool ok = false;
    try {
        ok = Value::sax_parse(text, &builder, Value::input_format_t::json, true, false);
    } catch (const Value::exception& e) {
        return std::unexpected(Error{e.what()});
    }
    if (!ok) return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    return root;
}

std::expected<Value, Error> parse_opaque(std::string_view text) {
    ParseOptions options;
    options.duplicate_is_error = [](std::size_t) { return false; };
    return parse(text, options);
}

std::expected<std::string, Error> dump_pretty(const Value& value) { return dump_with(value, 2); }

std::expected<std::string, Error> dump_compact(const Value& value) { return dump_with(value, -1); }

bool equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        const NumberKind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        switch (kind) {
            case NumberKind::Float:
                return a.get<double>() == b.get<double>();
            case NumberKind::Negative:
                return a.get<std::int64_t>() == b.get<std::int64_t>();
            case NumberKind::NonNegative:
                return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Value::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!equal(a[i], b[i])) return false;
            }
            return true;
        }
        case Value::value_t::object: {
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a.items()) {
                const auto it = b.find(key);
                if (it == b.end() || !equal(value, *it)) return false;
            }
            return true;
        }
        case Value::value_t::discarded:
            return false;
        default:
            return a == b;
    }
}

}  // namespace qel::json
