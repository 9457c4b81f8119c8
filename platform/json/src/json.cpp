#include "qel/json/json.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <variant>
#include <vector>

namespace qel::json {

namespace {

// Marks the binary values that hold the digits of an integer beyond 64 bits: JSON text never yields a
// binary value otherwise.
constexpr std::uint8_t BIG_INTEGER_SUBTYPE = 0x71;

const void* storage_of(const Value& object) { return object.get_ptr<const Value::object_t*>(); }

}  // namespace

namespace detail {

// Builds a Value from SAX events, refusing what nlohmann's own reader lets through: repeated keys (unless
// allowed or recorded), excessive nesting and integers too large for 64 bits (which nlohmann would turn
// into floats, and which are kept with their digits when asked).
class StrictBuilder {
  public:
    using number_integer_t = Value::number_integer_t;
    using number_unsigned_t = Value::number_unsigned_t;
    using number_float_t = Value::number_float_t;
    using string_t = Value::string_t;
    using binary_t = Value::binary_t;

    // With `record_repeats`, every repeated key is allowed and recorded, to be handed over by `resolve`.
    StrictBuilder(Value& root, const ParseOptions& options, bool record_repeats)
        : root_(root), options_(options), record_repeats_(record_repeats) {}

    // Hands the repeated keys over once the value is complete: only then do its objects stay in place
    // (a growing parent copies its members when it reallocates).
    void resolve(const Value& root, RepeatedKeys& out) const {
        for (const auto& [path, keys] : repeats_) {
            const Value* object = &root;
            for (const auto& step : path) {
                object = std::holds_alternative<std::size_t>(step) ? &(*object)[std::get<std::size_t>(step)]
                                                                   : &(*object)[std::get<std::string>(step)];
            }
            for (const auto& key : keys) out.add(*object, key);
        }
    }

    const std::string& error() const { return error_; }

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t& token) {
        if (token.find_first_of(".eE") == string_t::npos) {
            if (!options_.keep_big_integers) return fail("integer out of range: " + token);
            return put(Value::binary(binary_t::container_type(token.begin(), token.end()),
                                     BIG_INTEGER_SUBTYPE)) != nullptr;
        }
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
        if (const auto earlier = object.find(k); earlier != object.end()) {
            if (record_repeats_) {
                note_repeat(k);
            } else if (!options_.duplicate_is_error || options_.duplicate_is_error(stack_.size())) {
                return fail("duplicate key: " + k);
            }
        }
        // operator[] keeps the first position and lets the later value replace the earlier one.
        element_ = &object[k];
        key_ = std::move(k);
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
        if (!stack_.empty()) {
            const Value& parent = *stack_.back();
            path_.push_back(parent.is_array() ? Step{parent.size()} : Step{key_});
        }
        Value* placed = put(std::move(container));
        if (placed == nullptr) return false;
        stack_.push_back(placed);
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (!path_.empty() && path_.size() == stack_.size()) path_.pop_back();
        return true;
    }

    // Records `key` as repeated in the object being read; what was recorded inside the member it replaces
    // goes with that member.
    void note_repeat(const std::string& key) {
        Path replaced = path_;
        replaced.push_back(Step{key});
        std::erase_if(repeats_, [&](const auto& entry) {
            const Path& p = entry.first;
            return p.size() >= replaced.size() && std::equal(replaced.begin(), replaced.end(), p.begin());
        });
        auto& keys = repeats_[path_];
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Value& root_;
    const ParseOptions& options_;
    bool record_repeats_;
    std::vector<Value*> stack_;
    Value* element_ = nullptr;
    // Where the innermost open container sits: a key or an index per level below the top value.
    using Step = std::variant<std::size_t, std::string>;
    using Path = std::vector<Step>;
    Path path_;
    std::string key_;
    std::map<Path, std::vector<std::string>> repeats_;
    std::string error_;
};

}  // namespace detail

namespace {

std::expected<Value, Error> parse_with(std::string_view text, const ParseOptions& options,
                                       RepeatedKeys* repeated) {
    if (text.starts_with("\xef\xbb\xbf")) return std::unexpected(Error{"byte-order mark before the value"});
    // nlohmann stops reading at a NUL byte, which would let anything after it through.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(Error{"NUL byte in the text"});
    Value root;
    detail::StrictBuilder builder(root, options, repeated != nullptr);
    bool ok = false;
    try {
        ok = Value::sax_parse(text, &builder, Value::input_format_t::json, true, false);
    } catch (const Value::exception& e) {
        return std::unexpected(Error{e.what()});
    }
    if (!ok) return std::unexpected(Error{builder.error().empty() ? "invalid JSON" : builder.error()});
    if (repeated != nullptr) builder.resolve(root, *repeated);
    return root;
}

// The three number kinds that are told apart; an integer built from a signed type counts by its sign.
enum class NumberKind { NonNegative, Negative, Float };

NumberKind number_kind(const Value& v) {
    if (v.is_number_float()) return NumberKind::Float;
    if (v.is_number_unsigned()) return NumberKind::NonNegative;
    return v.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

// nlohmann writes the leaves (its escaping and number forms); the structure is written here so that kept
// big integers come out as their digits, in nlohmann's own layout.
class Writer {
  public:
    explicit Writer(int indent) : indent_(indent) {}

    void value(const Value& v, std::size_t level) {
        switch (v.type()) {
            case Value::value_t::object:
                container(v, level, '{', '}');
                return;
            case Value::value_t::array:
                container(v, level, '[', ']');
                return;
            default:
                break;
        }
        if (auto digits = big_integer_digits(v)) {
            out_ += *digits;
            return;
        }
        out_ += v.dump(-1, ' ', false, Value::error_handler_t::strict);
    }

    std::string take() { return std::move(out_); }

  private:
    void container(const Value& v, std::size_t level, char open, char close) {
        out_ += open;
        if (v.empty()) {
            out_ += close;
            return;
        }
        bool first = true;
        const auto member = [&](const std::string* key, const Value& item) {
            if (!first) out_ += ',';
            first = false;
            newline(level + 1);
            if (key != nullptr) {
                out_ += Value(*key).dump(-1, ' ', false, Value::error_handler_t::strict);
                out_ += indent_ < 0 ? ":" : ": ";
            }
            value(item, level + 1);
        };
        if (v.is_object()) {
            for (const auto& [key, item] : v.items()) member(&key, item);
        } else {
            for (const auto& item : v) member(nullptr, item);
        }
        newline(level);
        out_ += close;
    }

    void newline(std::size_t level) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(level * static_cast<std::size_t>(indent_), ' ');
    }

    int indent_;
    std::string out_;
};

std::expected<std::string, Error> dump_with(const Value& value, int indent) {
    try {
        Writer writer(indent);
        writer.value(value, 0);
        return writer.take();
    } catch (const Value::exception& e) {
        return std::unexpected(Error{e.what()});
    }
}

}  // namespace

std::span<const std::string> RepeatedKeys::in(const Value& object) const {
    if (!object.is_object()) return {};
    const auto found = keys_.find(storage_of(object));
    if (found == keys_.end()) return {};
    return found->second;
}

void RepeatedKeys::add(const Value& object, const std::string& key) {
    auto& keys = keys_[storage_of(object)];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options) {
    return parse_with(text, options, nullptr);
}

std::expected<Document, Error> parse_document(std::string_view text, std::size_t max_depth) {
    ParseOptions options;
    options.max_depth = max_depth;
    options.keep_big_integers = true;
    Document doc;
    auto value = parse_with(text, options, &doc.repeated);
    if (!value) return std::unexpected(std::move(value.error()));
    // Moving keeps every object's member storage, where the repeated keys point.
    doc.value = std::move(*value);
    return doc;
}

std::expected<Value, Error> parse_opaque(std::string_view text) {
    ParseOptions options;
    options.duplicate_is_error = [](std::size_t) { return false; };
    options.keep_big_integers = true;
    return parse(text, options);
}

std::optional<std::string_view> big_integer_digits(const Value& v) {
    if (!v.is_binary()) return std::nullopt;
    const auto& bytes = v.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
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
