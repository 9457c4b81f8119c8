/*
 * Hashes bytes with SHA-256 and gives the digest as lowercase hex.
 */
#include "qel/daemon/release.hpp"

#include "qel/crypto/crypto.hpp"

namespace qel::daemon {

std::string sha256_hex(os::ByteView bytes) { return hex_lower(crypto::sha256(bytes)); }

}  // namespace qel::daemon
