/*
 * Derives rendezvous topics by hashing a fixed label, the u32-length-prefixed subnet name and a
 * step with SHA-256. A window holds the topics of the previous, current and next step. A meeting
 * key is hashed from a topic, so anyone who computes that topic derives the same identity.
 */
#include "qel/net/pairing/rendezvous.hpp"

#include <limits>

#include "qel/crypto/crypto.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::net::pairing {

Topic rendezvous_topic(std::string_view subnet, std::uint64_t step) {
    // The name's length is written as a u32, so a longer name could not be encoded faithfully.
    if (subnet.size() > std::numeric_limits<std::uint32_t>::max()) os::fatal("subnet name too long");
    os::Bytes input;
    input.reserve(RENDEZVOUS_TOPIC_LABEL.size() + 4 + subnet.size() + 8);
    os::append(input, os::as_bytes(RENDEZVOUS_TOPIC_LABEL));
    os::put_u32_be(input, static_cast<std::uint32_t>(subnet.size()));
    os::append(input, os::as_bytes(subnet));
    os::put_u64_be(input, step);
    return crypto::sha256(input);
}

std::array<Topic, 3> rendezvous_window(std::string_view subnet, std::uint64_t step) {
    // At step 0 there is no earlier step, so the first two topics in the window are equal.
    const std::uint64_t before = step == 0 ? 0 : step - 1;
    return {rendezvous_topic(subnet, before), rendezvous_topic(subnet, step),
            rendezvous_topic(subnet, step + 1)};
}

proto::Identity meet_secret_key(const Topic& topic) {
    os::Bytes input;
    input.reserve(MEET_ID_LABEL.size() + topic.size());
    os::append(input, os::as_bytes(MEET_ID_LABEL));
    os::append(input, topic);
    return proto::Identity::from_secret_bytes(crypto::sha256(input));
}

}  // namespace qel::net::pairing
