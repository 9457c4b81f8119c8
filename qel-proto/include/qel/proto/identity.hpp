// A node's long-term Ed25519 identity and the public key that names it everywhere else.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qel/crypto/secret.hpp"
#include "qel/os/bytes.hpp"

namespace qel::proto {

inline constexpr std::size_t KEY_LEN = 32;
using KeyBytes = std::array<std::uint8_t, KEY_LEN>;

struct IdentityError {
    enum class Kind { BadHex, BadLength, BadPublicKey };

    Kind kind = Kind::BadPublicKey;
    std::size_t expected = 0;  // BadLength only
    std::size_t got = 0;       // BadLength only

    static IdentityError bad_hex() { return {Kind::BadHex}; }
    static IdentityError bad_length(std::size_t expected, std::size_t got) {
        return {Kind::BadLength, expected, got};
    }
    static IdentityError bad_public_key() { return {Kind::BadPublicKey}; }

    friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

// "invalid hex", "bad length: expected 32 bytes, got 31", "invalid ed25519 public key".
std::string to_string(const IdentityError& e);
// "BadHex", "BadLength { expected: 32, got: 31 }", "BadPublicKey".
std::string debug_string(const IdentityError& e);

// Lowercase, two digits per byte.
std::string encode_hex(os::ByteView bytes);

// An Ed25519 public key; only ever holds an encoding that decompresses to a curve point. The identity
// point and small-order points are accepted: decoding is the only check.
class PublicKey {
  public:
    static std::expected<PublicKey, IdentityError> from_bytes(const KeyBytes& bytes);
    // Hex digits of either case, two per byte: BadHex for anything else (an odd length too), BadLength
    // when they are not 32 bytes, then as `from_bytes`.
    static std::expected<PublicKey, IdentityError> from_hex(std::string_view text);

    const KeyBytes& to_bytes() const { return bytes_; }
    // 64 lowercase hex digits.
    std::string to_hex() const { return encode_hex(bytes_); }

    // Same key exactly when the encodings are equal; the order is that of the encodings.
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

  private:
    friend class Identity;
    explicit PublicKey(const KeyBytes& bytes) : bytes_(bytes) {}
    KeyBytes bytes_;
};

// An Ed25519 signing key: the 32 secret bytes and the public key derived from them once. The secret
// bytes are wiped when the identity goes.
class Identity {
  public:
    // From the operating-system random source.
    static Identity generate();
    // Any 32 bytes are a valid secret.
    static Identity from_secret_bytes(const KeyBytes& secret);

    const KeyBytes& secret_bytes() const { return secret_.array(); }
    const PublicKey& public_key() const { return public_; }

  private:
    Identity(const KeyBytes& secret, const PublicKey& pub) : secret_(secret), public_(pub) {}
    crypto::SecretBytes<KEY_LEN> secret_;
    PublicKey public_;
};

}  // namespace qel::proto
