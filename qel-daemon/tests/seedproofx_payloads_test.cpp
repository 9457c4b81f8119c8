/*
 * Tests the byte bodies that carry rosters and seed records, and the ProofReader that reads them.
 * As the layout tests show, counts are 4-byte big-endian, each text or byte field carries a 4-byte
 * length before it, and numbers are 8-byte big-endian. A roster body is a member count, then for
 * each member six texts (the address as compact JSON, or empty when absent) and an epoch, then a
 * tombstone count and the tombstones. Each decoder returns nothing unless the whole body is
 * consumed exactly and every text is valid UTF-8 and every address valid JSON.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel/daemon/seedproofx.hpp"
#include "qel/json/json.hpp"

namespace qel::daemon {
namespace {

using os::Bytes;
using store::RosterEntry;
using store::Tombstone;

json::Value json_of(std::string_view text) { return json::parse(text).value(); }

// Label, machine id, last-seen text and epoch are fixed, so in these tests only key, subnet and
// address vary between members.
RosterEntry member(std::string pubkey, std::string subnet,
                   std::optional<json::Value> address = std::nullopt) {
    return RosterEntry{std::move(pubkey),  std::move(subnet), "host-1", "mid-1",
                       std::move(address), "1700000000",      7};
}

struct MalformedCase {
    const char* what;
    Bytes body;
};

// `n` must not exceed the body's size.
Bytes without_last(Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
}

Bytes with_byte(Bytes b, std::uint8_t extra) {
    b.push_back(extra);
    return b;
}

// An empty roster is just two zero counts, one for members and one for tombstones, each four
// bytes.
TEST(RosterPayload, EmptyRosterIsEightZeroBytes) {
    const Bytes body = encode_roster_payload({}, {});
    EXPECT_EQ(body, Bytes(8, 0));
    auto decoded = decode_roster_payload(body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->first.empty());
    EXPECT_TRUE(decoded->second.empty());
}

// The test splices the address text into the body by hand. It finds the encoded placeholder, swaps
// in the raw address text, and rewrites the four-byte length just before it. The decoder keeps the
// later "id" ("cc") and the 30 digits as written. Encoding again carries the same digits, and the
// result decodes equal.
TEST(RosterPayload, AnAddressWithAThirtyDigitIntegerAndARepeatedKeyDecodes) {
    const std::string address = R"({"id":"bb","id":"cc","port":123456789012345678901234567890})";
    // The body as a peer sends it: the address field holds the text as it came.
    const std::vector<RosterEntry> sent{member("bb", "home", json::Value("placeholder"))};
    Bytes body = encode_roster_payload(sent, {});
    const std::string placeholder = R"("placeholder")";
    const auto at = std::search(body.begin(), body.end(), placeholder.begin(), placeholder.end());
    ASSERT_NE(at, body.end());
    const auto offset = static_cast<std::size_t>(at - body.begin());
    body.erase(at, at + static_cast<std::ptrdiff_t>(placeholder.size()));
    body.insert(body.begin() + static_cast<std::ptrdiff_t>(offset), address.begin(), address.end());
    const auto length = static_cast<std::uint32_t>(address.size());
    // Writes the length most significant byte first: shifts of 24, 16, 8 and 0 go to positions
    // offset-4 through offset-1.
    for (int i = 0; i < 4; ++i)
        body[offset - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));

    auto decoded = decode_roster_payload(body);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->first.size(), 1u);
    ASSERT_TRUE(decoded->first[0].address);
    const std::string kept = R"({"id":"cc","port":123456789012345678901234567890})";
    EXPECT_EQ(json::dump_compact(*decoded->first[0].address).value(), kept);
    // Encoded again, the address carries the same digits.
    const Bytes again = encode_roster_payload(decoded->first, {});
    EXPECT_NE(std::search(again.begin(), again.end(), kept.begin(), kept.end()), again.end());
    EXPECT_EQ(decode_roster_payload(again)->first, decoded->first);
}

TEST(RosterPayload, RoundTripKeepsOrderSubnetsAndAddresses) {
    // The member order is kept, including one key that appears in two subnets. A tombstone with an
    // empty stamp survives the round trip.
    const std::vector<RosterEntry> members{
        member("bb", "home", json_of(R"({"id":"bb","addrs":["127.0.0.1:4000"],"n":1.5})")),
        member("aa", "work"),
        member("aa", "home", json_of("[1,-2,true,null]")),
    };
    const std::vector<Tombstone> tombstones{{"cc", "home", "1700000000123"}, {"dd", "work", ""}};
    auto decoded = decode_roster_payload(encode_roster_payload(members, tombstones));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->first, members);
    EXPECT_EQ(decoded->second, tombstones);
}

TEST(RosterPayload, MemberLayout) {
    const std::vector<RosterEntry> members{
        RosterEntry{"k", "s", "", "m", json_of(R"({"a": 1})"), "9", 0x0102030405060708}};
    const Bytes body = encode_roster_payload(members, {});
    Bytes expected{0, 0, 0, 1};
    auto text = [&](std::string_view t) { put_bytes(expected, os::as_bytes(t)); };
    text("k");
    text("s");
    text("");
    text("m");
    // The address is stored compact, so the space in {"a": 1} is gone in the encoded body.
    text(R"({"a":1})");  // compact
    text("9");
    // The epoch goes out as eight big-endian bytes.
    for (std::uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) expected.push_back(b);
    for (int i = 0; i < 4; ++i) expected.push_back(0);
    EXPECT_EQ(body, expected);
}

TEST(RosterPayload, AbsentAddressIsAnEmptyField) {
    const std::vector<RosterEntry> members{RosterEntry{"", "", "", "", std::nullopt, "", 0}};
    const Bytes body = encode_roster_payload(members, {});
    // count, five empty texts (pubkey, subnet, label, machine_id, address), last_seen, epoch, tombstone count
    EXPECT_EQ(body.size(), 4u + 6 * 4 + 8 + 4);
    // The address is the fifth text and starts at 4 + 4*4. An absent address is a zero-length
    // field, and it decodes back to no address rather than to an empty JSON value.
    EXPECT_EQ(Bytes(body.begin() + 4 + 4 * 4, body.begin() + 4 + 5 * 4), Bytes(4, 0));
    auto decoded = decode_roster_payload(body);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->first.at(0).address.has_value());
}

// A member body built field by field, so that one field can be made wrong.
Bytes member_body(std::string_view address, std::string_view label = "l") {
    // Member count 1, then the six texts with only the address and label chosen by the caller,
    // then epoch 3 and a zero tombstone count.
    Bytes b{0, 0, 0, 1};
    for (std::string_view t : {std::string_view("k"), std::string_view("s"), label, std::string_view("m"),
                               address, std::string_view("1")}) {
        put_bytes(b, os::as_bytes(t));
    }
    os::put_u64_be(b, 3);
    os::put_u32_be(b, 0);
    return b;
}

TEST(RosterPayload, MalformedBodiesDecodeToNothing) {
    const Bytes valid = encode_roster_payload(std::vector<RosterEntry>{member("aa", "home", json_of("{}"))},
                                              std::vector<Tombstone>{{"cc", "home", "1"}});
    // Both starting bodies are checked to decode first, so each malformed case fails for its own
    // defect and nothing else.
    ASSERT_TRUE(decode_roster_payload(valid).has_value());
    ASSERT_TRUE(decode_roster_payload(member_body("")).has_value());

    const std::vector<MalformedCase> cases{
        {"empty body", {}},
        {"one byte appended", with_byte(valid, 0)},
        {"one byte missing", without_last(valid, 1)},
        {"member count 1 and no member", {0, 0, 0, 1}},
        {"member count without tombstone count", without_last(member_body(""), 4)},
        {"address that is not JSON", member_body("{")},
        {"address with text after the value", member_body("{} x")},
        {"label that is not UTF-8", member_body("", "\xff")},
        {"length ff ff ff ff in a short body", {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 'k'}},
        {"huge member count, few records",
         [] {
             Bytes b = member_body("");
             // Setting the top byte of the member count makes the count far larger than the single
             // record present.
             b[0] = 0xff;
             return b;
         }()},
        {"huge tombstone count, no records", {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const MalformedCase& c : cases) EXPECT_FALSE(decode_roster_payload(c.body).has_value()) << c.what;
}

TEST(SeedRecords, EmptyListIsFourZeroBytes) {
    EXPECT_EQ(encode_seed_records({}), Bytes(4, 0));
    auto decoded = decode_seed_records(Bytes(4, 0));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->empty());
}

// The seed may be empty, and the largest 64-bit epoch survives the round trip. Each record is a
// length-prefixed name, a length-prefixed seed and an 8-byte epoch.
TEST(SeedRecords, RoundTripAndLayout) {
    const std::vector<SeedRecord> records{{"home", Bytes(20, 0xab), 2}, {"work", {}, 18446744073709551615u}};
    const Bytes body = encode_seed_records(records);
    Bytes expected{0, 0, 0, 2};
    put_bytes(expected, os::as_bytes("home"));
    put_bytes(expected, Bytes(20, 0xab));
    os::put_u64_be(expected, 2);
    put_bytes(expected, os::as_bytes("work"));
    put_bytes(expected, {});
    os::put_u64_be(expected, 18446744073709551615u);
    EXPECT_EQ(body, expected);
    EXPECT_EQ(decode_seed_records(body), records);
}

TEST(SeedRecords, MalformedBodiesDecodeToNothing) {
    const Bytes valid = encode_seed_records(std::vector<SeedRecord>{{"home", Bytes(20, 1), 1}});
    const std::vector<MalformedCase> cases{
        {"empty body", {}},
        {"one byte appended", with_byte(valid, 0)},
        {"epoch cut short", without_last(valid, 1)},
        {"count 1 and no record", {0, 0, 0, 1}},
        {"name that is not UTF-8", encode_seed_records(std::vector<SeedRecord>{{"\xff", {}, 1}})},
        {"length ff ff ff ff in a short body", {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 'h'}},
        {"huge count", {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
    };
    for (const MalformedCase& c : cases) EXPECT_FALSE(decode_seed_records(c.body).has_value()) << c.what;
}

// take never moves the position on a failed call, even for SIZE_MAX, where position plus n would
// overflow. read_u32 reads big-endian. read_u64 fails with only one byte left and leaves the
// position at 4. take(0) at the end succeeds with an empty span.
TEST(ProofReader, TakeNeverPassesTheEnd) {
    const Bytes body{1, 2, 3, 4, 5};
    ProofReader r(body);
    EXPECT_FALSE(r.take(6).has_value());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_FALSE(r.take(SIZE_MAX).has_value());
    EXPECT_EQ(r.position(), 0u);
    EXPECT_EQ(r.read_u32(), 0x01020304u);
    EXPECT_FALSE(r.read_u64().has_value());
    EXPECT_EQ(r.position(), 4u);
    ASSERT_TRUE(r.take(1).has_value());
    EXPECT_TRUE(r.at_end());
    auto empty = r.take(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

// read_string reads a length-prefixed text and rejects the one whose bytes are not valid UTF-8.
TEST(ProofReader, ReadStringChecksUtf8) {
    Bytes body;
    put_bytes(body, os::as_bytes("h\xc3\xa9"));
    put_bytes(body, Bytes{0xff});
    ProofReader r(body);
    EXPECT_EQ(r.read_string(), "h\xc3\xa9");
    EXPECT_FALSE(r.read_string().has_value());
}

}  // namespace
}  // namespace qel::daemon
