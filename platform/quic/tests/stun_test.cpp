// STUN messages and ChannelData: published sample messages, round trips of every attribute the TURN
// client uses, and hostile datagrams.
#include "stun.hpp"

#include <gtest/gtest.h>

#include "qel/crypto/crypto.hpp"

namespace qel::quic::stun {
namespace {

// Strips spaces and newlines so a sample can be split across literals or spaced inside one, then
// decodes the remaining digits. A malformed literal fails at value() instead of quietly becoming
// empty bytes.
Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n') digits.push_back(c);
    }
    return os::decode_hex(digits).value();
}

// RFC 5769 section 2.1: a request with a short-term credential (the key is the password itself).
const Bytes SAMPLE_REQUEST =
    hex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e2074657374"
        "20636c69656e74002400046e0001ff80290008932ff9b151263b36000600096576"
        "746a3a6836765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
        "80280004e57a3bcf");

// RFC 5769 section 2.2: a success response carrying 192.0.2.1:32853.
const Bytes SAMPLE_RESPONSE =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f"
        "7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53"
        "f06be7d780280004c07d4c96");

// The sample carries a short-term credential, so check_integrity takes the raw password bytes as
// its key rather than a long_term_key digest.
TEST(StunTest, PublishedSampleRequestParsesWithItsIntegrityAndFingerprint) {
    auto m = Message::parse(SAMPLE_REQUEST);
    ASSERT_TRUE(m) << to_string(m.error());
    EXPECT_EQ(m->method(), method::BINDING);
    EXPECT_EQ(m->cls(), Class::Request);
    EXPECT_TRUE(m->has_fingerprint());
    EXPECT_EQ(m->text(attr::USERNAME), "evtj:h6vY");
    EXPECT_EQ(m->text(attr::SOFTWARE), "STUN test client");
    EXPECT_TRUE(m->check_integrity(os::as_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
    // Only the case of the last character differs from the accepted password, so any change to the
    // key must make the HMAC comparison fail.
    EXPECT_FALSE(m->check_integrity(os::as_bytes("VOkJxbRl1RmTxUk/WvJxBT")));
    // PRIORITY and ICE-CONTROLLED are not ours: the first is comprehension-required.
    EXPECT_EQ(m->unknown_required({attr::USERNAME}), 0x0024);
    // unknown_required reports the first attribute in the comprehension-required range (types
    // below 0x8000) that is missing from the caller's list. Optional-range types such as SOFTWARE
    // never count. Neither do the integrity or fingerprint, which attributes() leaves out, as the
    // LIFETIME-only count further down shows. Once 0x0024 is listed, nothing is left to report.
    EXPECT_EQ(m->unknown_required({attr::USERNAME, 0x0024}), std::nullopt);
}

TEST(StunTest, PublishedSampleResponseGivesTheMappedAddress) {
    auto m = Message::parse(SAMPLE_RESPONSE);
    ASSERT_TRUE(m) << to_string(m.error());
    EXPECT_EQ(m->cls(), Class::Success);
    EXPECT_EQ(m->method(), method::BINDING);
    // xor_address undoes the XOR with the magic cookie (and, for IPv6, the transaction id) on port
    // and address before it builds the SocketAddr.
    EXPECT_EQ(m->xor_address(attr::XOR_MAPPED_ADDRESS), SocketAddr::v4({192, 0, 2, 1}, 32853));
    EXPECT_TRUE(m->check_integrity(os::as_bytes("VOkJxbRl1RmTxUk/WvJxBt")));
}

// The mix of attributes under CHANNEL_BIND with Class::Error is deliberate: the parser and the
// typed getters do not tie attributes to a method or class, so one message can exercise every
// encoder and decoder.
TEST(StunTest, EveryAttributeTheClientUsesRoundTrips) {
    const TransactionId tid = random_transaction_id();
    const SocketAddr v4 = SocketAddr::v4({203, 0, 113, 7}, 49152);
    const SocketAddr v6 =
        SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, 3478);
    const Key key = long_term_key("user", "realm", "pass");
    // The long-term key is the MD5 digest of "user:realm:pass", joined with colons exactly as
    // shown.
    EXPECT_EQ(key, crypto::md5(os::as_bytes("user:realm:pass")));
    const Bytes data = {1, 2, 3, 4, 5};  // padded to 8 on the wire
    // finish(true) appends a FINGERPRINT after the MESSAGE-INTEGRITY, so both the fingerprint and
    // the integrity checks run on parse.
    const Bytes msg = Builder(method::CHANNEL_BIND, Class::Error, tid)
                          .add_xor_address(attr::XOR_PEER_ADDRESS, v6)
                          .add_xor_address(attr::XOR_RELAYED_ADDRESS, v4)
                          .add_error_code(438, "Stale Nonce")
                          .add_channel_number(0x4001)
                          .add_u32(attr::LIFETIME, 600)
                          .add_text(attr::NONCE, "abc")
                          .add(attr::DATA, data)
                          .add_integrity(key)
                          .finish(true);
    // Every attribute is padded to a 4-byte boundary; with the 20-byte header, the whole message
    // must therefore be a multiple of 4.
    ASSERT_EQ(msg.size() % 4, 0u);
    auto m = Message::parse(msg);
    ASSERT_TRUE(m) << to_string(m.error());
    EXPECT_EQ(m->method(), method::CHANNEL_BIND);
    EXPECT_EQ(m->cls(), Class::Error);
    EXPECT_EQ(m->transaction(), tid);
    EXPECT_EQ(m->xor_address(attr::XOR_PEER_ADDRESS), v6);
    EXPECT_EQ(m->xor_address(attr::XOR_RELAYED_ADDRESS), v4);
    ASSERT_TRUE(m->error_code());
    EXPECT_EQ(m->error_code()->code, 438);
    EXPECT_EQ(m->error_code()->reason, "Stale Nonce");
    EXPECT_EQ(m->channel_number(), 0x4001);
    EXPECT_EQ(m->u32(attr::LIFETIME), 600u);
    EXPECT_EQ(m->text(attr::NONCE), "abc");
    ASSERT_TRUE(m->find(attr::DATA));
    // find returns a view of the attribute's value without its padding, so the 5 data bytes
    // compare equal even though 8 are on the wire.
    EXPECT_EQ(Bytes(m->find(attr::DATA)->begin(), m->find(attr::DATA)->end()), data);
    EXPECT_TRUE(m->has_fingerprint());
    EXPECT_TRUE(m->check_integrity(key));
    EXPECT_FALSE(m->check_integrity(long_term_key("user", "realm", "other")));
    // An attribute that was never added reads as nullopt rather than as an error.
    EXPECT_EQ(m->find(attr::USERNAME), std::nullopt);

    // Every class and method survives the interleaved type bits.
    for (std::uint16_t meth : {method::BINDING, method::SEND, method::DATA, std::uint16_t{0xFFF}}) {
        for (Class c : {Class::Request, Class::Indication, Class::Success, Class::Error}) {
            // The class bits sit between the method bits in the type field, so the largest 12-bit
            // method, 0xFFF, crossed with all four classes shows that no bit is lost or swapped.
            const Bytes b = Builder(meth, c, tid).finish();
            auto p = Message::parse(b);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->method(), meth);
            EXPECT_EQ(p->cls(), c);
        }
    }
}

// Each single-bit change must make the parse fail or the integrity check fail; a change may never
// yield a message that still verifies.
TEST(StunTest, ABitChangedAnywhereIsCaughtByTheFingerprintOrTheIntegrity) {
    const TransactionId tid = random_transaction_id();
    const Key key = long_term_key("u", "r", "p");
    const Bytes signed_only = Builder(method::ALLOCATE, Class::Success, tid)
                                  .add_u32(attr::LIFETIME, 600)
                                  .add_integrity(key)
                                  .finish();
    const Bytes with_fingerprint = Builder(method::ALLOCATE, Class::Success, tid)
                                       .add_u32(attr::LIFETIME, 600)
                                       .add_integrity(key)
                                       .finish(true);
    // All but the fingerprint's own header: bent, that is an unknown attribute after the integrity.
    const std::size_t fingerprint_header = with_fingerprint.size() - 8;
    // Starts after the type, length and cookie, covering the transaction id, every attribute, the
    // integrity value and the fingerprint value. A flip in the fingerprint value is caught by the
    // CRC, and a flip earlier is caught by the CRC or the HMAC.
    for (std::size_t i = 8; i < with_fingerprint.size(); ++i) {
        if (i >= fingerprint_header && i < fingerprint_header + 4) continue;
        Bytes bent = with_fingerprint;
        bent[i] ^= 0x01;
        auto m = Message::parse(bent);
        EXPECT_FALSE(m && m->check_integrity(key)) << "byte " << i;
    }
    // Without a fingerprint, the integrity alone must catch every flip from the first attribute
    // byte onward, including flips inside the HMAC value itself.
    for (std::size_t i = 20; i < signed_only.size(); ++i) {
        Bytes bent = signed_only;
        bent[i] ^= 0x40;
        auto m = Message::parse(bent);
        EXPECT_FALSE(m && m->check_integrity(key)) << "byte " << i;
    }
}

// Anything after MESSAGE-INTEGRITY other than FINGERPRINT is outside the signed part, so the
// parser drops it instead of exposing it.
TEST(StunTest, OnlyTheFingerprintCountsAfterTheIntegrity) {
    const TransactionId tid = random_transaction_id();
    const Key key = long_term_key("u", "r", "p");
    Bytes msg = Builder(method::REFRESH, Class::Success, tid)
                    .add_u32(attr::LIFETIME, 600)
                    .add_integrity(key)
                    .add_u32(attr::LIFETIME, 1)  // added by someone on the way: not covered, not read
                    .finish(true);
    auto m = Message::parse(msg);
    ASSERT_TRUE(m);
    // The value reads as 600, not 1: the LIFETIME placed after the integrity is not visible to
    // u32.
    EXPECT_EQ(m->u32(attr::LIFETIME), 600u);
    // attributes() lists only what precedes the integrity and leaves out the integrity and
    // fingerprint themselves, which leaves the single signed LIFETIME.
    EXPECT_EQ(m->attributes().size(), 1u);
    EXPECT_TRUE(m->has_fingerprint());
    // The HMAC covers only the bytes before the integrity attribute, so the unsigned trailing
    // attribute does not upset the check.
    EXPECT_TRUE(m->check_integrity(key));
}

TEST(StunTest, HostileDatagramsAreRefusedWithoutReadingPastTheEnd) {
    const TransactionId tid{};
    // A minimal valid message: one 8-byte LIFETIME plus an 8-byte fingerprint, which gives a body
    // length of 16 that fits in byte 3 alone.
    const Bytes good = Builder(method::BINDING, Class::Request, tid).add_u32(attr::LIFETIME, 1).finish(true);
    // Overwrites bytes of a copy of good starting at offset at, leaving its length and fingerprint
    // untouched.
    auto with = [&](std::size_t at, std::initializer_list<std::uint8_t> bytes) {
        Bytes b = good;
        std::size_t i = at;
        for (auto v : bytes) b[i++] = v;
        return b;
    };
    // Appends raw attribute bytes to a bare header and rewrites only the low length byte. Callers
    // therefore keep the added block under 256 bytes, and no fingerprint hides the structural
    // faults.
    auto header_then = [&](std::initializer_list<std::uint8_t> attrs) {
        Bytes b = Builder(method::BINDING, Class::Request, tid).finish();
        b.insert(b.end(), attrs);
        b[3] = static_cast<std::uint8_t>(b.size() - HEADER_LEN);
        return b;
    };
    Bytes many = Builder(method::BINDING, Class::Request, tid).finish();
    // One empty optional-range attribute more than MAX_ATTRIBUTES; the body can exceed 255 bytes,
    // so both length bytes are set.
    for (std::size_t i = 0; i <= MAX_ATTRIBUTES; ++i) many.insert(many.end(), {0x80, 0x22, 0, 0});
    many[2] = static_cast<std::uint8_t>((many.size() - HEADER_LEN) >> 8);
    many[3] = static_cast<std::uint8_t>(many.size() - HEADER_LEN);
    Bytes after_fingerprint = good;
    after_fingerprint.insert(after_fingerprint.end(), {0x80, 0x22, 0, 0});
    // Adds 4 to the length for the empty attribute placed after the fingerprint; 16 + 4 still fits
    // in one byte.
    after_fingerprint[3] += 4;

    struct Case {
        const char* what;
        Bytes bytes;
        ParseError error;
    };
    // A datagram whose first two bits are not 00 (0x40 for ChannelData, 0xC0 for a QUIC long
    // header) or that lacks the cookie is NotStun rather than malformed, so a demultiplexer can
    // hand it elsewhere. Length cases: 16 - 2 = 14 is not a multiple of 4, 12 stops short of the
    // 16 bytes present, and 20 runs past them. "half an attribute header" leaves a 6-byte body,
    // hence BadLength. An integrity must be 20 bytes and a fingerprint 4.
    const Case cases[] = {
        {"empty", {}, ParseError::NotStun},
        {"a short header", Bytes(good.begin(), good.begin() + 19), ParseError::NotStun},
        {"ChannelData", with(0, {0x40}), ParseError::NotStun},
        {"a QUIC long header", with(0, {0xC0}), ParseError::NotStun},
        {"no magic cookie", with(4, {0x21, 0x12, 0xA4, 0x43}), ParseError::NotStun},
        {"length not a multiple of 4", with(3, {static_cast<std::uint8_t>(good[3] - 2)}),
         ParseError::BadLength},
        {"length short of the datagram", with(3, {static_cast<std::uint8_t>(good[3] - 4)}),
         ParseError::BadLength},
        {"length past the datagram", with(3, {static_cast<std::uint8_t>(good[3] + 4)}),
         ParseError::BadLength},
        {"attribute length past the end", header_then({0x00, 0x0D, 0x00, 0x08, 0, 0, 0, 0}),
         ParseError::BadAttribute},
        {"value past the end", header_then({0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}),
         ParseError::BadAttribute},
        {"padding missing", header_then({0x00, 0x06, 0x00, 0x01, 'a', 0x00, 0x06, 0x00, 0x03, 'b', 'c', 'd'}),
         ParseError::BadAttribute},
        {"half an attribute header", header_then({0x00, 0x06, 0x00, 0x00, 0x00, 0x06}),
         ParseError::BadLength},
        {"integrity of the wrong size", header_then({0x00, 0x08, 0x00, 0x04, 0, 0, 0, 0}),
         ParseError::BadAttribute},
        {"fingerprint of the wrong size", header_then({0x80, 0x28, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}),
         ParseError::BadAttribute},
        {"fingerprint that does not match",
         with(good.size() - 1, {static_cast<std::uint8_t>(good.back() ^ 1)}), ParseError::BadFingerprint},
        {"attribute after the fingerprint", after_fingerprint, ParseError::BadFingerprint},
        {"too many attributes", many, ParseError::TooManyAttributes},
    };
    // Each case must fail with exactly its listed error, not just with some error.
    for (const auto& c : cases) {
        auto m = Message::parse(c.bytes);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what << ": " << to_string(m.error());
    }
    // The unaltered source still parses, so each refusal above comes from its alteration.
    EXPECT_TRUE(Message::parse(good));
}

// These values are well formed at the message level, so parsing succeeds, and only the typed
// getter for the bad attribute yields nothing.
TEST(StunTest, MalformedTypedAttributesReadAsAbsent) {
    const TransactionId tid{};
    auto one = [&](std::uint16_t type, Bytes value) {
        // add writes the value bytes unchecked, which lets a test place any malformed value.
        return Builder(method::ALLOCATE, Class::Error, tid).add(type, value).finish();
    };
    struct Case {
        const char* what;
        Bytes msg;
    };
    // Error codes are read as a class byte of 3 to 6 and a number byte of 0 to 99, so class 2,
    // class 7 and number 100 are refused, as is a value shorter than 4 bytes. An XOR address needs
    // a known family and the length that family implies.
    const Case cases[] = {
        {"XOR address too short", one(attr::XOR_RELAYED_ADDRESS, {0, 1, 0, 0, 1, 2, 3})},
        {"XOR address of an unknown family", one(attr::XOR_RELAYED_ADDRESS, {0, 3, 0, 0, 1, 2, 3, 4})},
        {"IPv4 family with IPv6 length", one(attr::XOR_RELAYED_ADDRESS, Bytes(20, 0x01))},
        {"error class 2", one(attr::ERROR_CODE, {0, 0, 2, 0})},
        {"error class 7", one(attr::ERROR_CODE, {0, 0, 7, 0})},
        {"error number 100", one(attr::ERROR_CODE, {0, 0, 4, 100})},
        {"error too short", one(attr::ERROR_CODE, {0, 0, 4})},
    };
    for (const auto& c : cases) {
        auto m = Message::parse(c.msg);
        ASSERT_TRUE(m) << c.what;
        EXPECT_EQ(m->xor_address(attr::XOR_RELAYED_ADDRESS), std::nullopt) << c.what;
        // Each message holds a single attribute, so for every case one of these two checks is
        // trivially absent and the other tests the malformed value.
        EXPECT_FALSE(m->error_code()) << c.what;
    }
    // A 3-byte value is too short for a 32-bit field, so u32 gives nullopt rather than reading a
    // partial number.
    auto lifetime = Message::parse(one(attr::LIFETIME, {0, 0, 1}));
    ASSERT_TRUE(lifetime);
    EXPECT_EQ(lifetime->u32(attr::LIFETIME), std::nullopt);
    // The channel number attribute needs 4 bytes (the number plus two reserved bytes), so 2 are
    // refused.
    auto channel = Message::parse(one(attr::CHANNEL_NUMBER, {0x40, 0x00}));
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->channel_number(), std::nullopt);
}

TEST(StunTest, ChannelDataFramesAndRefusals) {
    const Bytes payload = {0xC3, 1, 2, 3, 4};
    const Bytes framed = channel_data(0x4ABC, payload);
    // channel_data writes a 4-byte header of channel and payload length, then the payload, without
    // padding the output.
    EXPECT_EQ(framed, (Bytes{0x4A, 0xBC, 0x00, 0x05, 0xC3, 1, 2, 3, 4}));
    auto cd = parse_channel_data(framed);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->channel, 0x4ABC);
    EXPECT_EQ(Bytes(cd->data.begin(), cd->data.end()), payload);

    // Up to three trailing zero bytes are taken as padding and left out of data; a fourth makes
    // the datagram longer than any padding explains, so it is refused.
    Bytes padded = framed;
    padded.insert(padded.end(), {0, 0, 0});
    ASSERT_TRUE(parse_channel_data(padded));
    EXPECT_EQ(parse_channel_data(padded)->data.size(), payload.size());
    padded.push_back(0);
    EXPECT_FALSE(parse_channel_data(padded)) << "four bytes after the data are no padding";

    // Channel numbers 0x4000 through 0x4FFF are accepted, an empty payload included; the
    // neighbours 0x3FFF and 0x5000 are not.
    EXPECT_TRUE(parse_channel_data(channel_data(0x4000, {})));
    EXPECT_TRUE(parse_channel_data(channel_data(0x4FFF, payload)));
    EXPECT_FALSE(parse_channel_data(channel_data(0x3FFF, payload)));
    EXPECT_FALSE(parse_channel_data(channel_data(0x5000, payload)));
    // A declared length of 6 with only 5 data bytes present must be refused rather than read past
    // the end.
    EXPECT_FALSE(parse_channel_data(Bytes{0x40, 0x00, 0x00, 0x06, 1, 2, 3, 4, 5}));
    // Three bytes cannot hold the 4-byte header.
    EXPECT_FALSE(parse_channel_data(Bytes{0x40, 0x00, 0x00}));
}

TEST(StunTest, Crc32KnownValue) {
    // The standard CRC-32 check value for the nine ASCII digits, with an empty input giving zero,
    // pins the polynomial, reflection and final XOR that the fingerprint relies on.
    EXPECT_EQ(crc32(os::as_bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace qel::quic::stun
