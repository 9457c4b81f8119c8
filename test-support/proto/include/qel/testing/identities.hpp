// Deterministic identities for tests: the ones whose 32 secret bytes are all `fill`.
#pragma once

#include <cstdint>

#include "qel/proto/identity.hpp"

namespace qel::test {

inline proto::Identity identity_of(std::uint8_t fill) {
    proto::KeyBytes secret{};
    secret.fill(fill);
    return proto::Identity::from_secret_bytes(secret);
}

inline proto::PublicKey fixed_key(std::uint8_t fill) { return identity_of(fill).public_key(); }

}  // namespace qel::test
