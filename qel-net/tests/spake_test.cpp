/*
 * Tests the SPAKE2 pairing handshake run through four consumed steps: the initiator starts with a
 * context and code and sends a 33-byte message, the responder answers with its own message, a tag
 * and a state, the initiator finishes by checking that tag and producing its own, and the
 * responder's state verifies that. Each state is moved into its next call, so a test that needs
 * another attempt starts a new handshake. Failures are checked as exact error values: a handshake
 * error carrying a reason for malformed messages, and a confirmation failure when the tags do not
 * match.
 */
#include "qel/net/pairing/spake.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "qel/testing/identities.hpp"

namespace qel::net::pairing {
namespace {

using test::fixed_key;

// Both sides build this same context unless a test changes the responder's copy.
PairingContext context() { return {"duetlink", 1, 58000000, fixed_key(1), fixed_key(2)}; }

// to_string gives user-facing text and debug_string gives the variant name with its reason.
TEST(SpakeError, DisplayTexts) {
    EXPECT_EQ(to_string(SpakeError::handshake("invalid length")), "SPAKE2 handshake failed: invalid length");
    EXPECT_EQ(to_string(SpakeError::confirm_failed()),
              "key confirmation failed \xe2\x80\x94 pairing aborted");
    EXPECT_EQ(debug_string(SpakeError::handshake("bad side")), "Handshake(\"bad side\")");
    EXPECT_EQ(debug_string(SpakeError::confirm_failed()), "ConfirmFailed");
}

TEST(Spake, SidesWithTheSameCodeAndContextAgree) {
    auto [joiner, msg_a] = start_initiator(context(), "123456");
    ASSERT_EQ(msg_a.size(), 33u);
    auto reply = respond(context(), "123456", msg_a);
    ASSERT_TRUE(reply.has_value()) << to_string(reply.error());
    ASSERT_EQ(reply->msg_b.size(), 33u);

    auto finished = std::move(joiner).finish(reply->msg_b, reply->tag_b);
    ASSERT_TRUE(finished.has_value()) << to_string(finished.error());
    // Each side learns the other's key from the context: the initiator gets the responder key and
    // the responder gets the initiator key.
    EXPECT_EQ(finished->responder_key, fixed_key(2));

    auto verified = std::move(reply->state).verify(finished->tag_a);
    ASSERT_TRUE(verified.has_value()) << to_string(verified.error());
    EXPECT_EQ(verified->initiator_key, fixed_key(1));
    EXPECT_EQ(verified->shared_key, finished->shared_key);
    EXPECT_FALSE(finished->shared_key.empty());
}

// One case: a name for failure output, the code the responder uses, and a change applied to the
// responder's context.
struct Mismatch {
    const char* what;
    std::string responder_code;
    std::function<void(PairingContext&)> change;
};

TEST(Spake, AnyDifferenceMakesTheJoinersCheckFail) {
    const Mismatch cases[] = {
        {"code", "123457", [](PairingContext&) {}},
        {"subnet", "123456", [](PairingContext& c) { c.subnet = "duetlinK"; }},
        {"empty subnet", "123456", [](PairingContext& c) { c.subnet.clear(); }},
        {"epoch", "123456", [](PairingContext& c) { c.epoch = 2; }},
        {"step", "123456", [](PairingContext& c) { c.step += 1; }},
        {"initiator key", "123456", [](PairingContext& c) { c.initiator_key = fixed_key(3); }},
        {"responder key", "123456", [](PairingContext& c) { c.responder_key = fixed_key(3); }},
        {"keys swapped", "123456", [](PairingContext& c) { std::swap(c.initiator_key, c.responder_key); }},
    };
    for (const auto& m : cases) {
        auto [joiner, msg_a] = start_initiator(context(), "123456");
        PairingContext other = context();
        m.change(other);
        // The responder still answers in every case; the mismatch only shows when the joiner
        // checks the responder's tag.
        auto reply = respond(other, m.responder_code, msg_a);
        ASSERT_TRUE(reply.has_value()) << m.what;
        auto finished = std::move(joiner).finish(reply->msg_b, reply->tag_b);
        ASSERT_FALSE(finished.has_value()) << m.what;
        EXPECT_EQ(finished.error(), SpakeError::confirm_failed()) << m.what;
    }
}

TEST(Spake, TagsOfTheWrongLengthOrRoleAreRefused) {
    auto [joiner, msg_a] = start_initiator(context(), "000000");
    auto reply = respond(context(), "000000", msg_a);
    ASSERT_TRUE(reply.has_value());

    // The joiner: a truncated responder tag fails.
    {
        // A separate handshake, because finish consumes the joiner needed for the genuine exchange
        // below.
        auto [j2, a2] = start_initiator(context(), "000000");
        auto r2 = respond(context(), "000000", a2);
        ASSERT_TRUE(r2.has_value());
        const Bytes short_tag(r2->tag_b.begin(), r2->tag_b.end() - 1);
        auto f = std::move(j2).finish(r2->msg_b, short_tag);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error(), SpakeError::confirm_failed());
    }

    auto finished = std::move(joiner).finish(reply->msg_b, reply->tag_b);
    ASSERT_TRUE(finished.has_value());
    const Bytes tag_a(finished->tag_a.begin(), finished->tag_a.end());
    Bytes longer = tag_a;
    longer.push_back(0);
    Bytes last = tag_a;
    last.back() ^= 0x80;
    const Bytes bad_tags[] = {
        Bytes(tag_a.begin(), tag_a.end() - 1), longer, last,
        Bytes(reply->tag_b.begin(), reply->tag_b.end()),  // the responder's own tag reflected back
    };
    for (const Bytes& bad : bad_tags) {
        auto again = respond(context(), "000000", msg_a);  // a fresh state each time: verify consumes it
        ASSERT_TRUE(again.has_value());
        auto v = std::move(again->state).verify(bad);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), SpakeError::confirm_failed());
    }
    // The original state, untouched by the refused tags, still accepts the genuine tag.
    EXPECT_TRUE(std::move(reply->state).verify(tag_a).has_value());
}

TEST(Spake, MalformedMessagesFailTheHandshake) {
    auto [joiner, msg_a] = start_initiator(context(), "123456");
    auto reply = respond(context(), "123456", msg_a);
    ASSERT_TRUE(reply.has_value());

    // The joiner's own message handed back to it.
    auto own = std::move(joiner).finish(msg_a, reply->tag_b);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error(), SpakeError::handshake("bad side"));
    EXPECT_EQ(to_string(own.error()), "SPAKE2 handshake failed: bad side");

    auto [j2, a2] = start_initiator(context(), "123456");
    // Only the first 32 of 33 bytes gives an invalid-length error.
    auto short_msg = std::move(j2).finish(ByteView(reply->msg_b).first(32), reply->tag_b);
    ASSERT_FALSE(short_msg.has_value());
    EXPECT_EQ(short_msg.error(), SpakeError::handshake("invalid length"));

    // The responder refuses the same way.
    EXPECT_EQ(respond(context(), "123456", ByteView(msg_a).first(32)).error(),
              SpakeError::handshake("invalid length"));
    EXPECT_EQ(respond(context(), "123456", reply->msg_b).error(), SpakeError::handshake("bad side"));
    // A 33-byte message with these leading bytes must fail as corrupt rather than with the length
    // or side errors.
    Bytes identity(33, 0);
    identity[0] = 0x41;
    identity[1] = 0x01;
    EXPECT_EQ(respond(context(), "123456", identity).error(), SpakeError::handshake("corrupt message"));
}

}  // namespace
}  // namespace qel::net::pairing
