// Strict JSON reading and the two writers of the stores and the wires.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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
};

// Exactly one JSON value, only white space after it; refuses a byte-order mark, any NUL byte, invalid
// UTF-8, integers outside the 64-bit ranges and nesting beyond `max_depth`.
std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});
// An opaque value (an endpoint address carried in a roster record): strict like `parse`, except that a
// repeated key keeps the later member, as the stores do inside the opaque values they hold.
std::expected<Value, Error> parse_opaque(std::string_view text);

// Two-space indent, no final newline; invalid UTF-8 in a string is an error.
std::expected<std::string, Error> dump_pretty(const Value& value);
// No white space between tokens.
std::expected<std::string, Error> dump_compact(const Value& value);

// Same kind (null, boolean, unsigned, negative integer, float, string, array, object) and same value;
// objects compare by their set of keys whatever the member order; 1 and 1.0 differ.
bool equal(const Value& a, const Value& b);

}  // namespace qel::json
