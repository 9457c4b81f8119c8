// Where a joiner and a member meet without knowing each other's address: for every subnet and 30-second
// time step a topic, and from the topic the identity of that step's meet endpoint. Both sides derive
// them from the subnet name and the step alone.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "qel/proto/identity.hpp"

namespace qel::net::pairing {

inline constexpr std::string_view RENDEZVOUS_TOPIC_LABEL = "qel-core/pairing/rendezvous/v1";
inline constexpr std::string_view MEET_ID_LABEL = "qel-core/pairing/rendezvous-id/v1";

using Topic = std::array<std::uint8_t, 32>;

// SHA-256 of RENDEZVOUS_TOPIC_LABEL || u32 length of the name || the name || u64 step.
Topic rendezvous_topic(std::string_view subnet, std::uint64_t step);

// The topics of the step before (step 0 itself at step 0), the step and the step after, in that order.
std::array<Topic, 3> rendezvous_window(std::string_view subnet, std::uint64_t step);

// The meet endpoint's identity: SHA-256 of MEET_ID_LABEL || topic as its secret.
proto::Identity meet_secret_key(const Topic& topic);

}  // namespace qel::net::pairing
