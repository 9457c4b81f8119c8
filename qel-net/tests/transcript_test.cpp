/*
 * Pins the byte layout of the pairing transcript: the role labels, length-prefixed appends, the
 * SPAKE identity built from a PairingContext and a role, and the confirmation MAC over both
 * handshake messages. Each expected value is assembled independently with cat and the big-endian
 * u32_be and u64_be helpers, then compared byte for byte. A change to field order, prefix width or
 * label text therefore fails here. context() builds one fixed context in which only the subnet
 * name varies between tests.
 */
#include "qel/net/pairing/transcript.hpp"

#include <gtest/gtest.h>

#include "qel/testing/identities.hpp"
#include "test_bytes.hpp"

namespace qel::net::pairing {
namespace {

using test::fixed_key;

PairingContext context(std::string subnet = "home") {
    // Fields in order: subnet, epoch 7, step 56789, initiator key fixed_key(1), responder key
    // fixed_key(2). The expected layouts below hard-code these numbers.
    return {std::move(subnet), 7, 56789, fixed_key(1), fixed_key(2)};
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

using test::cat;
using test::u32_be;
using test::u64_be;

TEST(RoleLabel, NineBytesEach) {
    // Both labels are nine bytes long. The identity's u32_be(9) prefix and the fixed byte range 26
    // to 34 used below depend on that.
    EXPECT_EQ(role_label(Role::Initiator), "initiator");
    EXPECT_EQ(role_label(Role::Responder), "responder");
}

TEST(AppendLp, PrefixesTheLength) {
    Bytes buf = {0xaa};
    append_lp(buf, bytes_of("xyz"));
    append_lp(buf, {});
    // append_lp writes a 4-byte big-endian length, then the bytes, after whatever buf already
    // holds. The empty input still contributes four zero bytes.
    EXPECT_EQ(buf, (Bytes{0xaa, 0, 0, 0, 3, 'x', 'y', 'z', 0, 0, 0, 0}));

    crypto::HmacSha256 mac(bytes_of("k"));
    // mac_append_lp feeds the same length-prefixed encoding into a running HMAC, so finishing it
    // equals a one-shot HMAC over the prefixed bytes.
    mac_append_lp(mac, bytes_of("xyz"));
    EXPECT_EQ(mac.finish(), crypto::hmac_sha256(bytes_of("k"), Bytes{0, 0, 0, 3, 'x', 'y', 'z'}));
}

TEST(SpakeIdentity, Layout) {
    const PairingContext ctx = context();
    const auto ik = ctx.initiator_key.to_bytes();
    const auto rk = ctx.responder_key.to_bytes();
    // A 22-byte domain label without a prefix comes first. It is followed by length-prefixed role,
    // subnet, epoch, step and both 32-byte keys, with each integer as an 8-byte big-endian field.
    const Bytes expected =
        cat({bytes_of("qel-core/pairing/id/v1"), u32_be(9), bytes_of("initiator"), u32_be(4),
             bytes_of("home"), u32_be(8), u64_be(7), u32_be(8), u64_be(56789), u32_be(32),
             Bytes(ik.begin(), ik.end()), u32_be(32), Bytes(rk.begin(), rk.end())});
    EXPECT_EQ(spake_identity(ctx, Role::Initiator), expected);
}

TEST(SpakeIdentity, SizeAndRoleItem) {
    for (const std::string& subnet :
         {std::string(), std::string("a"), std::string("duetlink"), std::string(300, 'x')}) {
        const PairingContext ctx = context(subnet);
        const Bytes a = spake_identity(ctx, Role::Initiator);
        const Bytes b = spake_identity(ctx, Role::Responder);
        // Fixed part: label 22 + role 4+9 + subnet length 4 + epoch 4+8 + step 4+8 + two keys 4+32
        // each. That is 22+13+4+12+12+36+36 = 135, plus the subnet's own bytes.
        ASSERT_EQ(a.size(), 135 + subnet.size());
        ASSERT_EQ(b.size(), a.size());
        // The identities differ only in the role label, bytes 26 to 34.
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Bytes 22 to 25 hold the role's length, 9 for both roles, so only the label bytes
            // themselves may differ.
            if (i < 26 || i >= 35) {
                EXPECT_EQ(a[i], b[i]) << i;
            }
        }
        EXPECT_NE(a, b);
        // An empty name still contributes its zero length.
        EXPECT_EQ(Bytes(a.begin() + 35, a.begin() + 39), u32_be(static_cast<std::uint32_t>(subnet.size())));
    }
}

TEST(ConfirmMac, Layout) {
    const PairingContext ctx = context("");
    const Bytes key = bytes_of("shared key of any length");
    const Bytes msg_a(33, 0x41), msg_b(33, 0x42);
    const auto ik = ctx.initiator_key.to_bytes();
    const auto rk = ctx.responder_key.to_bytes();
    for (Role role : {Role::Initiator, Role::Responder}) {
        // Unlike the identity, the confirm input carries the domain label, role label, epoch, step
        // and keys without length prefixes. Only the two messages and the subnet are prefixed;
        // here the empty subnet appears as u32_be(0).
        const Bytes input = cat({bytes_of("qel-core/pairing/confirm/v1"), bytes_of(role_label(role)),
                                 u32_be(33), msg_a, u32_be(33), msg_b, u32_be(0), u64_be(7), u64_be(56789),
                                 Bytes(ik.begin(), ik.end()), Bytes(rk.begin(), rk.end())});
        // The key is a plain string of arbitrary length used directly as the HMAC key.
        EXPECT_EQ(confirm_mac(ctx, key, role, msg_a, msg_b), crypto::hmac_sha256(key, input));
    }
    // The role label is part of the MAC input, so the two roles produce different tags for the
    // same key and messages.
    EXPECT_NE(confirm_mac(ctx, key, Role::Initiator, msg_a, msg_b),
              confirm_mac(ctx, key, Role::Responder, msg_a, msg_b));
}

TEST(VerifyConfirm, OnlyTheExactTagVerifies) {
    const PairingContext ctx = context();
    const Bytes key(32, 9), msg_a(33, 1), msg_b(33, 2);
    const auto tag = confirm_mac(ctx, key, Role::Initiator, msg_a, msg_b);
    const Bytes good(tag.begin(), tag.end());
    EXPECT_TRUE(verify_confirm(ctx, key, Role::Initiator, msg_a, msg_b, good));

    Bytes last = good;
    last.back() ^= 1;
    Bytes longer = good;
    longer.push_back(0);
    const Bytes shorter(good.begin(), good.end() - 1);
    // Each bad tag differs from good in one way: a flipped last bit, one extra byte, one missing
    // byte, or nothing at all. Length mismatches must be rejected as well as content mismatches.
    for (const Bytes& bad : {last, longer, shorter, Bytes{}}) {
        EXPECT_FALSE(verify_confirm(ctx, key, Role::Initiator, msg_a, msg_b, bad));
    }
    // A tag made under one role never passes for the other.
    EXPECT_FALSE(verify_confirm(ctx, key, Role::Responder, msg_a, msg_b, good));
    const auto responder_tag = confirm_mac(ctx, key, Role::Responder, msg_a, msg_b);
    // The mirror of the previous check: a tag genuinely made for the responder is offered as the
    // initiator's.
    EXPECT_FALSE(verify_confirm(ctx, key, Role::Initiator, msg_a, msg_b, responder_tag));
}

}  // namespace
}  // namespace qel::net::pairing
