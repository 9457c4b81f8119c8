/*
 * Implements the error texts, hex encoding, public-key parsing and identity creation declared in
 * the header. `from_hex` decodes the text, checks the byte count, and passes a 32-byte copy to
 * `from_bytes`, whose only test is that the encoding decodes to a curve point. `generate` fills a
 * local buffer with random bytes, builds the identity through `from_secret_bytes`, then wipes that
 * buffer before returning.
 */
#include "qel/proto/identity.hpp"

#include "qel/crypto/crypto.hpp"

namespace qel::proto {

std::string to_string(const IdentityError& e) {
    switch (e.kind) {
        case IdentityError::Kind::BadHex:
            return "invalid hex";
        case IdentityError::Kind::BadLength:
            return "bad length: expected " + std::to_string(e.expected) + " bytes, got " +
                   std::to_string(e.got);
        case IdentityError::Kind::BadPublicKey:
            return "invalid ed25519 public key";
    }
    // Reached only when `kind` holds a value outside the three enumerators; it gives the same text
    // as BadPublicKey.
    return "invalid ed25519 public key";
}

std::string debug_string(const IdentityError& e) {
    switch (e.kind) {
        case IdentityError::Kind::BadHex:
            return "BadHex";
        case IdentityError::Kind::BadLength:
            return "BadLength { expected: " + std::to_string(e.expected) + ", got: " + std::to_string(e.got) +
                   " }";
        case IdentityError::Kind::BadPublicKey:
            return "BadPublicKey";
    }
    return "BadPublicKey";
}

std::string encode_hex(os::ByteView bytes) { return os::hex_lower(bytes); }

std::expected<PublicKey, IdentityError> PublicKey::from_bytes(const KeyBytes& bytes) {
    // Decoding is the whole check, so small-order encodings and the identity point pass.
    if (!crypto::ed25519_point_decodes(bytes)) return std::unexpected(IdentityError::bad_public_key());
    return PublicKey(bytes);
}

std::expected<PublicKey, IdentityError> PublicKey::from_hex(std::string_view text) {
    const auto bytes = os::decode_hex(text);
    if (!bytes) return std::unexpected(IdentityError::bad_hex());
    // The length is checked only after decoding succeeds, so 63 digits give BadHex, and 62 digits
    // give BadLength with expected 32 and got 31.
    if (bytes->size() != KEY_LEN) return std::unexpected(IdentityError::bad_length(KEY_LEN, bytes->size()));
    KeyBytes key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return from_bytes(key);
}

Identity Identity::generate() {
    KeyBytes secret{};
    crypto::random_bytes(secret);
    Identity identity = from_secret_bytes(secret);
    // Only the local buffer is wiped here; the identity keeps its own copy of the secret in
    // `secret_`.
    crypto::wipe(secret);
    return identity;
}

Identity Identity::from_secret_bytes(const KeyBytes& secret) {
    // The derived key goes through the private constructor, not `from_bytes`, so no decode check
    // runs on it.
    return Identity(secret, PublicKey(crypto::ed25519_public_from_secret(secret)));
}

}  // namespace qel::proto
