// Hashes, MACs, key derivation, randomness, Base64, Ed25519 keys and SPAKE2.
//
// The public functions below are the contract other layers code against; the private parts of the
// classes belong to the implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "qel/crypto/secret.hpp"
#include "qel/os/bytes.hpp"

namespace qel::crypto {

using os::Bytes;
using os::ByteView;
using Digest32 = std::array<std::uint8_t, 32>;

// ---- errors ------------------------------------------------------------------

// Why a peer's SPAKE2 message was refused.
struct Error {
    enum class Kind {
        InvalidLength,   // not 33 bytes
        BadSide,         // the side byte is not the peer side's
        CorruptMessage,  // the element does not decode, or is of small order
    };
    Kind kind = Kind::CorruptMessage;

    friend bool operator==(const Error&, const Error&) = default;
};

// "invalid length", "bad side", "corrupt message"
std::string to_string(const Error& e);

// ---- hashes and MACs (GnuTLS) ------------------------------------------------

Digest32 sha256(ByteView data);
Digest32 hmac_sha256(ByteView key, ByteView data);
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data);
// Only for protocols that still key with it (TURN's long-term credentials); never for new designs.
std::array<std::uint8_t, 16> md5(ByteView data);

// A running HMAC-SHA-256 over input fed piece by piece.
class HmacSha256 {
  public:
    explicit HmacSha256(ByteView key);
    HmacSha256(HmacSha256&&) noexcept;
    HmacSha256& operator=(HmacSha256&&) noexcept;
    ~HmacSha256();
    void update(ByteView data);
    Digest32 finish();  // usable once

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// RFC 5869. An empty salt means the default of HashLen zero bytes. `length` at most 255 * 32.
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// ---- libsodium ---------------------------------------------------------------

// Time independent of where the inputs differ; different lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b);
// Operating-system randomness.
void random_bytes(std::span<std::uint8_t> out);
// Standard alphabet with padding.
std::string base64_encode(ByteView data);

// ---- Ed25519 -----------------------------------------------------------------

using Ed25519Secret = std::array<std::uint8_t, 32>;
using Ed25519Public = std::array<std::uint8_t, 32>;

// RFC 8032 section 5.1.5.
Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret);
// RFC 8032 section 5.1.3 decoding: true exactly when the encoding decompresses to a curve point
// (small-order points and the identity included).
bool ed25519_point_decodes(const Ed25519Public& encoding);
using Ed25519Signature = std::array<std::uint8_t, 64>;
// RFC 8032 section 5.1.6: the signature of `message` by the key pair made from `secret`.
Ed25519Signature ed25519_sign(const Ed25519Secret& secret, ByteView message);
// RFC 8032 section 5.1.7 as libsodium checks it (canonical encodings, no small-order keys).
bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature);

// ---- SPAKE2 over the Ed25519 group ---------------------------------------------

// The key both sides of SPAKE2 agree on.
using SharedKey = SecretBytes<32>;

// Messages are 33 bytes: the side byte (0x41 'A' or 0x42 'B') and a compressed group element.
class Spake2 {
  public:
    enum class Side : std::uint8_t { A = 0x41, B = 0x42 };

    // Returns the state and the outgoing message.
    static std::pair<Spake2, Bytes> start_a(ByteView password, ByteView id_a, ByteView id_b);
    static std::pair<Spake2, Bytes> start_b(ByteView password, ByteView id_a, ByteView id_b);

    Spake2(Spake2&&) noexcept;
    Spake2& operator=(Spake2&&) noexcept;
    ~Spake2();

    // The shared key, or why the peer's message was refused.
    std::expected<SharedKey, Error> finish(ByteView peer_message) &&;

  private:
    struct Impl;
    explicit Spake2(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::crypto
