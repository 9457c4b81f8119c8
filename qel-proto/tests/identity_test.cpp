/*
 * Unit tests for node identities and public keys. They check that derivation is deterministic,
 * that the secret is wiped on destruction, the standard derivation vector, and that generated keys
 * round trip through bytes and hex. They also cover `from_bytes` accepting any decodable encoding,
 * the order in which `from_hex` reports errors, lowercase hex output, and both text forms of each
 * error.
 */
#include "qel/proto/identity.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <new>
#include <string>

namespace qel::proto {
namespace {

// 32 bytes, all zero but the first, which is set to `first`.
KeyBytes bytes_with(std::uint8_t first) {
    KeyBytes b{};
    b[0] = first;
    return b;
}

TEST(Identity, FromSecretBytesIsDeterministic) {
    KeyBytes secret{};
    // Byte i is i*7+1, so the bytes run 1, 8, 15, … up to 218 at i = 31, all within a byte.
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const Identity a = Identity::from_secret_bytes(secret);
    const Identity b = Identity::from_secret_bytes(secret);
    EXPECT_EQ(a.public_key(), b.public_key());
    // The identity hands back exactly the secret it was built from.
    EXPECT_EQ(a.secret_bytes(), secret);
}

TEST(Identity, LeavesNoSecretBehindWhenItGoes) {
    KeyBytes secret;
    secret.fill(0x42);
    alignas(Identity) std::uint8_t storage[sizeof(Identity)];
    // Building in a local buffer with placement new leaves the object's bytes readable after its
    // destructor runs.
    auto* identity = new (storage) Identity(Identity::from_secret_bytes(secret));
    ASSERT_EQ(identity->secret_bytes(), secret);
    identity->~Identity();
    const std::string left(std::begin(storage), std::end(storage));
    // This passes only when no run of four 0x42 bytes, the secret's fill value, is left anywhere
    // in the object's storage.
    EXPECT_EQ(left.find(std::string(4, '\x42')), std::string::npos);
}

// RFC 8032 section 7.1, test 1.
TEST(Identity, DerivesTheStandardPublicKey) {
    const KeyBytes secret = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                             0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                             0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    EXPECT_EQ(Identity::from_secret_bytes(secret).public_key().to_hex(),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(Identity, GeneratedKeysRoundTripThroughBytes) {
    const Identity a = Identity::generate();
    const Identity b = Identity::generate();
    // Two independent random draws are expected to differ, so their secrets and public keys must
    // differ too.
    EXPECT_NE(a.secret_bytes(), b.secret_bytes());
    EXPECT_NE(a.public_key(), b.public_key());
    for (const Identity* id : {&a, &b}) {
        auto back = PublicKey::from_bytes(id->public_key().to_bytes());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, id->public_key());
        const std::string hex = back->to_hex();
        EXPECT_EQ(hex, id->public_key().to_hex());
        EXPECT_EQ(hex.size(), 64u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(PublicKey, DecodingIsTheOnlyCheck) {
    // All-zero bytes decode, so `from_bytes` accepts them even though they encode a small-order
    // point.
    auto zero = PublicKey::from_bytes(KeyBytes{});  // a point of order 4
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->to_bytes(), KeyBytes{});
    EXPECT_TRUE(PublicKey::from_bytes(bytes_with(0x01)).has_value());  // the identity

    // This encoding does not decode, so `from_bytes` refuses it with BadPublicKey.
    auto no_root = PublicKey::from_bytes(bytes_with(0x02));
    ASSERT_FALSE(no_root.has_value());
    EXPECT_EQ(no_root.error(), IdentityError::bad_public_key());
    EXPECT_EQ(to_string(no_root.error()), "invalid ed25519 public key");
}

TEST(PublicKey, FromHexTellsBadHexFromBadLengthFromBadKey) {
    const std::string rfc = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    std::string upper = rfc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string text;
        std::expected<std::string, IdentityError> key;  // its lowercase hex
    };
    // Each case pairs an input with its expected lowercase hex or error. Uppercase input gives the
    // lowercase key. Empty text decodes to zero bytes and so gives BadLength, while an odd digit
    // count, a non-hex letter or a '+' gives BadHex. An even-length, 32-byte text that does not
    // decode gives BadPublicKey.
    const Case cases[] = {
        {rfc, rfc},
        {upper, rfc},
        {std::string(64, '0'), std::string(64, '0')},
        {"", std::unexpected(IdentityError::bad_length(32, 0))},
        {rfc.substr(0, 62), std::unexpected(IdentityError::bad_length(32, 31))},
        {rfc + "00", std::unexpected(IdentityError::bad_length(32, 33))},
        {rfc.substr(0, 63), std::unexpected(IdentityError::bad_hex())},
        {"g" + rfc.substr(1), std::unexpected(IdentityError::bad_hex())},
        {"+" + rfc.substr(1), std::unexpected(IdentityError::bad_hex())},
        {"02" + std::string(62, '0'), std::unexpected(IdentityError::bad_public_key())},
    };
    for (const Case& c : cases) {
        auto key = PublicKey::from_hex(c.text);
        // Streaming the input text into the failure message names the case that failed.
        ASSERT_EQ(key.has_value(), c.key.has_value()) << c.text;
        if (key) {
            EXPECT_EQ(key->to_hex(), *c.key);
        } else {
            EXPECT_EQ(key.error(), c.key.error()) << c.text;
        }
    }
}

TEST(EncodeHex, LowercaseTwoDigitsPerByte) {
    // An empty view encodes to the empty string.
    EXPECT_EQ(encode_hex({}), "");
    const std::uint8_t bytes[] = {0x00, 0xff, 0x0a};
    // Each byte takes two digits, with a leading zero kept (0x0a becomes "0a").
    EXPECT_EQ(encode_hex(bytes), "00ff0a");
}

// The display form is a sentence; the debug form names the kind and shows the BadLength counts as
// fields.
TEST(IdentityError, DisplayAndDebugForms) {
    EXPECT_EQ(to_string(IdentityError::bad_hex()), "invalid hex");
    EXPECT_EQ(to_string(IdentityError::bad_length(32, 31)), "bad length: expected 32 bytes, got 31");
    EXPECT_EQ(to_string(IdentityError::bad_public_key()), "invalid ed25519 public key");
    EXPECT_EQ(debug_string(IdentityError::bad_hex()), "BadHex");
    EXPECT_EQ(debug_string(IdentityError::bad_length(32, 31)), "BadLength { expected: 32, got: 31 }");
    EXPECT_EQ(debug_string(IdentityError::bad_public_key()), "BadPublicKey");
}

}  // namespace
}  // namespace qel::proto
