// The envelope that every local-client frame carries.
#pragma once

#include <cstdint>
#include <string>

#include "qel/json/json.hpp"

namespace qel::daemon {

inline constexpr std::uint32_t CLIENT_PROTOCOL_VERSION = 1;

struct Envelope {
    std::uint32_t protocol_version = CLIENT_PROTOCOL_VERSION;
    std::string kind;  // lower case with hyphens, e.g. "net-stream-data"
    json::Value payload;

    Envelope(std::string kind, json::Value payload) : kind(std::move(kind)), payload(std::move(payload)) {}

    // Members `protocol_version`, `kind`, `payload`, in this order.
    json::Value to_json() const;
};

}  // namespace qel::daemon
