// Strict JSON reading and the two writers of the stores and the wires.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::json {

// Insertion-ordered objects; also the opaque value type that stores keep as they read it.
using Value = nlohmann::ordered_json;

struct Error {
    std::string message;
};

struct ParseOptions {
    // Deepest nesting of arrays and objects accepted; the top container is at depth 1.
    std::size_t max_depth = 127;
    // Whether a key given twice in an object at `depth` (top object: 1) is an error. Where it is not,
    // the later member replaces the earlier one. Unset: every repeated key is an error.
    std::function<bool(std::size_t depth)> duplicate_is_error;
    // Keep an integer token beyond the 64-bit ranges with its digits (`big_integer_digits`) instead of
    // refusing it.
    bool keep_big_integers = false;
};

namespace detail {
class StrictBuilder;
}

// The keys given more than once in the objects of one parsed value. An object is known by its member
// storage, which moving the value keeps and copying or changing it does not.
class RepeatedKeys {
  public:
    // The keys given more than once in `object`, each once, in the order of their first repetition;
    // empty when none was, or when `object` is not an object of the value this was parsed with.
    std::span<const std::string> in(const Value& object) const;

  private:
    friend class detail::StrictBuilder;
    void add(const Value& object, const std::string& key);

    std::unordered_map<const void*, std::vector<std::string>> keys_;
};

struct Document {
    Value value;
    RepeatedKeys repeated;  // of `value`
};

// Exactly one JSON value, only white space after it; refuses a byte-order mark, any NUL byte, invalid
// UTF-8, integers outside the 64-bit ranges (unless kept) and nesting beyond `max_depth`.
std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});
// Strict like `parse`, but a repeated key is no error: the later member replaces the earlier one in its
// place and the key is listed in `repeated`, so that a reader can refuse it only where a record's own
// fields are concerned. Integers beyond 64 bits keep their digits.
std::expected<Document, Error> parse_document(std::string_view text, std::size_t max_depth = 127);
// An opaque value (an endpoint address carried in a roster record): strict like `parse`, except that a
// repeated key keeps the later member and an integer beyond 64 bits keeps its digits, as the stores do
// inside the opaque values they hold.
std::expected<Value, Error> parse_opaque(std::string_view text);

// The digits (with a leading '-' when negative) of an integer token beyond the 64-bit ranges that a
// parse kept; none for any other value. Such a value is no JSON number to nlohmann (`is_number()` is
// false), so a reader that wants a number refuses it, and the writers below write its digits back.
std::optional<std::string_view> big_integer_digits(const Value& v);

// Two-space indent, no final newline; invalid UTF-8 in a string is an error.
std::expected<std::string, Error> dump_pretty(const Value& value);
// No white space between tokens.
std::expected<std::string, Error> dump_compact(const Value& value);

// Same kind (null, boolean, unsigned, negative integer, float, string, array, object) and same value;
// objects compare by their set of keys whatever the member order; 1 and 1.0 differ. Integers kept
// beyond 64 bits are equal when their digits are.
bool equal(const Value& a, const Value& b);

}  // namespace qel::json
