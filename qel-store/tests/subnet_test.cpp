/*
 * Tests the subnet store: an added record saved as exact text, optional and unknown keys, the
 * positional array forms, damaged files that load as the empty store, name checks on add and find,
 * error texts, seed hex and Unix-second strings. Fixture tests read and write `subnet.json` under
 * `identity()` in the temporary home the fixture gives, and `load` and `save` use that path. The
 * record field order used by `SubnetRecord{...}` is name, seed hex, epoch, previous seed, user,
 * created, hide flag.
 */
#include "qel/store/subnet.hpp"

#include <gtest/gtest.h>

#include "qel/testing/home.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::test::read_text;
using qel::test::write_text;

namespace {

// Byte i is i*13+10 cut to eight bits: 0 gives 0x0a, 1 gives 0x17, 19 gives 257, which wraps to
// 0x01. This matches the first, second and last pairs of the 40-digit hex below.
Seed counting_seed() {
    Seed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 13 + 10);
    return s;
}

class SubnetStoreTest : public qel::test::TempHomeTest {};

// `created` is filled in by `add`, so the expected text splices it in rather than fixing a time.
TEST_F(SubnetStoreTest, AddThenSaveWritesTheExactFile) {
    SubnetStore store;
    const auto added = store.add("duetlink", counting_seed(), 1);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->seed_hex, "0a1724313e4b5865727f8c99a6b3c0cddae7f401");
    EXPECT_EQ(added->epoch, 1u);
    // A fresh record has no previous seed and no user, and its hide flag is off.
    EXPECT_FALSE(added->prev_seed_hex || added->user || added->hide_new_endpoints);
    EXPECT_EQ(store.subnets.size(), 1u);
    ASSERT_TRUE(store.save());
    // Unset optional fields are left out of the file, but `hide_new_endpoints` is written even
    // when false.
    const std::string expected =
        "{\n"
        "  \"subnets\": [\n"
        "    {\n"
        "      \"name\": \"duetlink\",\n"
        "      \"seed_hex\": \"0a1724313e4b5865727f8c99a6b3c0cddae7f401\",\n"
        "      \"epoch\": 1,\n"
        "      \"created\": \"" +
        added->created +
        "\",\n"
        "      \"hide_new_endpoints\": false\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(read_text(identity() / "subnet.json"), expected);
    // No `.tmp` file may be left beside the store after a save.
    EXPECT_FALSE(fs::exists(identity() / "subnet.json.tmp"));
    EXPECT_EQ(SubnetStore::load().subnets, store.subnets);
}

TEST_F(SubnetStoreTest, EmptyStoreWritesAnEmptyList) {
    // `save_to` creates the missing `a/b` directories itself.
    ASSERT_TRUE(SubnetStore{}.save_to(home() / "a" / "b" / "s.json"));
    EXPECT_EQ(read_text(home() / "a" / "b" / "s.json"), "{\n  \"subnets\": []\n}");
}

TEST_F(SubnetStoreTest, OptionalFieldsAndUnknownKeys) {
    // The keys `extra` and `future` are unknown, and the save below drops them. A null
    // `prev_seed_hex` counts as absent, and `epoch` may reach the largest 64-bit value.
    write_text(identity() / "subnet.json", R"({"extra": {"deep": [1]}, "subnets": [
        {"name": "a", "seed_hex": "zz", "epoch": 18446744073709551615, "prev_seed_hex": null,
         "user": "u\u00e9", "created": "12", "future": true},
        {"name": "b", "seed_hex": "", "epoch": 0, "prev_seed_hex": "p", "created": "", "hide_new_endpoints": true}
    ]})");
    const SubnetStore store = SubnetStore::load();
    ASSERT_EQ(store.subnets.size(), 2u);
    const SubnetRecord& a = store.subnets[0];
    EXPECT_EQ(a.epoch, UINT64_MAX);
    EXPECT_FALSE(a.prev_seed_hex);
    EXPECT_EQ(a.user, "u\xc3\xa9");
    EXPECT_FALSE(a.hide_new_endpoints);
    // `seed()` fails on seed hex "zz", yet the record still loads and saves with it as it stands.
    EXPECT_FALSE(a.seed());
    EXPECT_EQ(store.subnets[1].prev_seed_hex, "p");
    EXPECT_TRUE(store.subnets[1].hide_new_endpoints);
    ASSERT_TRUE(store.save());
    EXPECT_EQ(
        read_text(identity() / "subnet.json"),
        "{\n  \"subnets\": [\n"
        "    {\n      \"name\": \"a\",\n      \"seed_hex\": \"zz\",\n      \"epoch\": 18446744073709551615,\n"
        "      \"user\": \"u\xc3\xa9\",\n      \"created\": \"12\",\n      \"hide_new_endpoints\": false\n   "
        " },\n"
        "    {\n      \"name\": \"b\",\n      \"seed_hex\": \"\",\n      \"epoch\": 0,\n"
        "      \"prev_seed_hex\": \"p\",\n      \"created\": \"\",\n      \"hide_new_endpoints\": true\n    "
        "}\n"
        "  ]\n}");
}

TEST_F(SubnetStoreTest, ArrayForms) {
    // An outer array wrapping an array of positional records also loads. Each record has six or
    // seven items, the seventh being the hide flag. `[]` and `[[]]` give none, and the `subnets`
    // list may mix positional and keyed records.
    const std::pair<const char*, std::size_t> cases[] = {
        {R"([])", 0},
        {R"([[]])", 0},
        {R"([[["n", "s", 3, null, null, "9"]]])", 1},
        {R"([[["n", "s", 3, "p", "u", "9", true]]])", 1},
        {R"({"subnets": [["n", "s", 3, null, null, "9"], {"name": "m", "seed_hex": "", "epoch": 1, "created": ""}]})",
         2},
    };
    for (const auto& [text, count] : cases) {
        write_text(identity() / "subnet.json", text);
        EXPECT_EQ(SubnetStore::load().subnets.size(), count) << text;
    }
    write_text(identity() / "subnet.json", R"([[["n", "s", 3, "p", "u", "9", true]]])");
    const SubnetRecord r = SubnetStore::load().subnets.at(0);
    EXPECT_EQ(r, (SubnetRecord{"n", "s", 3, "p", "u", "9", true}));
}

TEST_F(SubnetStoreTest, DamagedFilesGiveTheEmptyStore) {
    const std::string good = R"({"name": "a", "seed_hex": "s", "epoch": 1, "created": "1"})";
    // Any one bad record or stray byte empties the whole store rather than skipping the record.
    // For example, a good record followed by one lacking `created` gives 0. The epoch
    // 18446744073709551616 is one past the 64-bit maximum, and the last case has a NUL byte after
    // valid JSON.
    const std::string cases[] = {
        "",
        "{}",
        R"({"subnets": null})",
        R"({"subnets": []} x)",
        "\xef\xbb\xbf{\"subnets\": []}",
        R"({"subnets": [)" + good + R"(, {"name": "b", "seed_hex": "s", "epoch": 1}]})",
        R"({"subnets": [)" + good + R"(, {"name": "b", "seed_hex": "s", "epoch": -1, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": 1.5, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": 1e2, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": "1", "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": 18446744073709551616, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "name": "c", "seed_hex": "s", "epoch": 1, "created": "1"}]})",
        R"({"subnets": [], "subnets": []})",
        R"({"subnets": [{"name": 1, "seed_hex": "s", "epoch": 1, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": null, "epoch": 1, "created": "1"}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": 1, "created": "1", "hide_new_endpoints": null}]})",
        R"({"subnets": [{"name": "b", "seed_hex": "s", "epoch": 1, "created": "1", "user": 5}]})",
        R"({"subnets": [{"NAME": "b", "seed_hex": "s", "epoch": 1, "created": "1"}]})",
        R"({"subnets": {}})",
        R"("subnets")",
        R"([[], []])",
        R"([[["n", "s", 3, null, "9"]]])",
        R"([[["n", "s", 3, null, null, "9", false, 1]]])",
        "{\"subnets\": [{\"name\": \"\xff\", \"seed_hex\": \"s\", \"epoch\": 1, \"created\": \"1\"}]}",
        std::string("{\"subnets\": []}\0", 16),
    };
    for (const auto& text : cases) {
        write_text(identity() / "subnet.json", text);
        EXPECT_TRUE(SubnetStore::load().subnets.empty()) << text;
    }
    fs::remove(identity() / "subnet.json");
    EXPECT_TRUE(SubnetStore::load().subnets.empty());
    // A directory at the file's path cannot be read as a file, and that also gives the empty
    // store.
    fs::create_directories(identity() / "subnet.json");  // unreadable: a directory
    EXPECT_TRUE(SubnetStore::load().subnets.empty());
}

TEST_F(SubnetStoreTest, AddRefusesAPresentNameAndFindTakesTheFirst) {
    SubnetStore store;
    ASSERT_TRUE(store.add("Net", counting_seed(), 1));
    // The name is compared exactly, so "Net" is refused here but "net" is accepted below.
    const auto again = store.add("Net", Seed{}, 2);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SubnetStoreError::exists("Net"));
    EXPECT_EQ(to_string(again.error()), "subnet already exists: Net");
    EXPECT_EQ(store.subnets.size(), 1u);
    ASSERT_TRUE(store.add("net", Seed{}, 2));  // letter case matters
    EXPECT_EQ(store.subnets.size(), 2u);

    // `push_back` skips `add`'s check, putting a second "net" after the first, so `find` shows
    // that the first match wins.
    store.subnets.push_back(SubnetRecord{"net", "other", 3, {}, {}, "0", false});
    ASSERT_NE(store.find("net"), nullptr);
    EXPECT_EQ(store.find("net")->epoch, 2u);
    EXPECT_EQ(store.find("NET"), nullptr);
    EXPECT_EQ(store.find("Net")->seed(), counting_seed());
}

TEST(SubnetErrors, DisplayAndDebugTexts) {
    EXPECT_EQ(to_string(SubnetStoreError::not_found("x")), "subnet not found: x");
    EXPECT_EQ(to_string(SubnetStoreError::io("disk full")), "subnet store io: disk full");
    // The debug form escapes a quote inside the name, as the next line checks.
    EXPECT_EQ(debug_string(SubnetStoreError::exists("duetlink")), R"x(Exists("duetlink"))x");
    EXPECT_EQ(debug_string(SubnetStoreError::not_found("a\"b")), R"x(NotFound("a\"b"))x");
    EXPECT_EQ(debug_string(SubnetStoreError::io("No such file or directory (os error 2)")),
              R"x(Io("No such file or directory (os error 2)"))x");
}

TEST_F(SubnetStoreTest, SaveFailureIsIoWithTheMessage) {
    // A regular file as the parent directory makes the save fail with the system's "Not a
    // directory" text behind the io prefix.
    write_text(home() / "blocker", "");
    const auto r = SubnetStore{}.save_to(home() / "blocker" / "subnet.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SubnetStoreError::Kind::Io);
    EXPECT_EQ(to_string(r.error()), "subnet store io: Not a directory (os error 20)");
}

TEST(SeedHex, EncodeAndDecode) {
    const Seed seed = counting_seed();
    // The encoding is lowercase, and decoding takes either case.
    const std::string lower = encode_seed_hex(seed);
    EXPECT_EQ(lower, "0a1724313e4b5865727f8c99a6b3c0cddae7f401");
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(decode_seed_hex(upper), seed);
    EXPECT_EQ(decode_seed_hex(lower), seed);

    std::string plus = lower;
    plus[0] = '+';  // "+a" reads as 0x0a
    EXPECT_EQ(decode_seed_hex(plus), seed);

    // Rejected inputs: wrong lengths (38 or 42 digits), a non-hex digit, a sign anywhere but
    // before the first digit of a pair, a minus sign, a space, and non-ASCII bytes even when the
    // byte count is right.
    const std::string bad[] = {
        lower.substr(0, 38),
        lower + "00",
        "0g" + lower.substr(2),
        "++" + lower.substr(2),
        "a+" + lower.substr(2),
        "-a" + lower.substr(2),
        " a" + lower.substr(2),
        "\xc3\xa9" + lower.substr(2),  // 40 bytes, not ASCII
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(decode_seed_hex(text)) << text;
    // `seed()` decodes the record's `seed_hex`.
    EXPECT_EQ((SubnetRecord{"n", lower, 0, {}, {}, "0", false}).seed(), seed);
}

TEST(UnixTime, SecondsAsDecimalTextAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    // Times are cut down to whole seconds, so 999 ms past a second is dropped. Any time before the
    // epoch, even by 500 ms, gives "0".
    EXPECT_EQ(unix_seconds_string(system_clock::time_point{}), "0");
    EXPECT_EQ(unix_seconds_string(system_clock::time_point{seconds{1700000000} + milliseconds{999}}),
              "1700000000");
    EXPECT_EQ(unix_seconds_string(system_clock::time_point{} - hours{24}), "0");
    EXPECT_EQ(unix_seconds_string(system_clock::time_point{} - milliseconds{500}), "0");
    const std::string now = unix_now_string();
    EXPECT_FALSE(now.empty());
    // A first digit other than '0' shows that the clock now reads after the epoch.
    EXPECT_NE(now[0], '0');
}

}  // namespace
