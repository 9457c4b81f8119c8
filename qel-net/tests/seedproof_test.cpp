/*
 * Tests the mesh seed-proof layer: deriving a mesh key from a seed, subnet and epoch, the MAC that
 * each side of a connection computes over a shared context, and the tagged binary codec for the
 * four seed-proof messages. The key and proof tests rebuild the expected HKDF info and MAC input
 * byte by byte, so they fix the exact wire layout rather than only checking that values differ.
 * The codec tests cover exact sizes, count and length bounds, UTF-8 checks on names, round trips,
 * and a seeded random mutation run requiring that anything decoded re-encodes to identical bytes.
 */
#include "qel/net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "qel/crypto/crypto.hpp"
#include "qel/testing/identities.hpp"

namespace qel::net::mesh {
namespace {

using test::fixed_key;

// Returns a 32-byte array with every byte set to b, used both as nonces and as expected decoded
// fields.
Bytes32 filled(std::uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
}

// Subnet "home" and epoch 3 here are what the hand-built MAC input below writes as a length-4 name
// and an 8-byte epoch; the two nonces use distinct fill bytes so swapping them changes the proof.
ProofContext context() { return {"home", 3, fixed_key(1), fixed_key(2), filled(0xd1), filled(0xa2)}; }

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Frames a raw message as one tag byte followed by the body, so tests can feed the decoder bytes
// that no encode call would produce.
Bytes with_tag(std::uint8_t tag, ByteView body) {
    Bytes out{tag};
    os::append(out, body);
    return out;
}

std::optional<SeedProofMsg> decode(const Bytes& b) { return SeedProofMsg::decode(b); }

// ---- mesh key and proofs ----

TEST(MeshKey, IsHkdfOfTheSeedUnderTheSubnetAndEpoch) {
    const Bytes seed(20, 0x5e);
    // The HKDF info is the label, the subnet length as 4 big-endian bytes, the subnet itself and
    // the epoch as 8 big-endian bytes; 4 is the length of "home".
    Bytes info = text("qel-core/mesh/mk/v1");
    os::put_u32_be(info, 4);
    os::append(info, text("home"));
    os::put_u64_be(info, 9);
    // The first argument is 32 zero bytes and the seed is the input keying material; the output
    // length is MK_LEN.
    const Bytes expected = crypto::hkdf_sha256(Bytes(32, 0), seed, info, MK_LEN);
    const MeshKey key = derive_mesh_key(seed, "home", 9);
    EXPECT_EQ(Bytes(key.begin(), key.end()), expected);
}

TEST(MeshKey, EveryInputMatters) {
    const Bytes seed(20, 1), other_seed(20, 2);
    const MeshKey base = derive_mesh_key(seed, "home", 1);
    EXPECT_NE(base, derive_mesh_key(other_seed, "home", 1));
    EXPECT_NE(base, derive_mesh_key(seed, "work", 1));
    EXPECT_NE(base, derive_mesh_key(seed, "home", 2));
    // The same inputs must give the same key, so derivation is deterministic.
    EXPECT_EQ(base, derive_mesh_key(seed, "home", 1));
}

TEST(SeedProof, RoleLabels) {
    EXPECT_EQ(ProofRole(ProofRole::Dialer).label(), "dialer");
    EXPECT_EQ(ProofRole(ProofRole::Acceptor).label(), "acceptor");
}

TEST(SeedProof, IsTheMacOverTheWholeContext) {
    const ProofContext ctx = context();
    const MeshKey mk = derive_mesh_key(Bytes(20, 7), ctx.subnet, ctx.epoch);
    for (ProofRole role : {ProofRole::Dialer, ProofRole::Acceptor}) {
        // The MAC input is the label, the role's label text, the length-prefixed subnet, the
        // 8-byte epoch, then both keys and both nonces in dialer-then-acceptor order, keyed with
        // the mesh key.
        Bytes input = text("qel-core/mesh/seedproof/v1");
        os::append(input, text(role.label()));
        os::put_u32_be(input, 4);
        os::append(input, text("home"));
        os::put_u64_be(input, 3);
        os::append(input, ctx.dialer_key.to_bytes());
        os::append(input, ctx.acceptor_key.to_bytes());
        os::append(input, ctx.dialer_nonce);
        os::append(input, ctx.acceptor_nonce);
        EXPECT_EQ(compute_proof(ctx, mk, role), crypto::hmac_sha256(mk, input));
    }
}

TEST(SeedProof, EveryFieldTheKeyAndTheRoleChangeTheProof) {
    const ProofContext ctx = context();
    const MeshKey mk = derive_mesh_key(Bytes(20, 7), ctx.subnet, ctx.epoch);
    const Bytes32 base = compute_proof(ctx, mk, ProofRole::Dialer);
    EXPECT_NE(base, compute_proof(ctx, mk, ProofRole::Acceptor));
    MeshKey other_mk = mk;
    // Flipping a single bit of the last key byte must already change the proof.
    other_mk[31] ^= 1;
    EXPECT_NE(base, compute_proof(ctx, other_mk, ProofRole::Dialer));

    // Each change alters exactly one thing: "hom" checks that a prefix of the subnet differs, the
    // empty subnet checks a zero length, and the swaps check that field positions matter, not just
    // the set of values.
    const std::function<void(ProofContext&)> changes[] = {
        [](ProofContext& c) { c.subnet = "hom"; },
        [](ProofContext& c) { c.subnet.clear(); },
        [](ProofContext& c) { c.epoch = 4; },
        [](ProofContext& c) { c.dialer_key = fixed_key(3); },
        [](ProofContext& c) { c.acceptor_key = fixed_key(3); },
        [](ProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); },
        [](ProofContext& c) { c.dialer_nonce[0] ^= 1; },
        [](ProofContext& c) { c.acceptor_nonce[31] ^= 1; },
        [](ProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // A fresh context each pass, so only one change is in effect when the proof is compared.
        ProofContext changed = context();
        changes[i](changed);
        EXPECT_NE(base, compute_proof(changed, mk, ProofRole::Dialer)) << "change " << i;
    }
}

TEST(SeedProof, VerifyAcceptsOnlyTheExactProof) {
    const ProofContext ctx = context();
    const MeshKey mk = derive_mesh_key(Bytes(20, 7), ctx.subnet, ctx.epoch);
    const Bytes32 proof = compute_proof(ctx, mk, ProofRole::Acceptor);
    const Bytes good(proof.begin(), proof.end());
    EXPECT_TRUE(verify_proof(ctx, mk, ProofRole::Acceptor, good));
    // A proof made for the acceptor must not pass as the dialer's.
    EXPECT_FALSE(verify_proof(ctx, mk, ProofRole::Dialer, good));

    Bytes last = good;
    last.back() ^= 1;
    Bytes longer = good;
    longer.push_back(0);
    // Truncated, one byte longer, last bit flipped and empty all fail, so only the exact 32 bytes
    // are accepted.
    for (const Bytes& bad : {Bytes(good.begin(), good.end() - 1), longer, last, Bytes{}}) {
        EXPECT_FALSE(verify_proof(ctx, mk, ProofRole::Acceptor, bad));
    }
}

// ---- codec ----

TEST(SeedProofMsgCodec, FixedSizeMessages) {
    // Empty input has no tag; tags 0 and 1 need a body of exactly 32 bytes, with 31, 33 or 0 bytes
    // refused.
    EXPECT_FALSE(decode({}).has_value());
    for (std::uint8_t tag : {0, 1}) {
        EXPECT_FALSE(decode(with_tag(tag, Bytes(31, 9)))) << int(tag);
        EXPECT_FALSE(decode(with_tag(tag, Bytes(33, 9)))) << int(tag);
        EXPECT_FALSE(decode(with_tag(tag, {}))) << int(tag);
    }
    EXPECT_EQ(decode(with_tag(0, Bytes(32, 9))), SeedProofMsg{SeedProofMsg::Nonce{filled(9)}});
    EXPECT_EQ(decode(with_tag(1, Bytes(32, 8))), SeedProofMsg{SeedProofMsg::Proof{filled(8)}});
}

TEST(SeedProofMsgCodec, UnknownTags) {
    // Tags 2 and 3 are Offer and Proofs, so every tag from 4 up is unknown and refused whatever
    // its body.
    for (int tag = 4; tag <= 255; ++tag) {
        EXPECT_FALSE(decode(with_tag(static_cast<std::uint8_t>(tag), Bytes(36, 0)))) << tag;
    }
}

// Builds an Offer body: 32 bytes of 0x0f, a big-endian name count, then each name as a 4-byte
// length and its bytes; the count is passed separately so tests can make it disagree with the
// names given.
Bytes offer_body(std::uint32_t count, std::initializer_list<Bytes> names) {
    Bytes body(32, 0x0f);
    os::put_u32_be(body, count);
    for (const Bytes& n : names) {
        os::put_u32_be(body, static_cast<std::uint32_t>(n.size()));
        os::append(body, n);
    }
    return body;
}

TEST(SeedProofMsgCodec, OfferEncoding) {
    const SeedProofMsg msg{SeedProofMsg::Offer{filled(0x0f), {"ab", ""}}};
    // An empty name still costs its 4-byte zero length.
    EXPECT_EQ(msg.encode(), with_tag(2, offer_body(2, {text("ab"), {}})));
    EXPECT_EQ(decode(msg.encode()), msg);
}

TEST(SeedProofMsgCodec, OfferBounds) {
    const auto empty = decode(with_tag(2, offer_body(0, {})));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, (SeedProofMsg{SeedProofMsg::Offer{filled(0x0f), {}}}));

    Bytes trailing = with_tag(2, offer_body(0, {}));
    trailing.push_back(0);
    // 35 bytes cannot hold the 32-byte field plus the 4-byte count.
    const Bytes short_body = with_tag(2, Bytes(35, 0));
    // A count of 0xffffffff with one name present must fail on missing data rather than try to
    // read that many names.
    const Bytes huge_count = with_tag(2, offer_body(0xffffffff, {text("a")}));
    const Bytes name_past_end = [] {
        Bytes b = with_tag(2, offer_body(1, {}));
        // The name declares 5 bytes but only 4 follow.
        os::put_u32_be(b, 5);
        os::append(b, text("abcd"));
        return b;
    }();
    const Bytes length_cut = [] {
        Bytes b = with_tag(2, offer_body(1, {}));
        // Only 3 of the 4 length bytes for the declared name are present.
        b.insert(b.end(), {0, 0, 0});
        return b;
    }();
    const Bytes fewer_names = with_tag(2, offer_body(3, {text("a"), text("b")}));
    const Bytes bad_utf8 = with_tag(2, offer_body(1, {Bytes{'a', 0xff}}));
    // C0 AF is an overlong UTF-8 encoding, refused just like the invalid 0xff byte.
    const Bytes overlong_utf8 = with_tag(2, offer_body(1, {Bytes{0xc0, 0xaf}}));
    for (const Bytes& bad : {trailing, short_body, huge_count, name_past_end, length_cut, fewer_names,
                             bad_utf8, overlong_utf8}) {
        EXPECT_FALSE(decode(bad).has_value()) << os::hex_lower(bad);
    }

    // An empty name and a multi-byte UTF-8 name are accepted, and order is kept.
    const auto names = decode(with_tag(2, offer_body(3, {{}, text("caf\xc3\xa9"), text("x")})));
    ASSERT_TRUE(names.has_value());
    EXPECT_EQ(std::get<SeedProofMsg::Offer>(names->body).subnet_names,
              (std::vector<std::string>{"", "caf\xc3\xa9", "x"}));
}

// Builds a Proofs body: a big-endian count then entry_bytes filler bytes; each entry is 40 bytes,
// an 8-byte number and a 32-byte proof.
Bytes proofs_body(std::uint32_t count, std::size_t entry_bytes) {
    Bytes body;
    os::put_u32_be(body, count);
    body.resize(body.size() + entry_bytes, 0x33);
    return body;
}

TEST(SeedProofMsgCodec, ProofsBounds) {
    const auto none = decode(with_tag(3, proofs_body(0, 0)));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, SeedProofMsg{SeedProofMsg::Proofs{}});
    // Two entries need exactly 2 × 40 = 80 bytes after the count.
    ASSERT_TRUE(decode(with_tag(3, proofs_body(2, 80))).has_value());

    // At most two entries are accepted, and the byte count must match the count exactly: 79 or 41
    // bytes, or a stray byte with count 0, all fail.
    const Bytes bad[] = {
        with_tag(3, proofs_body(3, 120)),  // more than two entries, even with their bytes present
        with_tag(3, proofs_body(2, 79)),
        with_tag(3, proofs_body(1, 41)),
        with_tag(3, proofs_body(0, 1)),
        with_tag(3, Bytes(3, 0)),
        with_tag(3, {}),
        with_tag(3, proofs_body(0xffffffff, 40)),
    };
    for (const Bytes& b : bad) EXPECT_FALSE(decode(b).has_value()) << os::hex_lower(b);
}

TEST(SeedProofMsgCodec, RoundTrips) {
    Bytes32 p1 = filled(1), p2 = filled(2);
    // Covers duplicate names, a 1000-byte name, the maximum 64-bit number and the empty forms.
    const SeedProofMsg msgs[] = {
        {SeedProofMsg::Nonce{filled(0xaa)}},
        {SeedProofMsg::Proof{filled(0xbb)}},
        {SeedProofMsg::Offer{filled(0), {}}},
        {SeedProofMsg::Offer{filled(5), {"home", "", std::string(1000, 'w'), "home"}}},
        {SeedProofMsg::Proofs{}},
        {SeedProofMsg::Proofs{{{0, p1}}}},
        {SeedProofMsg::Proofs{{{~std::uint64_t{0}, p1}, {7, p2}}}},
    };
    for (const auto& m : msgs) {
        const auto back = SeedProofMsg::decode(m.encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, m);
    }
    // Tag 3, count 1 as 00 00 00 01, the number 0x0102030405060708 as bytes 1 to 8 big-endian,
    // then the 32 bytes of p1.
    Bytes expected = {3, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8};
    os::append(expected, p1);
    EXPECT_EQ((SeedProofMsg{SeedProofMsg::Proofs{{{0x0102030405060708, p1}}}}).encode(), expected);
}

// Whatever the bytes, decoding never reads past them, and what it accepts re-encodes to the same bytes.
TEST(SeedProofMsgCodec, MutatedInputs) {
    const SeedProofMsg seeds[] = {
        {SeedProofMsg::Offer{filled(5), {"home", "work"}}},
        {SeedProofMsg::Proofs{{{1, filled(1)}, {2, filled(2)}}}},
        {SeedProofMsg::Nonce{filled(3)}},
    };
    // A fixed seed keeps the run the same on every execution.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes b = seeds[i % std::size(seeds)].encode();
        // One to three edits: overwrite a byte, truncate at a position, insert a byte, or
        // overwrite one of bytes 1 to 4 directly after the tag.
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // at ranges over 0..size inclusive, so truncating at size or inserting at the end are
            // both possible.
            const std::size_t at = rng() % (b.size() + 1);
            switch (rng() % 4) {
                case 0:
                    if (at < b.size()) b[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    b.resize(at);
                    break;
                case 2:
                    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
                    break;
                default:
                    // The size check keeps index 1 + (0..3) inside the buffer.
                    if (b.size() > 5)
                        b[1 + rng() % 4] = static_cast<std::uint8_t>(rng());  // a count or length
            }
        }
        if (const auto m = SeedProofMsg::decode(b)) {
            ++accepted;
            // Re-encoding to the same bytes means every accepted input has only one valid
            // encoding.
            EXPECT_EQ(m->encode(), b) << os::hex_lower(b);
        }
    }
    // At least one mutated input must decode, or the re-encoding check above was never exercised.
    EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qel::net::mesh
