/*
 * Checks the byte encoding helpers. ByteWriter appends big-endian integers, 32-bit counts, raw
 * bytes and fields with a 4-byte big-endian length prefix to any byte vector. ByteReader reads
 * these back in the same order. When a read does not fit, or a field exceeds its limit, it fails
 * with Truncated or TooLong and leaves its position where it was. The last test covers hex
 * decoding, which accepts only even-length runs of hex digits in either case, and its round trip
 * with hex_lower.
 */
#include "qel/os/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace qel::os;

namespace {

using Error = ByteReader::Error;

// A byte vector that is not `Bytes`, as a wiping buffer would be.
template <class T>
struct OtherAllocator : std::allocator<T> {
    // The rebind member keeps vector's allocator rebinding on OtherAllocator, so OtherBytes is a
    // type distinct from Bytes.
    template <class U>
    struct rebind {
        using other = OtherAllocator<U>;
    };
};
using OtherBytes = std::vector<std::uint8_t, OtherAllocator<std::uint8_t>>;

TEST(ByteWriter, WritesEachItemBigEndianAfterWhatIsThere) {
    // The 0xee already present must stay first, which shows that the writer appends.
    Bytes out{0xee};
    ByteWriter(out)
        .u8(0x01)
        .u32(0x02030405)
        .u64(0x060708090a0b0c0d)
        .count(3)
        .raw(Bytes{0xaa, 0xbb})
        .raw("hi")
        .field(Bytes{0xcc})
        .field("")
        .field("xyz");
    // After 0xee come one byte, four for the u32, eight for the u64, the count as 0 0 0 3, the raw
    // bytes with no prefix, then each field's length before its bytes; the empty field is only 0 0
    // 0 0.
    const Bytes expected{0xee, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
                         0x0d, 0,    0,    0,    3,    0xaa, 0xbb, 'h',  'i',  0,    0,    0,    1,
                         0xcc, 0,    0,    0,    0,    0,    0,    0,    3,    'x',  'y',  'z'};
    EXPECT_EQ(out, expected);

    OtherBytes other;
    ByteWriter(other).u8(7).field("ab");
    // The writer accepts a vector with another allocator; its bytes are copied into Bytes for the
    // comparison.
    EXPECT_EQ(Bytes(other.begin(), other.end()), (Bytes{7, 0, 0, 0, 2, 'a', 'b'}));
}

TEST(ByteWriter, LengthsAndCountsAreTheirLow32Bits) {
    EXPECT_EQ(length_prefix(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(length_prefix(0xffffffff), (std::array<std::uint8_t, 4>{0xff, 0xff, 0xff, 0xff}));
    // Only the low 32 bits are kept: 0x100000005 becomes 0 0 0 5, and the lost high bit raises no
    // error.
    EXPECT_EQ(length_prefix(0x100000005), (std::array<std::uint8_t, 4>{0, 0, 0, 5}));
    Bytes out;
    // count truncates the same way: 0x1'0000'0102 writes 0 0 1 2.
    ByteWriter(out).count(0x1'0000'0102);
    EXPECT_EQ(out, (Bytes{0, 0, 1, 2}));
    EXPECT_EQ(get_u64_be(be64(0x0102030405060708)), 0x0102030405060708u);
    EXPECT_EQ(get_u32_be(be32(0xfffefdfc)), 0xfffefdfcu);
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
    Bytes body;
    ByteWriter(body)
        .u8(9)
        .u32(0xdeadbeef)
        .u64(std::numeric_limits<std::uint64_t>::max())
        .field("name")
        .field("");
    // Three bytes after the fields, so that remaining and array<3> have something to check.
    body.insert(body.end(), {1, 2, 3});
    ByteReader r(body);
    EXPECT_EQ(r.u8(), 9);
    EXPECT_EQ(r.u32(), 0xdeadbeefu);
    EXPECT_EQ(r.u64(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(as_text(r.field().value()), "name");
    EXPECT_TRUE(r.field().value().empty());
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(r.array<3>(), (std::array<std::uint8_t, 3>{1, 2, 3}));
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.position(), body.size());
    // At the end, an empty item still reads and everything else is truncated.
    ASSERT_TRUE(r.take(0).has_value());
    EXPECT_TRUE(r.array<0>().has_value());
    EXPECT_EQ(r.u8().error(), Error::Truncated);
    EXPECT_EQ(r.field().error(), Error::Truncated);
}

// Each read one byte short of what it needs, at the end of a body that holds 1 byte before it.
TEST(ByteReader, AReadThatDoesNotFitFailsAndMovesNothing) {
    using Read = std::function<Error(ByteReader&)>;
    // Each case names a read and gives the bytes that follow the leading 0x55.
    struct Case {
        const char* what;
        Bytes tail;
        Read read;
    };
    auto err = [](auto result) { return result.error(); };
    // take(SIZE_MAX) checks that a length which would overflow position plus length still counts
    // as truncated; the 2^32-1 field checks that a huge prefix does not read past the body.
    const Case cases[] = {
        {"u8 at the end", {}, [&](ByteReader& r) { return err(r.u8()); }},
        {"u32 from 3 bytes", {1, 2, 3}, [&](ByteReader& r) { return err(r.u32()); }},
        {"u64 from 7 bytes", Bytes(7, 1), [&](ByteReader& r) { return err(r.u64()); }},
        {"array<32> from 31 bytes", Bytes(31, 1), [&](ByteReader& r) { return err(r.array<32>()); }},
        {"take 5 of 4", Bytes(4, 1), [&](ByteReader& r) { return err(r.take(5)); }},
        {"take SIZE_MAX", Bytes(4, 1), [&](ByteReader& r) { return err(r.take(SIZE_MAX)); }},
        {"field length from 3 bytes", {0, 0, 0}, [&](ByteReader& r) { return err(r.field()); }},
        {"field of 2 with 1 byte", {0, 0, 0, 2, 'a'}, [&](ByteReader& r) { return err(r.field()); }},
        {"field of 2^32-1 in a short body",
         {0xff, 0xff, 0xff, 0xff, 'a'},
         [&](ByteReader& r) { return err(r.field()); }},
    };
    for (const Case& c : cases) {
        Bytes body{0x55};
        body.insert(body.end(), c.tail.begin(), c.tail.end());
        ByteReader r(body);
        // The 0x55 is read first so that position 1 afterwards shows the failed read moved
        // nothing, not even past a field's length prefix.
        ASSERT_EQ(r.u8(), 0x55);
        EXPECT_EQ(c.read(r), Error::Truncated) << c.what;
        EXPECT_EQ(r.position(), 1u) << c.what;
        EXPECT_EQ(r.remaining(), c.tail.size()) << c.what;
    }
}

TEST(ByteReader, FieldLengthsAtTheLimits) {
    // Builds a big-endian length prefix of len followed by `present` filler bytes, so the prefix
    // may claim more than is there.
    auto field_of = [](std::uint32_t len, std::size_t present) {
        const auto prefix = be32(len);
        Bytes b(prefix.begin(), prefix.end());
        b.resize(4 + present, 'x');
        return b;
    };
    struct Case {
        const char* what;
        Bytes body;
        std::size_t max_len;
        // A value is the expected field length; an error is the expected failure.
        std::expected<std::size_t, Error> result;  // the field's length
    };
    // max_len is inclusive: 8 passes at a limit of 8 and 9 fails. TooLong is decided from the
    // prefix before the bytes are counted, so a 9-byte claim with nothing after it is TooLong, not
    // Truncated.
    const Case cases[] = {
        {"empty field", field_of(0, 0), 0, 0},
        {"length at the limit", field_of(8, 8), 8, 8},
        {"length one above the limit", field_of(9, 9), 8, std::unexpected(Error::TooLong)},
        {"above the limit beats truncated", field_of(9, 0), 8, std::unexpected(Error::TooLong)},
        {"exactly the bytes left", field_of(5, 5), SIZE_MAX, 5},
        {"one more than the bytes left", field_of(6, 5), SIZE_MAX, std::unexpected(Error::Truncated)},
        {"65536 at a limit of 65536", field_of(65536, 65536), 65536, 65536},
        {"65537 at a limit of 65536", field_of(65537, 65537), 65536, std::unexpected(Error::TooLong)},
    };
    for (const Case& c : cases) {
        ByteReader r(c.body);
        auto field = r.field(c.max_len);
        ASSERT_EQ(field.has_value(), c.result.has_value()) << c.what;
        if (field) {
            EXPECT_EQ(field->size(), *c.result) << c.what;
            // The reader has moved past both the prefix and the field.
            EXPECT_EQ(r.remaining(), c.body.size() - 4 - *c.result) << c.what;
        } else {
            EXPECT_EQ(field.error(), c.result.error()) << c.what;
            // A failing field leaves even its prefix unread.
            EXPECT_EQ(r.position(), 0u) << c.what;
        }
    }
}

TEST(Hex, DecodesEitherCaseAndRefusesEverythingElse) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    // Odd length, a non-hex digit, a sign, a leading space, an embedded NUL and non-ASCII bytes
    // are all refused; empty text decodes to no bytes.
    const Case cases[] = {
        {"", Bytes{}},
        {"00ff0a", Bytes{0x00, 0xff, 0x0a}},
        {"DEADbeef", Bytes{0xde, 0xad, 0xbe, 0xef}},
        {"0", std::nullopt},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"+f", std::nullopt},
        {" 0", std::nullopt},
        {std::string("0\0", 2), std::nullopt},
        {"\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;

    // Every byte value from 0 to 255 must survive hex_lower followed by decode_hex.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(decode_hex(hex_lower(all)), all);
    EXPECT_EQ(hex_lower(Bytes{0x00, 0xff, 0x0a}), "00ff0a");
}

}  // namespace
