/*
 * Tests the pairing wire codec. Each message type is built by its encode_* function, and
 * WireMsg::decode must then return an equal message while WireMsg::encode reproduces the same
 * bytes. Layout tests compare encoder output byte for byte against bodies built with cat, field,
 * u32_be and u64_be, which pins the leading tag byte, the big-endian integers and the 4-byte
 * length prefixes. Malformed bodies are checked against the exact displayed error text, so
 * rewording any message breaks these tests. Further tests cover the Reader primitives,
 * read_roster, abort_error, error texts, merge_roster into a RosterStore and the six-digit step
 * code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/net/pairing/wire.hpp"
#include "test_bytes.hpp"

namespace qel::net::pairing {
namespace {

using store::RosterEntry;
using store::Tombstone;
using test::cat;
using test::u32_be;
using test::u64_be;

// Calls value() directly, so every literal passed here must be valid JSON.
json::Value json_of(std::string_view text) { return json::parse(text).value(); }

// The Seed layout tests show a seed filled with byte 1 going on the wire as Bytes(20, 1), so a
// seed is 20 bytes.
SubnetSeed seed_of(std::uint8_t fill) {
    SubnetSeed s;
    s.fill(fill);
    return s;
}

// A tag built this way appears on the wire as 32 raw bytes (Spake2 ends with Bytes(32, 2)), and
// Confirm is that tag plus one tag byte, 33 bytes.
Tag tag_of(std::uint8_t fill) {
    Tag t;
    t.fill(fill);
    return t;
}

// Reproduces put_field's output for expected bodies: a 4-byte big-endian length, then the bytes,
// so "ab" becomes 00 00 00 02 'a' 'b'.
Bytes field(std::string_view text) {
    Bytes b;
    put_field(b, os::as_bytes(text));
    return b;
}

// The decoder's error as displayed, or "ok".
std::string decode_text(const Bytes& body) {
    auto msg = WireMsg::decode(body);
    // Comparing display strings lets the case tables state each expected failure as readable text.
    return msg ? "ok" : to_string(msg.error());
}

// On failure this records a non-fatal expectation with the error text and returns an empty Abort,
// so the caller's comparison also fails instead of reading an empty result.
WireMsg decoded(const Bytes& body) {
    auto msg = WireMsg::decode(body);
    EXPECT_TRUE(msg.has_value()) << to_string(msg.error());
    return msg.value_or(WireMsg(Abort{}));
}

// The subnet is left empty because decoded roster entries carry none, which keeps round-trip
// equality exact; the arguments fill pubkey, address and lease epoch, and the other fields are
// constants.
RosterEntry member(std::string pubkey, std::optional<json::Value> address, std::uint64_t lease_epoch = 3) {
    return RosterEntry{std::move(pubkey),  "",           "host-a",   "mid-a",
                       std::move(address), "1700000000", lease_epoch};
}

TEST(WireCodec, EveryMessageRoundTrips) {
    // The second member uses the largest 64-bit lease epoch and an absent address, checking that
    // the 8-byte field keeps every bit and that absence survives the round trip.
    const std::vector<RosterEntry> members{
        member("aa", json_of(R"({"id":"aa","addrs":["127.0.0.1:7000"]})")),
        member("bb", std::nullopt, 18446744073709551615u),
    };
    // The tombstone subnet is empty for the same reason as the members': Seed does not carry it.
    const std::vector<Tombstone> tombstones{{"cc", "", "1700000000123"}};
    struct Case {
        Bytes body;
        WireMsg msg;
    };
    // Covers an absent Intro, an Intro of empty strings, a two-byte UTF-8 character in the subnet,
    // an empty Spake2 message, both Done values, a Seed with empty lists, and an AbortReason enum
    // value that encodes as reason 6.
    const std::vector<Case> cases{
        {encode_hello("home", 56666666, std::nullopt), Hello{"home", 56666666, std::nullopt}},
        {encode_hello("", 0, Intro{"laptop", "m-1"}), Hello{"", 0, Intro{"laptop", "m-1"}}},
        {encode_hello("h\xc3\xa9", 1, Intro{"", ""}), Hello{"h\xc3\xa9", 1, Intro{"", ""}}},
        {encode_announce(42), Announce{42}},
        {encode_spake1(Bytes(33, 0x41)), Spake1{Bytes(33, 0x41)}},
        {encode_spake2(Bytes(33, 0x42), tag_of(7)), Spake2{Bytes(33, 0x42), tag_of(7)}},
        {encode_spake2({}, tag_of(0)), Spake2{{}, tag_of(0)}},
        {encode_confirm(tag_of(9)), Confirm{tag_of(9)}},
        {encode_done(true), Done{true}},
        {encode_done(false), Done{false}},
        {encode_seed(seed_of(5), 2, members, tombstones), Seed{seed_of(5), 2, members, tombstones}},
        {encode_seed(seed_of(6), 0, {}, {}), Seed{seed_of(6), 0, {}, {}}},
        {encode_abort(2, 8), Abort{2, 8}},
        {encode_abort(AbortReason::ConfirmFailed, 0), Abort{6, 0}},
    };
    // Both directions are checked, so the free encode_* functions and WireMsg::encode must agree
    // byte for byte.
    for (const Case& c : cases) {
        auto msg = WireMsg::decode(c.body);
        ASSERT_TRUE(msg.has_value()) << c.msg.name() << ": " << to_string(msg.error());
        EXPECT_EQ(*msg, c.msg) << c.msg.name();
        EXPECT_EQ(c.msg.encode(), c.body) << c.msg.name();
    }
}

TEST(WireCodec, FixedBodySizesAndTags) {
    // Abort is tag 0, one reason byte and an 8-byte value: ten bytes in all, even when the value
    // is zero.
    EXPECT_EQ(encode_abort(1, 0), cat({{0, 1}, u64_be(0)}));
    EXPECT_EQ(encode_abort(1, 0).size(), 10u);
    // Tags run Abort 0, Hello 1, Announce 2, Spake1 3, Spake2 4, Confirm 5, Done 6 and Seed 7, as
    // the bodies in these tests show.
    EXPECT_EQ(encode_announce(7), cat({{2}, u64_be(7)}));
    EXPECT_EQ(encode_confirm(tag_of(1)).size(), 33u);
    EXPECT_EQ(encode_confirm(tag_of(1))[0], 5);
    EXPECT_EQ(encode_done(true), (Bytes{6, 1}));
    EXPECT_EQ(encode_done(false), (Bytes{6, 0}));
    // A one-byte message gives tag 3, the length 00 00 00 01, then the byte 9.
    EXPECT_EQ(encode_spake1(Bytes{9}), (Bytes{3, 0, 0, 0, 1, 9}));
    // The Spake2 tag follows the length-prefixed message as 32 raw bytes with no length of its
    // own.
    EXPECT_EQ(encode_spake2(Bytes{9}, tag_of(2)), cat({{4, 0, 0, 0, 1, 9}, Bytes(32, 2)}));
}

TEST(WireCodec, HelloLayout) {
    // Hello is tag 1, the subnet field and the 8-byte step. An Intro adds label and machine id
    // fields, and an absent Intro adds nothing after the step.
    EXPECT_EQ(encode_hello("ab", 3, std::nullopt), cat({{1}, field("ab"), u64_be(3)}));
    EXPECT_EQ(encode_hello("ab", 3, Intro{"l", "m"}),
              cat({{1}, field("ab"), u64_be(3), field("l"), field("m")}));
}

TEST(WireCodec, SeedLayoutLeavesTheSubnetOut) {
    RosterEntry m{"k", "home", "l", "m", json_of(R"({"a": [1, 2]})"), "9", 4};
    Tombstone t{"d", "home", "5"};
    // Every Seed body starts with tag 7, the 20 seed bytes and the 8-byte epoch; the "home" subnet
    // on the entries never appears.
    const Bytes head = cat({{7}, Bytes(20, 1), u64_be(2)});
    // Member records are pubkey, label, machine id, address, last_seen and an 8-byte lease epoch,
    // with no subnet field.
    auto member_record = [](const Bytes& address_field) {
        return cat({field("k"), field("l"), field("m"), address_field, field("9"), u64_be(4)});
    };
    const Bytes tombstone_record = cat({field("d"), field("5")});

    // Each list is preceded by a u32 count, and the address is re-serialized compactly, so {"a":
    // [1, 2]} is written as {"a":[1,2]}.
    EXPECT_EQ(encode_seed(seed_of(1), 2, std::vector{m}, std::vector{t}),
              cat({head, u32_be(1), member_record(field(R"({"a":[1,2]})")), u32_be(1), tombstone_record}));
    // Empty lists still write both counts.
    EXPECT_EQ(encode_seed(seed_of(1), 2, {}, {}), cat({head, u32_be(0), u32_be(0)}));
    // An absent address is an empty field.
    m.address.reset();
    // With the address reset, its slot is just the zero length u32_be(0).
    EXPECT_EQ(encode_seed(seed_of(1), 2, std::vector{m}, {}),
              cat({head, u32_be(1), member_record(u32_be(0)), u32_be(0)}));
}

TEST(WireCodec, DecodedRosterHasEmptySubnetsAndEqualAddresses) {
    const std::vector<RosterEntry> sent{
        RosterEntry{"aa", "home", "l", "m", json_of(R"({"z":1,"a":{"b":[true,null,"x",-1,2.5]}})"), "1", 9},
        RosterEntry{"bb", "home", "", "", std::nullopt, "", 0},
    };
    const std::vector<Tombstone> sent_tombs{{"cc", "home", "77"}};
    // Both members were sent with subnet "home". The decoder cannot know it, so each expected
    // entry below is the sent entry with its subnet cleared.
    const WireMsg msg = decoded(encode_seed(seed_of(3), 1, sent, sent_tombs));
    const Seed& seed = std::get<Seed>(msg);
    ASSERT_EQ(seed.members.size(), 2u);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        RosterEntry expected = sent[i];
        expected.subnet.clear();
        EXPECT_EQ(seed.members[i], expected);
    }
    // dump() returns the keys in their original order ("z" before "a") and the mixed array
    // unchanged, so address equality covers the full JSON value.
    EXPECT_EQ(seed.members[0].address->dump(), R"({"z":1,"a":{"b":[true,null,"x",-1,2.5]}})");
    EXPECT_FALSE(seed.members[1].address.has_value());
    // Tombstones likewise arrive with an empty subnet.
    EXPECT_EQ(seed.tombstones, (std::vector<Tombstone>{{"cc", "", "77"}}));
}

TEST(WireCodec, ShortFormsAndIgnoredTails) {
    // Hello ending right after the step has no Intro.
    EXPECT_EQ(decoded(cat({{1}, field("s"), u64_be(4)})), WireMsg(Hello{"s", 4, std::nullopt}));
    // Seed ending right after the epoch has empty lists.
    EXPECT_EQ(decoded(cat({{7}, Bytes(20, 2), u64_be(5)})), WireMsg(Seed{seed_of(2), 5, {}, {}}));
    // Bytes after the last item are ignored.
    EXPECT_EQ(decoded(cat({encode_announce(3), {1, 2, 3}})), WireMsg(Announce{3}));
    // The tail check holds for fixed-size bodies as well as for Announce: Abort and Confirm ignore
    // an extra zero byte.
    EXPECT_EQ(decoded(cat({encode_abort(1, 0), {0}})), WireMsg(Abort{1, 0}));
    EXPECT_EQ(decoded(cat({encode_confirm(tag_of(1)), {0}})), WireMsg(Confirm{tag_of(1)}));
    // Any nonzero Done byte is true.
    EXPECT_EQ(decoded(Bytes{6, 2}), WireMsg(Done{true}));
    // Done reads any nonzero byte, up to 0xff, as true.
    EXPECT_EQ(decoded(Bytes{6, 0xff}), WireMsg(Done{true}));
}

TEST(WireCodec, FieldLengthLimitIsInclusive) {
    // A field of exactly MAX_FRAME_LEN bytes (65536, per the size check below) still decodes.
    const Bytes at_limit = encode_spake1(Bytes(MAX_FRAME_LEN, 0x5a));
    EXPECT_EQ(std::get<Spake1>(decoded(at_limit)).msg_a.size(), 65536u);

    // One byte more is rejected with the range error rather than a truncation error.
    Bytes over_limit = encode_spake1(Bytes(MAX_FRAME_LEN + 1, 0x5a));
    EXPECT_EQ(decode_text(over_limit), "pairing wire protocol error: field length out of range");

    // The writer checks no limit: a 70000-byte field carries the length 70000.
    Bytes big;
    // Four length bytes plus 70000 data bytes give 70004, and the prefix reads back as 70000.
    put_field(big, Bytes(70000, 1));
    ASSERT_EQ(big.size(), 70004u);
    EXPECT_EQ(os::get_u32_be(big), 70000u);
    // The same oversized field under the Spake1 tag is refused by the decoder's limit.
    EXPECT_EQ(decode_text(cat({{3}, big})), "pairing wire protocol error: field length out of range");

    // Zero is an empty item.
    EXPECT_EQ(decoded(Bytes{3, 0, 0, 0, 0}), WireMsg(Spake1{}));
}

// A Seed body with one member whose fields can be replaced one at a time.
Bytes seed_with_member(const std::vector<Bytes>& member_fields, const Bytes& after_members) {
    // The body is the Seed head with a member count of 1, so it is 1 + 20 + 8 = 29 bytes long
    // before the count. The member fields and whatever should follow the members are then appended
    // in order.
    Bytes b = cat({{7}, Bytes(20, 1), u64_be(1), u32_be(1)});
    for (const Bytes& f : member_fields) os::append(b, f);
    os::append(b, after_members);
    return b;
}

TEST(WireCodec, MalformedBodiesGiveTheirErrors) {
    // The byte 0xff never occurs in valid UTF-8, so every text slot given this field must fail its
    // UTF-8 check.
    const Bytes bad_utf8 = field("\xff");
    // Slots are 0 pubkey, 1 label, 2 machine id, 3 address (empty means absent), 4 last_seen and 5
    // lease epoch.
    const std::vector<Bytes> good_member{field("k"), field("l"), field("m"),
                                         field(""),  field("1"), u64_be(1)};
    // Swaps one slot of the valid member and appends a zero tombstone count, so the error can only
    // come from that slot.
    auto member_with = [&](std::size_t index, Bytes replacement) {
        std::vector<Bytes> fields = good_member;
        fields[index] = std::move(replacement);
        return seed_with_member(fields, u32_be(0));
    };
    // After the valid member, writes a tombstone count of 1 and the given pubkey and stamp fields.
    auto tombstone_with = [&](Bytes pubkey, Bytes stamp) {
        return seed_with_member(good_member, cat({u32_be(1), pubkey, stamp}));
    };
    // These baselines confirm the unmodified bodies decode, so every failure below comes from the
    // one part each case changes.
    ASSERT_EQ(decode_text(seed_with_member(good_member, u32_be(0))), "ok");
    ASSERT_EQ(decode_text(tombstone_with(field("d"), field("2"))), "ok");

    struct Case {
        const char* what;
        Bytes body;
        std::string error;
    };
    const std::string P = "pairing wire protocol error: ";
    // All texts share the protocol prefix. A single byte or three bytes after the Hello step fail
    // as truncated, because any byte there begins the Intro's 4-byte label length. An address with
    // bad UTF-8 or trailing text is reported as not JSON, while an oversized address length gives
    // the range error. Tag 255 is reported as unknown even when bytes follow it.
    const std::vector<Case> cases{
        {"empty body", {}, P + "frame truncated"},
        {"tag 8", {8}, P + "unknown frame tag 8"},
        {"tag 255", {255, 0, 0}, P + "unknown frame tag 255"},
        {"Abort without value", {0, 1, 0, 0}, P + "frame truncated"},
        {"Abort without reason", {0}, P + "frame truncated"},
        {"Hello subnet not UTF-8", cat({{1}, bad_utf8, u64_be(1)}), P + "subnet name not utf-8"},
        {"Hello without step", cat({{1}, field("s"), {0, 0, 0}}), P + "frame truncated"},
        {"Hello, 1 byte after the step", cat({{1}, field("s"), u64_be(1), {0}}), P + "frame truncated"},
        {"Hello, 3 bytes after the step", cat({{1}, field("s"), u64_be(1), {0, 0, 0}}),
         P + "frame truncated"},
        {"Hello with label, no machine id", cat({{1}, field("s"), u64_be(1), field("l")}),
         P + "frame truncated"},
        {"Hello label not UTF-8", cat({{1}, field("s"), u64_be(1), bad_utf8, field("m")}),
         P + "intro label not utf-8"},
        {"Hello machine id not UTF-8", cat({{1}, field("s"), u64_be(1), field("l"), bad_utf8}),
         P + "intro machine id not utf-8"},
        {"Hello subnet field runs past the end", cat({{1}, u32_be(10), {'a'}}), P + "frame truncated"},
        {"Announce short", {2, 0, 0, 0, 0, 0, 0, 0}, P + "frame truncated"},
        {"Spake1 without length", {3, 0, 0}, P + "frame truncated"},
        {"Spake1 length 65537", cat({{3}, u32_be(65537)}), P + "field length out of range"},
        {"Spake1 length ffffffff", cat({{3}, u32_be(0xffffffff)}), P + "field length out of range"},
        {"Spake2 without tag", cat({{4}, field("x"), Bytes(31, 0)}), P + "frame truncated"},
        {"Confirm with 31 tag bytes", cat({{5}, Bytes(31, 0)}), P + "frame truncated"},
        {"Done without byte", {6}, P + "frame truncated"},
        {"Seed with 19 seed bytes", cat({{7}, Bytes(19, 0)}), P + "frame truncated"},
        {"Seed without epoch", cat({{7}, Bytes(20, 0), {0, 0, 0, 0}}), P + "frame truncated"},
        {"Seed with part of a member count", cat({{7}, Bytes(20, 0), u64_be(1), {0, 0}}),
         P + "frame truncated"},
        {"Seed with a member count but no tombstone count", cat({{7}, Bytes(20, 0), u64_be(1), u32_be(0)}),
         P + "frame truncated"},
        {"member count above the records present", seed_with_member(good_member, {}), P + "frame truncated"},
        {"member count ffffffff, one record",
         [&] {
             Bytes b = seed_with_member(good_member, u32_be(0));
             // Offset 29 is just past the tag, seed and epoch, so the four 0xff bytes replace the
             // member count with 0xffffffff while only one record follows.
             std::fill_n(b.begin() + 29, 4, 0xff);
             return b;
         }(),
         P + "frame truncated"},
        {"tombstone count ffffffff, no records",
         cat({{7}, Bytes(20, 0), u64_be(1), u32_be(0), u32_be(0xffffffff)}), P + "frame truncated"},
        {"roster pubkey not UTF-8", member_with(0, bad_utf8), P + "roster pubkey not utf-8"},
        {"roster label not UTF-8", member_with(1, bad_utf8), P + "roster label not utf-8"},
        {"roster machine_id not UTF-8", member_with(2, bad_utf8), P + "roster machine_id not utf-8"},
        {"roster address not JSON", member_with(3, field("{")), P + "roster address not json"},
        {"roster address with text after the value", member_with(3, field("1 2")),
         P + "roster address not json"},
        {"roster address not UTF-8", member_with(3, bad_utf8), P + "roster address not json"},
        {"roster address field length 65537", member_with(3, u32_be(65537)), P + "field length out of range"},
        {"roster last_seen not UTF-8", member_with(4, bad_utf8), P + "roster last_seen not utf-8"},
        {"roster lease epoch short", member_with(5, Bytes(7, 0)), P + "frame truncated"},
        {"tombstone pubkey not UTF-8", tombstone_with(bad_utf8, field("1")),
         P + "tombstone pubkey not utf-8"},
        {"tombstone stamp not UTF-8", tombstone_with(field("d"), bad_utf8), P + "tombstone stamp not utf-8"},
        {"tombstone without stamp", tombstone_with(field("d"), {}), P + "frame truncated"},
    };
    // Each case prints its label on mismatch, so one run reports every failing case.
    for (const Case& c : cases) EXPECT_EQ(decode_text(c.body), c.error) << c.what;
}

TEST(WireCodec, ReaderSteps) {
    const Bytes body{1, 2, 3};
    Reader r(body);
    EXPECT_EQ(r.remaining(), 3u);
    // Requests larger than what remains fail, including SIZE_MAX, and consume nothing: remaining()
    // is still 3 afterwards.
    EXPECT_FALSE(r.take(SIZE_MAX).has_value());
    EXPECT_FALSE(r.take(4).has_value());
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.u8(), 1);
    // With two bytes left, u64 fails, yet take(2) then succeeds, so a failed read does not advance
    // the reader.
    EXPECT_FALSE(r.u64().has_value());
    ASSERT_TRUE(r.take(2).has_value());
    EXPECT_EQ(r.remaining(), 0u);
    // Reading from an exhausted reader yields the protocol error "frame truncated".
    EXPECT_EQ(r.u8().error(), WireError::protocol("frame truncated"));

    EXPECT_EQ(utf8_string(os::as_bytes("caf\xc3\xa9"), "x"), "caf\xc3\xa9");
    // C0 AF is an overlong encoding and invalid UTF-8. The second argument names the item and
    // becomes the start of the error text.
    EXPECT_EQ(utf8_string(os::as_bytes("\xc0\xaf"), "roster label").error(),
              WireError::protocol("roster label not utf-8"));
}

TEST(WireCodec, ReadRosterIsAllOrNothing) {
    Bytes body = cat({u32_be(2), field("k"), field("l"), field("m"), field(""), field("1"), u64_be(1)});
    Reader r(body);
    // The count says two members but only one record follows, so the whole call fails and no
    // partial list is returned.
    auto roster = read_roster(r);
    ASSERT_FALSE(roster.has_value());
    EXPECT_EQ(roster.error(), WireError::protocol("frame truncated"));
}

TEST(WireCodec, NamesAndUnexpected) {
    const std::vector<std::pair<WireMsg, std::string>> names{
        {Hello{}, "Hello"},     {Announce{}, "Announce"}, {Spake1{}, "Spake1"}, {Spake2{}, "Spake2"},
        {Confirm{}, "Confirm"}, {Done{}, "Done"},         {Seed{}, "Seed"},     {Abort{}, "Abort"},
    };
    for (const auto& [msg, name] : names) EXPECT_EQ(msg.name(), name);
    // unexpected builds the protocol error "expected X, got Y" from the wanted name and the
    // received message's name().
    EXPECT_EQ(to_string(unexpected("Seed", Abort{4, 0})),
              "pairing wire protocol error: expected Seed, got Abort");
    EXPECT_EQ(unexpected("Announce", Done{true}), WireError::protocol("expected Announce, got Done"));
}

TEST(WireCodec, AbortReasonsBecomeLocalErrors) {
    struct Case {
        std::uint8_t reason;
        std::uint64_t value;
        WireError error;
    };
    // Reason 2 passes its value through as seconds. Reason 4 ignores its value and names the local
    // subnet given to abort_error. Reasons 5 and 6 both mean a failed confirmation, and 0, 7, 9
    // and 255 are protocol errors naming the number.
    const std::vector<Case> cases{
        {0, 0, WireError::protocol("unknown abort reason 0")},
        {1, 0, WireError::refused(RateLimitError::busy())},
        {2, 8, WireError::refused(RateLimitError::rate_limited(8))},
        {3, 0, WireError::totp_window()},
        {4, 0, WireError::unknown_subnet("mine")},
        {4, 12345, WireError::unknown_subnet("mine")},
        {5, 0, WireError::spake(SpakeError::confirm_failed())},
        {6, 0, WireError::spake(SpakeError::confirm_failed())},
        {7, 0, WireError::protocol("unknown abort reason 7")},
        {9, 0, WireError::protocol("unknown abort reason 9")},
        {255, 1, WireError::protocol("unknown abort reason 255")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(abort_error(c.reason, c.value, "mine"), c.error) << int(c.reason);
    }
}

TEST(WireCodec, ErrorTexts) {
    struct Case {
        WireError error;
        std::string display;
        std::string debug;
    };
    // The display form is human text, while the debug form names the variant and quotes string
    // payloads with their inner quotes escaped.
    const std::vector<Case> cases{
        {WireError::io("read len: closed"), "pairing wire io: read len: closed", R"(Io("read len: closed"))"},
        {WireError::protocol("frame truncated"), "pairing wire protocol error: frame truncated",
         R"(Protocol("frame truncated"))"},
        {WireError::refused(RateLimitError::busy()),
         "pairing refused: a pairing ceremony is already active for this subnet", "Refused(Busy)"},
        {WireError::refused(RateLimitError::rate_limited(8)),
         "pairing refused: pairing rate-limited \u2014 retry in 8s", "Refused(RateLimited(8))"},
        {WireError::totp_window(), "pairing rejected: TOTP step outside the \u00b11 window", "TotpWindow"},
        {WireError::unknown_subnet("home \"x\""), "pairing rejected: unknown subnet home \"x\"",
         R"(UnknownSubnet("home \"x\""))"},
        {WireError::spake(SpakeError::confirm_failed()), "key confirmation failed \u2014 pairing aborted",
         "Spake(ConfirmFailed)"},
        {WireError::spake(SpakeError::handshake("bad side")), "SPAKE2 handshake failed: bad side",
         R"(Spake(Handshake("bad side")))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_string(c.error), c.display);
        EXPECT_EQ(debug_string(c.error), c.debug);
    }
}

TEST(WireCodec, MergeRosterSuppliesTheSubnet) {
    store::RosterStore roster;
    // The existing member "aa" has lease epoch 5 and label "old", which show whether a merge
    // replaced it.
    roster.members.push_back(RosterEntry{"aa", "home", "old", "m", std::nullopt, "1", 5});
    roster.add_tombstone("home", "dd", "first");

    std::vector<RosterEntry> members{
        member("aa", std::nullopt, 5),               // equal epoch: stale
        member("bb", json_of(R"({"id":"bb"})"), 1),  // new
    };
    std::vector<Tombstone> tombstones{{"dd", "", "second"}, {"ee", "", "3"}};
    // "aa" arrives with the same epoch and is kept unchanged, and "bb" is appended with its subnet
    // set to "home". The known tombstone "dd" keeps its stamp "first", and "ee" is added with
    // subnet "home".
    merge_roster(roster, "home", std::move(members), std::move(tombstones));

    ASSERT_EQ(roster.members.size(), 2u);
    EXPECT_EQ(roster.members[0].label, "old");
    EXPECT_EQ(roster.members[1].subnet, "home");
    EXPECT_EQ(roster.members[1].pubkey_hex, "bb");
    EXPECT_EQ(roster.tombstones, (std::vector<Tombstone>{{"dd", "home", "first"}, {"ee", "home", "3"}}));

    // A greater epoch replaces in place.
    merge_roster(roster, "home", {member("aa", std::nullopt, 6)}, {});
    // The replacement takes the incoming label and also gets the subnet supplied to merge_roster.
    EXPECT_EQ(roster.members[0].label, "host-a");
    EXPECT_EQ(roster.members[0].subnet, "home");
}

TEST(WireCodec, CodeForStepIsTheSixDigitHotp) {
    // RFC 4226 appendix D secret.
    SubnetSeed seed;
    // The 20-character secret fills the 20-byte seed exactly.
    const std::string secret = "12345678901234567890";
    std::copy(secret.begin(), secret.end(), seed.begin());
    EXPECT_EQ(code_for_step(seed, 0), "755224");
    EXPECT_EQ(code_for_step(seed, 1), "287082");
    EXPECT_EQ(code_for_step(seed, 9), "520489");
    // totp_code at time 59 gives the step 1 code, so the time maps to step 1 before code_for_step
    // is applied.
    EXPECT_EQ(code_for_step(seed, 1), totp_code(seed, 59));
}

}  // namespace
}  // namespace qel::net::pairing
