// Deterministic endpoint keys for tests: the public key of the secret made of 32 copies of `fill`.
#pragma once

#include "qel/proto/identity.hpp"

namespace qel::test {

inline proto::PublicKey fixed_key(std::uint8_t fill) {
    proto::KeyBytes secret{};
    secret.fill(fill);
    return proto::Identity::from_secret_bytes(secret).public_key();
}

}  // namespace qel::test
