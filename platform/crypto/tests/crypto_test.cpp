/*
 * Checks the crypto layer against known digests, tags, HKDF outputs, Base64 and Ed25519 vectors.
 * It also exercises the wiping containers, constant-time comparison and random bytes. The SPAKE2
 * tests run both sides in one process through run_pair, so agreement and disagreement show up as
 * equal or unequal keys. Later tests build hostile peer messages with `message` and `encoding`,
 * hand them to side A, and expect each one refused with a specific error text. One test drives the
 * shared blinding cache from four threads at once.
 */
#include "qel/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "qel/os/bytes.hpp"

namespace qel::crypto {
namespace {

using os::as_bytes;
using os::hex_lower;

// Gives n copies of byte b, for key patterns such as twenty 0x0b bytes.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// ---- wiping buffers ----

TEST(SecretBytes, IsUsedLikeAnArrayAndWipedWhenMovedFromOrGone) {
    SecretBytes<4> a;
    // A default-constructed SecretBytes must start all zero.
    EXPECT_EQ(a, (std::array<std::uint8_t, 4>{}));
    a.fill(7);
    a[3] = 9;
    // Copying leaves the source intact, unlike the moves below, which empty it.
    const SecretBytes<4> copy = a;
    EXPECT_EQ(copy, a);
    EXPECT_EQ(hex_lower(copy), "07070709");

    SecretBytes<4> moved = std::move(a);
    EXPECT_EQ(moved, copy);
    EXPECT_EQ(hex_lower(a), "00000000");  // the moved-from value holds nothing any more
    a = std::move(moved);
    EXPECT_EQ(a, copy);
    EXPECT_EQ(hex_lower(moved), "00000000");
    // Only the last byte differs (9 against 8), so the comparison must look at every byte.
    EXPECT_NE(a, (std::array<std::uint8_t, 4>{7, 7, 7, 8}));

    // What a value leaves in its storage when it goes.
    alignas(SecretBytes<4>) std::uint8_t storage[sizeof(SecretBytes<4>)];
    // Placement new into raw storage lets the test read the very bytes the destructor leaves
    // behind.
    auto* placed = new (storage) SecretBytes<4>(copy);
    placed->~SecretBytes<4>();
    EXPECT_EQ(hex_lower(storage), "00000000");
}

TEST(SecretBuffer, TakesOverTheVectorAndLeavesNothingWhenMovedFrom) {
    Bytes bytes = {1, 2, 3};
    // The buffer address is kept so the test can tell that SecretBuffer adopted the vector's
    // storage rather than copying it.
    const std::uint8_t* held = bytes.data();
    SecretBuffer a(std::move(bytes));
    EXPECT_EQ(a.data(), held);  // taken over, not copied
    EXPECT_EQ(hex_lower(a), "010203");
    SecretBuffer b = std::move(a);
    // A moved-from SecretBuffer is empty (size zero), not zero-filled at its old size.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(hex_lower(b), "010203");
    // wipe zeroes the bytes but keeps the size, hence three zero bytes.
    b.wipe();
    EXPECT_EQ(hex_lower(b), "000000");
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex_lower(sha256(as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct MacCase {
    Bytes key;
    std::string data;
    std::string sha256_hex;
};

// RFC 4231 test cases 1, 2, 3, 6 and 7.
TEST(HmacSha256, Rfc4231Vectors) {
    const std::string big_key_data =
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
        "to "
        "be hashed before being used by the HMAC algorithm.";
    // The last two cases use a 131-byte key, longer than SHA-256's 64-byte block, which takes the
    // key-hashing path.
    const MacCase cases[] = {
        {repeat(0x0b, 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat(0xaa, 20), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat(0xaa, 131), big_key_data, "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, as_bytes(c.data))), c.sha256_hex);

        // The running form gives the same tag however the input is cut.
        HmacSha256 mac(c.key);
        const auto data = as_bytes(c.data);
        // The cut is a third of the data. For "Hi There" (8 bytes) it is 2, so the updates are
        // "Hi", an empty span, then " There".
        const std::size_t cut = data.size() / 3;
        mac.update(data.first(cut));
        // An empty update must leave the running state unchanged; update returns early for it.
        mac.update({});
        mac.update(data.subspan(cut));
        EXPECT_EQ(hex_lower(mac.finish()), c.sha256_hex);
    }
}

TEST(HmacSha256, EmptyKeyAndMovedState) {
    // An empty key is the same as a block of zero bytes.
    EXPECT_EQ(hmac_sha256({}, as_bytes("x")), hmac_sha256(Bytes(64, 0), as_bytes("x")));
    HmacSha256 a(as_bytes("k"));
    a.update(as_bytes("ab"));
    // The move carries the state mid-stream, so "ab" fed to `a` still counts in b's tag.
    HmacSha256 b = std::move(a);
    b.update(as_bytes("c"));
    EXPECT_EQ(b.finish(), hmac_sha256(as_bytes("k"), as_bytes("abc")));
}

// RFC 2202 test cases 1, 2 and 6.
TEST(HmacSha1, Rfc2202Vectors) {
    EXPECT_EQ(hex_lower(hmac_sha1(repeat(0x0b, 20), as_bytes("Hi There"))),
              "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(hex_lower(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // An 80-byte key is longer than SHA-1's 64-byte block, so HMAC hashes it first.
    EXPECT_EQ(hex_lower(hmac_sha1(repeat(0xaa, 80),
                                  as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// RFC 1321 appendix A.5.
TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(hex_lower(md5(as_bytes(""))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex_lower(md5(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_lower(md5(as_bytes(
                  "12345678901234567890123456789012345678901234567890123456789012345678901234567890"))),
              "57edf4a22be3c955ac49da2e2107b67a");
}

// Gives n bytes ascending from `first`, wrapping past 0xff. counting(0x00, 13) is 00 to 0c, and
// counting(0xf0, 10) is f0 to f9.
Bytes counting(std::uint8_t first, std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

// RFC 5869 test cases 1, 2 and 3.
TEST(HkdfSha256, Rfc5869Vectors) {
    EXPECT_EQ(hex_lower(hkdf_sha256(counting(0x00, 13), repeat(0x0b, 22), counting(0xf0, 10), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(
        hex_lower(hkdf_sha256(counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80), 82)),
        "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
        "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");
    // An empty salt and info take the zero-salt path of hkdf_sha256.
    EXPECT_EQ(hex_lower(hkdf_sha256({}, repeat(0x0b, 22), {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(HkdfSha256, LengthBounds) {
    // A zero length returns an empty vector before any library call.
    EXPECT_TRUE(hkdf_sha256({}, as_bytes("ikm"), {}, 0).empty());
    // 255 * 32 = 8160 is the largest length accepted; one more is fatal.
    const Bytes longest = hkdf_sha256({}, as_bytes("ikm"), {}, 255 * 32);
    EXPECT_EQ(longest.size(), 255u * 32);
    // A shorter output is a prefix of a longer one.
    EXPECT_EQ(Bytes(longest.begin(), longest.begin() + 32), hkdf_sha256({}, as_bytes("ikm"), {}, 32));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equal({}, {}));
    EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
    // A length mismatch is refused before any content is compared.
    EXPECT_FALSE(constant_time_equal(as_bytes(""), as_bytes("a")));
}

TEST(RandomBytes, FillsTheBuffer) {
    std::array<std::uint8_t, 64> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    // Two 64-byte draws matching by chance is vanishingly unlikely, so a difference shows that
    // both buffers were filled.
    EXPECT_NE(a, b);
    // An empty span returns at once, without touching the library.
    random_bytes({});
}

// RFC 4648 section 10.
TEST(Base64, StandardAlphabetWithPadding) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    // Streaming `in` names the failing input in the test output.
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(as_bytes(in)), out) << in;
}

// RFC 8032 section 7.1, test 1.
TEST(Ed25519, DerivesThePublicKey) {
    const Ed25519Secret secret = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                  0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                  0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    EXPECT_EQ(hex_lower(ed25519_public_from_secret(secret)),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// RFC 8032 section 7.1, test 1 (the empty message); any change to key, message or signature fails.
TEST(Ed25519, SignsAndVerifies) {
    const Ed25519Secret secret = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                  0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                  0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    // Ed25519 signing is deterministic, so the signature of the empty message is a fixed value.
    const Ed25519Signature sig = ed25519_sign(secret, {});
    EXPECT_EQ(hex_lower(sig),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
              "6bd25bf5f0595bbe24655141438e7a100b");
    const Ed25519Public pk = ed25519_public_from_secret(secret);
    EXPECT_TRUE(ed25519_verify(pk, {}, sig));
    EXPECT_FALSE(ed25519_verify(pk, as_bytes("x"), sig));
    Ed25519Signature bent = sig;
    // Flipping one bit of the signature must make verification fail.
    bent[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(pk, {}, bent));
    Ed25519Secret other = secret;
    // Flipping one bit of the secret yields another public key, under which the original signature
    // fails.
    other[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(ed25519_public_from_secret(other), {}, sig));
}

// Builds a 32-byte point encoding: every byte is `fill`, then byte 0 and byte 31 are overwritten.
// The encoding holds y little-endian, with the top bit of byte 31 giving the sign of x.
Ed25519Public encoding(std::uint8_t first, std::uint8_t last = 0, std::uint8_t fill = 0) {
    Ed25519Public e;
    e.fill(fill);
    e[0] = first;
    e[31] = last;
    return e;
}

TEST(Ed25519, PointDecodingEdgeCases) {
    EXPECT_TRUE(ed25519_point_decodes(encoding(0x00)));              // y = 0: order 4
    EXPECT_TRUE(ed25519_point_decodes(encoding(0x00, 0x80)));        // its negation
    EXPECT_TRUE(ed25519_point_decodes(encoding(0x01)));              // the identity
    EXPECT_FALSE(ed25519_point_decodes(encoding(0x01, 0x80)));       // x = 0 has no negative form
    EXPECT_FALSE(ed25519_point_decodes(encoding(0x02)));             // y = 2: no square root
    EXPECT_TRUE(ed25519_point_decodes(encoding(0x58, 0x66, 0x66)));  // the base point
    // y = p and y = p + 1 are not reduced encodings of 0 and 1: refused.
    EXPECT_FALSE(ed25519_point_decodes(encoding(0xed, 0x7f, 0xff)));
    EXPECT_FALSE(ed25519_point_decodes(encoding(0xee, 0x7f, 0xff)));
    EXPECT_TRUE(ed25519_point_decodes(encoding(0xec, 0x7f, 0xff)));  // y = p - 1 = -1: order 2
}

// Agrees with libsodium's own decoder on reduced encodings (point addition refuses what does not decode).
TEST(Ed25519, PointDecodingAgreesWithLibsodium) {
    // The test calls crypto_core_ed25519_add directly, so libsodium must be initialised here
    // first.
    ASSERT_GE(sodium_init(), 0);
    const Ed25519Public base = encoding(0x58, 0x66, 0x66);
    int decoded = 0;
    for (int i = 0; i < 2000; ++i) {
        Ed25519Public e;
        random_bytes(e);
        // Clearing bit 6 of the top byte keeps y under 2^254, well below p, so every encoding
        // tried is reduced.
        e[31] &= 0xbf;  // keep y below p; the sign bit stays random
        std::array<std::uint8_t, 32> sum;
        // Adding the base point serves as libsodium's decode check: the add fails when `e` does
        // not decode.
        const bool sodium_ok = crypto_core_ed25519_add(sum.data(), e.data(), base.data()) == 0;
        EXPECT_EQ(ed25519_point_decodes(e), sodium_ok) << hex_lower(e);
        decoded += sodium_ok;
    }
    // About half of the random y values have a matching x, so near 1000 of 2000 should decode; the
    // bounds catch a decoder stuck always true or always false.
    EXPECT_GT(decoded, 500);
    EXPECT_LT(decoded, 1500);
}

// ---- SPAKE2 ----

const Bytes ID_A = {'i', 'd', '-', 'a'};
const Bytes ID_B = {'i', 'd', '-', 'b'};

// B finishes first, on A's message, and its key is written to *key_b; A's result is returned.
// id_b_for_b lets side B alone use another identity for B.
std::expected<SharedKey, Error> run_pair(std::string_view pw_a, std::string_view pw_b, SharedKey* key_b,
                                         ByteView id_b_for_b = ID_B) {
    auto [a, msg_a] = Spake2::start_a(as_bytes(pw_a), ID_A, ID_B);
    auto [b, msg_b] = Spake2::start_b(as_bytes(pw_b), ID_A, id_b_for_b);
    // Each message is 33 bytes: one side byte followed by a 32-byte point.
    EXPECT_EQ(msg_a.size(), 33u);
    EXPECT_EQ(msg_b.size(), 33u);
    // The side byte is 0x41 for A and 0x42 for B; the crafted messages below rely on 0x42.
    EXPECT_EQ(msg_a[0], 0x41);
    EXPECT_EQ(msg_b[0], 0x42);
    auto kb = std::move(b).finish(msg_a);
    EXPECT_TRUE(kb.has_value());
    // If B fails, *key_b keeps its previous value; the EXPECT above has already recorded the
    // failure.
    if (kb) *key_b = *kb;
    return std::move(a).finish(msg_b);
}

TEST(Spake2, SidesWithThePasswordAgree) {
    SharedKey key_b;
    auto key_a = run_pair("123456", "123456", &key_b);
    ASSERT_TRUE(key_a.has_value()) << to_string(key_a.error());
    EXPECT_EQ(key_a->size(), 32u);
    EXPECT_EQ(*key_a, key_b);

    // Fresh randomness each run: another run agrees on another key.
    SharedKey key_b2;
    auto key_a2 = run_pair("123456", "123456", &key_b2);
    ASSERT_TRUE(key_a2.has_value());
    EXPECT_EQ(*key_a2, key_b2);
    // Each run draws fresh secret scalars, so the same password gives a new key every time.
    EXPECT_NE(*key_a2, *key_a);
}

TEST(Spake2, DifferentPasswordsOrIdentitiesGiveDifferentKeys) {
    SharedKey key_b;
    // A wrong password is no error on either side; the mismatch shows only as unequal keys.
    auto key_a = run_pair("123456", "123457", &key_b);
    ASSERT_TRUE(key_a.has_value());
    EXPECT_NE(*key_a, key_b);

    // B puts "id-c" in its transcript where A puts "id-b", so the hashed transcripts differ.
    key_a = run_pair("123456", "123456", &key_b, as_bytes("id-c"));
    ASSERT_TRUE(key_a.has_value());
    EXPECT_NE(*key_a, key_b);

    // An empty password on both sides still agrees; password_scalar then hashes the label alone.
    key_a = run_pair("", "", &key_b);
    ASSERT_TRUE(key_a.has_value());
    EXPECT_EQ(*key_a, key_b);
}

// More codes than the blinding points kept, each used again after others pushed it out, from several
// threads at once: a kept point must never serve another code or side.
TEST(Spake2, CodesUsedAgainAndInTurnStillAgreeOnlyWithThemselves) {
    // 20 codes against 12 kept blindings means entries are evicted and later recomputed.
    constexpr int CODES = 20;
    auto exchanges = [](int offset) {
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < CODES; ++i) {
                // Codes run from 100000 to 100019; thread t starts at index t * 5, so the threads
                // touch the same codes in a different order.
                const std::string code = std::to_string(100'000 + (i + offset) % CODES);
                // `other` is the next code along. Its mismatching run checks that a blinding kept
                // for one code never serves another.
                const std::string other = std::to_string(100'000 + (i + offset + 1) % CODES);
                SharedKey key_b;
                auto key_a = run_pair(code, code, &key_b);
                ASSERT_TRUE(key_a.has_value());
                EXPECT_EQ(*key_a, key_b) << code;
                key_a = run_pair(code, other, &key_b);
                ASSERT_TRUE(key_a.has_value());
                EXPECT_NE(*key_a, key_b) << code << " against " << other;
            }
        }
    };
    std::vector<std::thread> threads;
    // Four threads with offsets 0, 5, 10 and 15 share the one process-wide blinding cache.
    for (int t = 0; t < 4; ++t) threads.emplace_back(exchanges, t * 5);
    for (auto& t : threads) t.join();
}

// Builds a peer message from a side byte and a 32-byte element, 33 bytes in all.
Bytes message(std::uint8_t side, const std::array<std::uint8_t, 32>& element) {
    Bytes m{side};
    m.insert(m.end(), element.begin(), element.end());
    return m;
}

TEST(CryptoError, EachKindHasItsText) {
    // Every error kind must map to its own text; the SPAKE2 tests below compare these strings.
    EXPECT_EQ(to_string(Error{Error::Kind::InvalidLength}), "invalid length");
    EXPECT_EQ(to_string(Error{Error::Kind::BadSide}), "bad side");
    EXPECT_EQ(to_string(Error{Error::Kind::CorruptMessage}), "corrupt message");
}

TEST(Spake2, RefusesMalformedPeerMessages) {
    ASSERT_GE(sodium_init(), 0);
    // a0 is left untouched here and finished at the end against the genuine message.
    auto [a0, own_a] = Spake2::start_a(as_bytes("1"), ID_A, ID_B);
    auto [b0, own_b] = Spake2::start_b(as_bytes("1"), ID_A, ID_B);
    (void)b0;

    std::array<std::uint8_t, 32> valid;
    // valid is B's element without its leading side byte.
    std::copy(own_b.begin() + 1, own_b.end(), valid.begin());
    std::array<std::uint8_t, 32> with_torsion;
    // Adding the order-4 point gives an element that still decodes but carries a torsion
    // component, which finish must refuse.
    ASSERT_EQ(crypto_core_ed25519_add(with_torsion.data(), valid.data(), encoding(0x00).data()), 0);

    const std::pair<Bytes, std::string> cases[] = {
        {Bytes(own_b.begin(), own_b.end() - 1), "invalid length"},
        {[&] {
             Bytes m = own_b;
             m.push_back(0);
             return m;
         }(),
         "invalid length"},
        {{}, "invalid length"},
        {own_a, "bad side"},  // side A's own message reflected back
        {message(0x43, valid), "bad side"},
        {message(0x42, encoding(0x01)), "corrupt message"},              // the identity
        {message(0x42, encoding(0x00)), "corrupt message"},              // order 4
        {message(0x42, encoding(0xec, 0x7f, 0xff)), "corrupt message"},  // order 2
        {message(0x42, encoding(0x02)), "corrupt message"},              // does not decode
        {message(0x42, with_torsion), "corrupt message"},
    };
    for (const auto& [msg, text] : cases) {
        // finish consumes its state, so each case starts a fresh side A.
        auto [a, unused] = Spake2::start_a(as_bytes("1"), ID_A, ID_B);
        auto r = std::move(a).finish(msg);
        ASSERT_FALSE(r.has_value()) << hex_lower(msg);
        EXPECT_EQ(to_string(r.error()), text) << hex_lower(msg);
    }
    // Side B refuses a side-B message the same way.
    auto [b, unused] = Spake2::start_b(as_bytes("1"), ID_A, ID_B);
    // B is handed its own message, whose side byte is B's rather than A's.
    auto r = std::move(b).finish(own_b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::BadSide);
    EXPECT_EQ(to_string(r.error()), "bad side");
    // The untouched first state still finishes against the genuine message.
    EXPECT_TRUE(std::move(a0).finish(own_b).has_value());
}

// A peer that knows the password and sends its mask alone (a zero secret) would make the shared point
// the identity, which it then knows: refused like any other degenerate element.
TEST(Spake2, RefusesThePeersBareMask) {
    ASSERT_GE(sodium_init(), 0);
    const std::string_view password = "1";
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> wide;
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // Hashes the label and then the password, as password_scalar does, so w matches side B's
    // password scalar.
    for (const std::string_view part : {std::string_view("qel-core/spake2/pw/v1"), password}) {
        crypto_hash_sha512_update(&st, as_bytes(part).data(), part.size());
    }
    crypto_hash_sha512_final(&st, wide.data());
    std::array<std::uint8_t, 32> w, n, bare_mask;
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    const Digest32 uniform = sha256(as_bytes("qel-core/spake2/N/v1"));
    ASSERT_EQ(crypto_core_ed25519_from_uniform(n.data(), uniform.data()), 0);
    // bare_mask is exactly w·N: side B's message with a zero secret scalar.
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(bare_mask.data(), w.data(), n.data()), 0);

    auto [a, unused] = Spake2::start_a(as_bytes(password), ID_A, ID_B);
    // A computes x·(w·N) − (x·w)·N, which is the identity, and the identity check refuses it.
    auto r = std::move(a).finish(message(0x42, bare_mask));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "corrupt message");
}

}  // namespace
}  // namespace qel::crypto
