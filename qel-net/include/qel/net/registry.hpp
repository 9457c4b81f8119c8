// The per-subnet instance registry: the instances known in a subnet, grouped under identifiers, and a
// label record per key. Plain values with an exact JSON form; no input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/json.hpp"

namespace qel::net {

enum class Status { Active, Dormant, Suspended, Offline };

// "Active", "Dormant", "Suspended" or "Offline".
std::string_view to_string(Status status);

struct Instance {
    std::string node;  // key of the node that runs the instance
    Status status = Status::Active;
    std::uint64_t epoch = 0;
    std::optional<std::string> resources;
    std::optional<std::uint64_t> last_active_ms;
    std::vector<std::string> shell_adapters;
    std::optional<std::string> node_label;
    std::optional<std::string> machine_id;
    std::optional<std::string> endpoint_type;

    bool operator==(const Instance&) const = default;
};

struct NodeLabel {
    std::string label;
    std::uint64_t epoch = 0;

    bool operator==(const NodeLabel&) const = default;
};

class RegistryError {
  public:
    enum class Kind {
        Json,            // not one well-formed JSON value, or a field name given twice in one record
        InvalidType,     // a value of the wrong JSON type
        InvalidLength,   // an array form with too few or too many elements
        MissingField,    // a required field is absent
        UnknownVariant,  // a status name that is none of the four
    };

    RegistryError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    Kind kind_;
    std::string message_;
};

std::string to_string(const RegistryError& e);

struct SubnetRegistry {
    // std::less<std::string> orders byte by byte as unsigned values, which is UTF-8 order.
    std::map<std::string, std::vector<Instance>> by_id;
    std::map<std::string, NodeLabel> node_labels;

    // Removes every instance whose node is one of `nodes`, then every `by_id` entry left empty
    // (also one that was empty before). Returns the number of instances removed.
    std::size_t remove_nodes(std::span<const std::string> nodes);

    // Reads the JSON text of a registry; any broken rule fails the whole reading.
    static std::expected<SubnetRegistry, RegistryError> from_json(std::string_view text);
    // The JSON form: `by_id` then `node_labels`, map entries in key order, absent fields left out.
    json::Value to_json() const;

    bool operator==(const SubnetRegistry&) const = default;
};

}  // namespace qel::net
