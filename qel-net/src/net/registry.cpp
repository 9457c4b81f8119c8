/*
 * Reads and writes a subnet registry, a map from id to lists of instance records plus a map of
 * node labels, as JSON. `from_json` parses the text together with a record of which keys were
 * repeated in each object, then `read_record` walks a table of `Field` entries for each record
 * type. Each entry's reader turns one JSON value into one struct member through `assign` and the
 * small value readers. A record may be an object keyed by field name or an array in field order.
 * `to_json` always writes the object form, leaving out optional members that are empty.
 */
#include "qel/net/registry.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qel::net {

namespace {

using json::Value;
using Kind = RegistryError::Kind;
using Done = std::expected<void, RegistryError>;

// The position of each name is its `Status` value: `status_named` casts the index to `Status` and
// `to_string` indexes by it, so reordering these names changes the meaning of both.
constexpr std::array<std::string_view, 4> STATUS_NAMES = {"Active", "Dormant", "Suspended", "Offline"};

// Names a JSON value's type for error messages; signed and unsigned tokens both read as "integer".
std::string_view kind_of(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return "boolean";
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
            return "integer";
        case Value::value_t::number_float:
            return "floating point";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For example, `true` where a string belongs gives "invalid type: boolean, expected a string".
std::unexpected<RegistryError> invalid_type(const Value& v, std::string_view expected) {
    return std::unexpected(RegistryError(Kind::InvalidType, "invalid type: " + std::string(kind_of(v)) +
                                                                ", expected " + std::string(expected)));
}

// ---- values ---------------------------------------------------------------

std::expected<std::string, RegistryError> read_text(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get_ref<const std::string&>();
}

// A negative token such as -1 is stored as a signed integer and fails here with "invalid type:
// integer, expected u64".
std::expected<std::uint64_t, RegistryError> read_u64(const Value& v) {
    // Non-negative integer tokens parse as unsigned; "-0", fractions and exponents do not.
    if (!v.is_number_unsigned()) return invalid_type(v, "u64");
    return v.get<std::uint64_t>();
}

template <class T>
std::expected<std::optional<T>, RegistryError> read_optional(
    const Value& v, std::expected<T, RegistryError> (*read)(const Value&)) {
    // A JSON null gives an empty optional, and so does a missing key, because the field keeps its
    // default; any other value must pass `read` or the whole read fails.
    if (v.is_null()) return std::optional<T>{};
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
}

// Unlike the optional fields, null is refused here because it is not an array; the first element
// that is not a string ends the read with that element's error.
std::expected<std::vector<std::string>, RegistryError> read_text_list(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto text = read_text(item);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

// Matching is exact and case-sensitive, so "active" is an unknown variant.
std::expected<Status, RegistryError> status_named(std::string_view name) {
    for (std::size_t i = 0; i < STATUS_NAMES.size(); ++i) {
        if (STATUS_NAMES[i] == name) return static_cast<Status>(i);
    }
    return std::unexpected(RegistryError(
        Kind::UnknownVariant, "unknown variant `" + std::string(name) +
                                  "`, expected one of `Active`, `Dormant`, `Suspended`, `Offline`"));
}

// A status is its name as a string, or an object whose one member is the name with a null value (one
// member in the text too: a name given twice is two members).
std::expected<Status, RegistryError> read_status(const Value& v, const json::RepeatedKeys& repeated) {
    if (v.is_string()) return status_named(v.get_ref<const std::string&>());
    // The name is checked before the value, so `{"Nope": 1}` reports the unknown variant, while
    // `{"Active": 1}` gives "invalid type: integer, expected unit variant".
    if (v.is_object() && v.size() == 1 && repeated.in(v).empty()) {
        const auto member = v.items().begin();
        auto status = status_named(member.key());
        if (!status) return status;
        if (!member.value().is_null()) return invalid_type(member.value(), "unit variant");
        return status;
    }
    return invalid_type(v, "variant identifier");
}

// Stores the result of a value reader into a record field.
template <class F, class R>
Done assign(F& field, R&& result) {
    // On failure the field is left unchanged and the error is passed up.
    if (!result) return std::unexpected(std::move(result.error()));
    field = std::move(*result);
    return {};
}

// ---- records --------------------------------------------------------------

// One field of a record: its JSON key and how its value is read into the record. Required fields come
// first, so that an array form needs exactly the leading elements.
template <class T>
struct Field {
    // Matched exactly against object keys; the array form ignores it and uses the entry's
    // position.
    std::string_view name;
    bool required;
    // A plain function pointer, so the captureless lambdas in the constexpr tables convert to it.
    Done (*read)(const Value&, const json::RepeatedKeys&, T&);
};

// Reads a record from its object form (keys matched exactly, unknown keys skipped; a field name given
// twice fails, another key given twice does not) or its array form (fields in order, missing trailing
// optional fields left at their defaults).
template <class T, std::size_t N>
std::expected<T, RegistryError> read_record(const Value& v, const json::RepeatedKeys& repeated,
                                            std::string_view shape, const std::array<Field<T>, N>& fields) {
    // Used only for the array length check. With `INSTANCE_FIELDS` this is 3 of 9, so arrays of 3
    // to 9 elements are read and a 2-element one gives "invalid length 2, expected struct Instance
    // with 3 to 9 elements".
    const auto required = static_cast<std::size_t>(
        std::count_if(fields.begin(), fields.end(), [](const Field<T>& f) { return f.required; }));
    // Fields that are absent from the input keep these default values.
    T out{};
    if (v.is_object()) {
        // Runs before any member is read, so a repeated field name is reported ahead of any type
        // error in the values.
        for (const auto& key : repeated.in(v)) {
            if (std::any_of(fields.begin(), fields.end(), [&](const Field<T>& f) { return f.name == key; })) {
                return std::unexpected(RegistryError(Kind::Json, "duplicate field `" + key + "`"));
            }
        }
        // Marks which fields appeared; a null given for an optional field still counts as seen.
        std::array<bool, N> seen{};
        for (const auto& member : v.items()) {
            const auto it = std::find_if(fields.begin(), fields.end(),
                                         [&](const Field<T>& f) { return f.name == member.key(); });
            if (it == fields.end()) continue;
            if (auto r = it->read(member.value(), repeated, out); !r) {
                return std::unexpected(std::move(r.error()));
            }
            // The field's index is its distance from the table start.
            seen[static_cast<std::size_t>(it - fields.begin())] = true;
        }
        // Checked only after all members are read, so a bad value in a later member is reported
        // before a missing required field.
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) {
                return std::unexpected(
                    RegistryError(Kind::MissingField, "missing field `" + std::string(fields[i].name) + "`"));
            }
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() < required || v.size() > N) {
            return std::unexpected(RegistryError(
                Kind::InvalidLength, "invalid length " + std::to_string(v.size()) + ", expected " +
                                         std::string(shape) + " with " + std::to_string(required) + " to " +
                                         std::to_string(N) + " elements"));
        }
        // Element i fills field i; the length check above keeps i below N.
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (auto r = fields[i].read(v[i], repeated, out); !r)
                return std::unexpected(std::move(r.error()));
        }
        return out;
    }
    // A string, number or other scalar ends up here, for example "invalid type: string, expected
    // struct NodeLabel".
    return invalid_type(v, shape);
}

// The first three entries are required and all of them come before the optional ones, as the array
// form needs.
constexpr std::array<Field<Instance>, 9> INSTANCE_FIELDS = {{
    {"node", true,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) { return assign(i.node, read_text(v)); }},
    {"status", true,
     [](const Value& v, const json::RepeatedKeys& rk, Instance& i) {
         return assign(i.status, read_status(v, rk));
     }},
    {"epoch", true,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) { return assign(i.epoch, read_u64(v)); }},
    {"resources", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.resources, read_optional(v, read_text));
     }},
    {"last_active_ms", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.last_active_ms, read_optional(v, read_u64));
     }},
    {"shell_adapters", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.shell_adapters, read_text_list(v));
     }},
    {"node_label", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.node_label, read_optional(v, read_text));
     }},
    {"machine_id", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.machine_id, read_optional(v, read_text));
     }},
    {"endpoint_type", false,
     [](const Value& v, const json::RepeatedKeys&, Instance& i) {
         return assign(i.endpoint_type, read_optional(v, read_text));
     }},
}};

constexpr std::array<Field<NodeLabel>, 2> NODE_LABEL_FIELDS = {{
    {"label", true,
     [](const Value& v, const json::RepeatedKeys&, NodeLabel& n) { return assign(n.label, read_text(v)); }},
    {"epoch", true,
     [](const Value& v, const json::RepeatedKeys&, NodeLabel& n) { return assign(n.epoch, read_u64(v)); }},
}};

// The first record that fails ends the read; the error does not say which element failed.
std::expected<std::vector<Instance>, RegistryError> read_instance_list(const Value& v,
                                                                       const json::RepeatedKeys& repeated) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<Instance> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        auto instance = read_record(item, repeated, "struct Instance", INSTANCE_FIELDS);
        if (!instance) return std::unexpected(std::move(instance.error()));
        out.push_back(std::move(*instance));
    }
    return out;
}

std::expected<NodeLabel, RegistryError> read_node_label(const Value& v, const json::RepeatedKeys& repeated) {
    return read_record(v, repeated, "struct NodeLabel", NODE_LABEL_FIELDS);
}

// The parser has already let a repeated key of these maps replace the earlier member.
template <class T>
std::expected<std::map<std::string, T>, RegistryError> read_map(
    const Value& v, const json::RepeatedKeys& repeated,
    std::expected<T, RegistryError> (*read)(const Value&, const json::RepeatedKeys&)) {
    // The result's order comes from `std::map` and not from the text, since the keys are sorted on
    // insert.
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& member : v.items()) {
        auto value = read(member.value(), repeated);
        if (!value) return std::unexpected(std::move(value.error()));
        out.insert_or_assign(member.key(), std::move(*value));
    }
    return out;
}

// Both fields are optional, so `{}` or `[]` reads as an empty registry; null for either key fails
// because `read_map` needs an object.
constexpr std::array<Field<SubnetRegistry>, 2> REGISTRY_FIELDS = {{
    {"by_id", false,
     [](const Value& v, const json::RepeatedKeys& rk, SubnetRegistry& r) {
         return assign(r.by_id, read_map(v, rk, read_instance_list));
     }},
    {"node_labels", false,
     [](const Value& v, const json::RepeatedKeys& rk, SubnetRegistry& r) {
         return assign(r.node_labels, read_map(v, rk, read_node_label));
     }},
}};

// Writes the object form. An empty `shell_adapters` is left out, which reads back as the default
// empty vector, so the round trip loses nothing.
Value instance_json(const Instance& i) {
    Value out = Value::object();
    out["node"] = i.node;
    // The bare name string, which `read_status` accepts.
    out["status"] = to_string(i.status);
    out["epoch"] = i.epoch;
    if (i.resources) out["resources"] = *i.resources;
    if (i.last_active_ms) out["last_active_ms"] = *i.last_active_ms;
    if (!i.shell_adapters.empty()) out["shell_adapters"] = i.shell_adapters;
    if (i.node_label) out["node_label"] = *i.node_label;
    if (i.machine_id) out["machine_id"] = *i.machine_id;
    if (i.endpoint_type) out["endpoint_type"] = *i.endpoint_type;
    return out;
}

}  // namespace

// The reverse of `status_named`: the name stored at the enum's index.
std::string_view to_string(Status status) { return STATUS_NAMES[static_cast<std::size_t>(status)]; }

std::string to_string(const RegistryError& e) { return e.message(); }

// Removes every instance whose node is listed and returns how many went. An id whose list ends up
// empty is dropped, including one that was already empty. For example, with by_id {"a": [n1, n2],
// "b": [n1]} and nodes {n1}, the result is 2, "b" is erased and "a" keeps [n2]. `node_labels` is
// not touched.
std::size_t SubnetRegistry::remove_nodes(std::span<const std::string> nodes) {
    std::size_t removed = 0;
    for (auto it = by_id.begin(); it != by_id.end();) {
        removed += std::erase_if(it->second, [&](const Instance& i) {
            return std::find(nodes.begin(), nodes.end(), i.node) != nodes.end();
        });
        // `erase` returns the next iterator, which keeps the loop valid after a removal.
        it = it->second.empty() ? by_id.erase(it) : std::next(it);
    }
    return removed;
}

std::expected<SubnetRegistry, RegistryError> SubnetRegistry::from_json(std::string_view text) {
    auto doc = json::parse_document(text);
    // A parse failure keeps the parser's message under the Json kind.
    if (!doc) return std::unexpected(RegistryError(Kind::Json, doc.error().message));
    // The root goes through the same record reader, so it may be an object or a two-element array.
    return read_record(doc->value, doc->repeated, "struct SubnetRegistry", REGISTRY_FIELDS);
}

// Always writes both keys, even when empty, and writes an id with no instances as an empty array;
// node labels use the object form.
json::Value SubnetRegistry::to_json() const {
    Value ids = Value::object();
    for (const auto& [id, instances] : by_id) {
        Value list = Value::array();
        for (const auto& instance : instances) list.push_back(instance_json(instance));
        ids[id] = std::move(list);
    }
    Value labels = Value::object();
    for (const auto& [key, label] : node_labels) {
        Value record = Value::object();
        record["label"] = label.label;
        record["epoch"] = label.epoch;
        labels[key] = std::move(record);
    }
    Value out = Value::object();
    out["by_id"] = std::move(ids);
    out["node_labels"] = std::move(labels);
    return out;
}

}  // namespace qel::net
