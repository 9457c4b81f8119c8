// The DNS message codec: round trips, the wire form, and what hostile packets get.
#include "qel/quic/dns.hpp"

#include <gtest/gtest.h>

namespace qel::quic::dns {
namespace {

using K = DnsError::Kind;

// Builds the 12-byte header: id 0, the flags, then the question, answer, authority and additional
// counts of 16 bits each; the default flags 0x8400 set the response and authoritative bits, and
// the queries here pass 0.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
             std::uint16_t flags = 0x8400) {
    Bytes b;
    os::ByteWriter(b).u16(0).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
    return b;
}

Bytes cat(Bytes a, std::initializer_list<std::uint8_t> more) {
    a.insert(a.end(), more);
    return a;
}

// A record of class IN, with the cache-flush bit off and a TTL of 120 unless given.
Record rec(std::string_view name, RData data, std::uint32_t ttl = 120, bool flush = false) {
    return Record{Name::parse(name), CLASS_IN, flush, ttl, std::move(data)};
}

// One of each record kind the codec knows, including a TXT with an empty string, opaque data of
// type 47 and a TTL of 0; the last name differs from the one before only in case.
Message sample() {
    Message m;
    m.id = 0x1234;
    m.flags = Message::FLAG_RESPONSE | Message::FLAG_AUTHORITATIVE;
    m.questions.push_back(Question{Name::parse("_qel._udp.local"), 12, CLASS_IN, true});
    m.answers.push_back(rec("_qel._udp.local", PtrData{Name::parse("abc._qel._udp.local")}, 4500));
    m.answers.push_back(
        rec("abc._qel._udp.local", SrvData{0, 0, 4433, Name::parse("abc-4433.local")}, 120, true));
    m.answers.push_back(rec("abc._qel._udp.local", TxtData{{"id=00ff", ""}}, 4500));
    m.authority.push_back(rec("abc-4433.local", OpaqueData{47, {1, 2, 3}}));
    m.additional.push_back(rec("abc-4433.local", AData{{10, 0, 0, 1}}));
    m.additional.push_back(rec("ABC-4433.local", AaaaData{{0xfe, 0x80, 15, 1}}, 0));
    return m;
}

TEST(DnsTest, RoundTripsEveryRecordKindWithAndWithoutCompression) {
    Message m = sample();
    auto packed = encode(m);
    auto plain = encode(m, false);
    ASSERT_TRUE(packed && plain);
    // Compression must save bytes, since repeated name suffixes become two-byte pointers.
    EXPECT_LT(packed->size(), plain->size());
    for (const Bytes& wire : {*packed, *plain}) {
        auto back = decode(wire);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
    // Compression is by exact bytes, so a name differing in case keeps its own labels.
    EXPECT_EQ(decode(*packed)->additional[1].name.labels[0], "ABC-4433");
}

// The header takes 12 bytes, so the first name starts at offset 12 and 0xc0 12 points to it; class
// 0x8001 carries the unicast-response bit in the question and the cache-flush bit in the answer,
// over class 1; the answer is type 1 with a TTL of 10 and four bytes of address.
TEST(DnsTest, DecodesAHandWrittenQueryWithAPointerAndTheTopBitsOfTheClass) {
    // Two questions: "_qel._udp.local" PTR with the unicast-response bit, then "x" + pointer to it.
    Bytes wire = cat(header(2, 1, 0, 0, 0),
                     {4,    '_', 'q',  'e',  'l',  4,  '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l',
                      0,    0,   12,   0x80, 1,                 //
                      1,    'x', 0xc0, 12,   0,    33, 0,   1,  //
                      0xc0, 12,  0,    1,    0x80, 1,  0,   0,   0,   10,  0, 4,   192, 168, 1,   2});
    auto m = decode(wire);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE(m->is_response());
    ASSERT_EQ(m->questions.size(), 2u);
    EXPECT_EQ(m->questions[0], (Question{Name::parse("_qel._udp.local"), 12, 1, true}));
    EXPECT_EQ(m->questions[1], (Question{Name::parse("x._qel._udp.local"), 33, 1, false}));
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0], rec("_qel._udp.local", AData{{192, 168, 1, 2}}, 10, true));
}

TEST(DnsTest, EveryTruncationOfAValidMessageIsRefused) {
    auto wire = encode(sample());
    ASSERT_TRUE(wire);
    // Every prefix is tried, the empty one included: one that cuts the header is Truncated, while
    // one that keeps it may be refused first because its counts cannot fit in the bytes left.
    for (std::size_t n = 0; n < wire->size(); ++n) {
        auto m = decode(ByteView(wire->data(), n));
        ASSERT_FALSE(m) << "prefix of " << n << " bytes decoded";
        EXPECT_TRUE(m.error().kind == K::Truncated || m.error().kind == K::CountTooLarge)
            << m.error().message;
    }
}

TEST(DnsTest, OversizedMessagesAreRefusedBothWays) {
    Bytes big = header(0, 0);
    // decode refuses on size alone, though only the header in these bytes means anything.
    big.resize(MAX_MESSAGE + 1);
    EXPECT_EQ(decode(big).error().kind, K::Oversized);

    Message m;
    // 300 TXT records of 40 bytes each take encode over the limit.
    for (int i = 0; i < 300; ++i) m.answers.push_back(rec("a.local", TxtData{{std::string(40, 'x')}}));
    EXPECT_EQ(encode(m).error().kind, K::Oversized);
}

TEST(DnsTest, CompressionPointersMustPointBack) {
    struct Case {
        const char* what;
        Bytes wire;
    };
    const Bytes q = header(1, 0, 0, 0, 0);
    // Offsets count from the start of the message: the question is at 12, so 0xc0 18 in the
    // forward case points to the name after it, and 0xff 0xff names offset 16383; the second case
    // points backward, but into the name being read, which would repeat it without end.
    const std::vector<Case> cases = {
        {"a pointer to itself", cat(q, {0xc0, 12, 0, 1, 0, 1})},
        {"a label, then a pointer to that label", cat(q, {1, 'a', 0xc0, 12, 0, 1, 0, 1})},
        {"two pointers to each other",
         cat(header(2, 0, 0, 0, 0), {0xc0, 18, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1})},
        {"a pointer forward", cat(q, {0xc0, 18, 0, 1, 0, 1, 1, 'a', 0})},
        {"a pointer past the message", cat(q, {0xff, 0xff, 0, 1, 0, 1})},
    };
    for (const auto& c : cases) {
        auto m = decode(c.wire);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().kind, K::BadPointer) << c.what << ": " << m.error().message;
    }
}

TEST(DnsTest, HostilePacketsAreRefusedWithTheirCause) {
    struct Case {
        const char* what;
        Bytes wire;
        K kind;
    };
    const Bytes q1 = header(1, 0, 0, 0, 0);
    const Bytes a1 = header(0, 1);
    // An answer for "a" of `type` whose data is `data` (its length from `len`).
    auto answer = [&](std::uint16_t type, std::uint16_t len, Bytes data) {
        Bytes b = cat(a1, {1, 'a', 0});
        os::ByteWriter(b).u16(type).u16(1).u32(60).u16(len).raw(data);
        return b;
    };
    Bytes long_name = q1;  // 128 labels of one byte: 257 bytes
    // Each one-byte label takes two bytes: 128 × 2 plus the closing zero gives the 257.
    for (int i = 0; i < 128; ++i) long_name.insert(long_name.end(), {1, 'x'});
    long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
    // A name of 4 labels of 63 bytes only by pointers: each question adds a label in front of the last.
    Bytes chained = header(4, 0, 0, 0, 0);
    std::size_t prev = 0;
    for (int i = 0; i < 4; ++i) {
        // The start of this question's name, so that the next question can point at it.
        std::size_t here = chained.size();
        chained.push_back(63);
        chained.insert(chained.end(), 63, 'y');
        if (i == 0) {
            chained.push_back(0);
        } else {
            // A pointer is 0xc0 plus a 14-bit offset split over two bytes; each label takes 64
            // bytes, so the fourth question's name comes to 4 × 64 + 1 = 257 bytes, though none of
            // them is written out whole.
            chained.insert(chained.end(),
                           {static_cast<std::uint8_t>(0xc0 | (prev >> 8)), static_cast<std::uint8_t>(prev)});
        }
        chained.insert(chained.end(), {0, 1, 0, 1});
        prev = here;
    }
    // 0x41 and 0x80 have the top bits 01 and 10, label types the decoder refuses; SRV needs six
    // fixed bytes and a name of at least one; a TXT string running past its record is BadData, not
    // Truncated; and empty TXT data holds no string at all.
    const std::vector<Case> cases = {
        {"a shorter header", Bytes(11, 0), K::Truncated},
        {"65535 questions in 17 bytes", cat(header(0xffff, 0, 0, 0, 0), {0, 0, 1, 0, 1}), K::CountTooLarge},
        {"65535 records in each section", cat(header(0, 0xffff, 0xffff, 0xffff), {0}), K::CountTooLarge},
        {"the extended label type", cat(q1, {0x41, 'a', 0, 0, 1, 0, 1}), K::BadLabel},
        {"the reserved label type", cat(q1, {0x80, 'a', 0, 0, 1, 0, 1}), K::BadLabel},
        {"a label past the end", cat(q1, {40, 'a', 'b', 0, 0, 1, 0, 1}), K::Truncated},
        {"a name of 257 bytes", long_name, K::NameTooLong},
        {"a name over 255 bytes made by pointers", chained, K::NameTooLong},
        {"record data past the message", answer(1, 200, {1, 2, 3, 4}), K::Truncated},
        {"A data of 5 bytes", answer(1, 5, {1, 2, 3, 4, 5}), K::BadData},
        {"AAAA data of 4 bytes", answer(28, 4, {1, 2, 3, 4}), K::BadData},
        {"a PTR name past its data", answer(12, 2, {1, 'b', 0}), K::Truncated},
        {"PTR data past its name", answer(12, 3, {0, 0, 0}), K::BadData},
        {"SRV data of 6 bytes", answer(33, 6, {0, 0, 0, 0, 0, 1}), K::BadData},
        {"a TXT string past its data", answer(16, 2, {5, 'a'}), K::BadData},
        {"empty TXT data", answer(16, 0, {}), K::BadData},
        {"bytes after the last record", cat(answer(1, 4, {1, 2, 3, 4}), {0}), K::TrailingData},
    };
    for (const auto& c : cases) {
        auto m = decode(c.wire);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error().kind, c.kind) << c.what << ": " << m.error().message;
        // Every refusal carries a message as well as its kind.
        EXPECT_FALSE(m.error().message.empty());
    }
}

TEST(DnsTest, EncodeRefusesWhatTheWireCannotHold) {
    struct Case {
        const char* what;
        Record r;
        K kind;
    };
    Name long_name;
    // 5 labels of 50 bytes, each with its length byte, plus the closing zero: 5 × 51 + 1 = 256.
    for (int i = 0; i < 5; ++i) long_name.labels.push_back(std::string(50, 'z'));
    // A TXT string over 255 bytes cannot fit its one-byte length, and opaque data may not carry
    // type 1, which AData encodes.
    const std::vector<Case> cases = {
        {"a label of 64 bytes", rec(std::string(64, 'l') + ".local", AData{}), K::BadLabel},
        {"an empty label", Record{Name{{"a", "", "local"}}, 1, false, 1, AData{}}, K::BadLabel},
        {"a name of 256 bytes", Record{long_name, 1, false, 1, AData{}}, K::NameTooLong},
        {"TXT without a string", rec("a.local", TxtData{}), K::BadData},
        {"a TXT string of 256 bytes", rec("a.local", TxtData{{std::string(256, 't')}}), K::BadData},
        {"opaque data of type A", rec("a.local", OpaqueData{1, {1, 2, 3, 4}}), K::BadData},
    };
    for (const auto& c : cases) {
        Message m;
        m.answers.push_back(c.r);
        auto wire = encode(m);
        ASSERT_FALSE(wire) << c.what;
        EXPECT_EQ(wire.error().kind, c.kind) << c.what;
    }
}

TEST(DnsTest, NamesCompareWithoutCaseAndPrintWithEscapes) {
    // same_name ignores case, while == on names compares the labels exactly.
    EXPECT_TRUE(same_name(Name::parse("Host-1.LOCAL"), Name::parse("host-1.local")));
    EXPECT_FALSE(same_name(Name::parse("host-1.local"), Name::parse("host-2.local")));
    EXPECT_FALSE(same_name(Name::parse("a.b"), Name::parse("a.b.c")));
    EXPECT_FALSE(Name::parse("Host.local") == Name::parse("host.local"));
    EXPECT_EQ(to_string(Name{{"a.b", std::string("c\\\x01", 3), "local"}}), "a\\.b.c\\\\\\001.local");
    EXPECT_EQ(to_string(Name{}), ".");
}

}  // namespace
}  // namespace qel::quic::dns
