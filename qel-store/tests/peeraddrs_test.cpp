/*
 * Checks PeerAddrStore, a map from peer key to JSON value kept in peer-addrs.json under the
 * identity directory. record writes one entry into the file and reports failure as a filesystem
 * error. set changes the map in memory and says whether the value differed. load_from and save_to
 * read and write the whole file. The tests pin the pretty-printed layout with keys in byte order,
 * the skipped write when nothing changed, and which unusual inputs load as zero entries, each
 * fixture test running in the temporary home from TempHomeTest.
 */
#include "qel/store/peeraddrs.hpp"

#include <gtest/gtest.h>

#include "qel/store/perch.hpp"
#include "qel/testing/home.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::json::Value;
using qel::test::read_text;
using qel::test::write_text;

namespace {

// The parse result is unwrapped with value() unchecked, so only literals known to be valid JSON
// are passed in.
Value json_of(const char* text) { return qel::json::parse(text).value(); }

class PeerAddrs : public qel::test::TempHomeTest {
  protected:
    // Goes through peer_addrs_path, so it follows the fixture's temporary home and lands at
    // identity()/peer-addrs.json, as the first test confirms.
    fs::path file() const { return peer_addrs_path(); }
};

TEST_F(PeerAddrs, RecordCreatesTheDirectoryAndTheFile) {
    // The identity directory must not exist yet, so the record call below has to create it as well
    // as the file.
    ASSERT_FALSE(fs::exists(identity()));
    ASSERT_TRUE(PeerAddrStore::record(file(), "bb", json_of(R"({"id":"bb","addrs":[]})")));
    EXPECT_EQ(read_text(identity() / "peer-addrs.json"),
              "{\n  \"addrs\": {\n    \"bb\": {\n      \"id\": \"bb\",\n      \"addrs\": []\n    }\n  }\n}");
    // The write goes through a .tmp sibling; its absence after success shows no temporary is left
    // behind.
    EXPECT_FALSE(fs::exists(identity() / "peer-addrs.json.tmp"));
}

TEST_F(PeerAddrs, KeysAreWrittenInByteOrder) {
    // Keys go in out of order; the expected text sorts them by raw bytes, so B precedes a, a
    // precedes aa, and the key with high bytes comes last.
    for (const char* key : {"b", "\xc3\xa9", "a", "B", "aa"})
        ASSERT_TRUE(PeerAddrStore::record(file(), key, Value(1)));
    EXPECT_EQ(read_text(file()),
              "{\n  \"addrs\": {\n    \"B\": 1,\n    \"a\": 1,\n    \"aa\": 1,\n    \"b\": 1,\n"
              "    \"\xc3\xa9\": 1\n  }\n}");
    // Recording an existing key replaces its value in place, so the count stays at five.
    ASSERT_TRUE(PeerAddrStore::record(file(), "a", json_of("[null]")));
    EXPECT_EQ(PeerAddrStore::load_from(file()).addrs.at("a"), json_of("[null]"));
    EXPECT_EQ(PeerAddrStore::load_from(file()).addrs.size(), 5u);
}

TEST_F(PeerAddrs, RecordingAnEqualValueLeavesTheFileUntouched) {
    ASSERT_TRUE(PeerAddrStore::record(file(), "k", json_of(R"({"id":"k","addrs":[{"Ip":"1"}],"n":1})")));
    const std::string before = read_text(file());
    // Backdating by 48 hours makes any rewrite show up as a changed modification time, whatever
    // the clock resolution.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(file(), old_time);

    // Members are in another order but compare equal as JSON, so neither the text nor the
    // modification time changes.
    ASSERT_TRUE(PeerAddrStore::record(file(), "k", json_of(R"({"n":1,"addrs":[{"Ip":"1"}],"id":"k"})")));
    EXPECT_EQ(fs::last_write_time(file()), old_time);
    EXPECT_EQ(read_text(file()), before);

    // 1.0 differs from the integer 1 stored before, so this call does rewrite the file.
    ASSERT_TRUE(PeerAddrStore::record(file(), "k", json_of(R"({"n":1.0,"addrs":[{"Ip":"1"}],"id":"k"})")));
    EXPECT_NE(fs::last_write_time(file()), old_time);
}

// set returns true only for a new key or an unequal value; an equal value, null included, gives
// false.
TEST(PeerAddrSet, ChangesOnlyOnADifferentValue) {
    PeerAddrStore store;
    EXPECT_TRUE(store.set("k", Value(1.0)));
    EXPECT_FALSE(store.set("k", Value(1.0)));
    EXPECT_TRUE(store.set("k", json_of("1")));  // 1 and 1.0 differ
    // The replacement keeps the integer form of the parsed 1 rather than the earlier float.
    EXPECT_TRUE(store.addrs.at("k").is_number_unsigned());
    EXPECT_TRUE(store.set("j", Value(nullptr)));
    EXPECT_FALSE(store.set("j", Value(nullptr)));
    EXPECT_EQ(store.addrs.size(), 2u);
}

TEST_F(PeerAddrs, ReadingRules) {
    struct Case {
        std::string text;
        std::size_t entries;
    };
    // Within addrs a duplicate key keeps the later value, so the first case has two entries.
    // Missing, null or non-object addrs, a duplicated or miscased addrs key, trailing text, bytes
    // before the brace, an invalid string byte and an empty file all load as zero entries, not
    // errors.
    const Case cases[] = {
        {R"({"addrs": {"k": 1, "j": {"a": 1, "a": 2}, "k": [3]}, "other": {"x": 1, "x": 2}})", 2},
        {R"({"addrs": {}})", 0},
        {R"({})", 0},
        {R"({"other": 1})", 0},
        {R"([])", 0},
        {R"([{"k": null}])", 1},
        {R"([{}, {}])", 0},
        {R"({"addrs": null})", 0},
        {R"({"addrs": []})", 0},
        {R"({"addrs": {"k": 1}, "addrs": {"k": 1}})", 0},
        {R"({"Addrs": {"k": 1}})", 0},
        {R"({"addrs": {"k": 1}} x)", 0},
        {"\xef\xbb\xbf{\"addrs\": {\"k\": 1}}", 0},
        {"{\"addrs\": {\"k\": \"\xff\"}}", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        write_text(file(), c.text);
        EXPECT_EQ(PeerAddrStore::load_from(file()).addrs.size(), c.entries) << c.text;
    }
    write_text(file(), cases[0].text);
    const PeerAddrStore store = PeerAddrStore::load_from(file());
    EXPECT_EQ(store.addrs.at("k"), json_of("[3]"));  // the later value wins
    // j keeps only the later of its two a members.
    EXPECT_EQ(qel::json::dump_compact(store.addrs.at("j")).value(), R"({"a":2})");
    // Saving what was loaded writes the sorted layout and drops the unrelated other member.
    ASSERT_TRUE(store.save_to(file()));
    EXPECT_EQ(
        read_text(file()),
        "{\n  \"addrs\": {\n    \"j\": {\n      \"a\": 2\n    },\n    \"k\": [\n      3\n    ]\n  }\n}");
    // A missing file is not an error; load_from gives an empty store.
    EXPECT_TRUE(PeerAddrStore::load_from(home() / "missing.json").addrs.empty());
}

TEST_F(PeerAddrs, SaveErrorsAreFileSystemErrors) {
    // A regular file named blocker makes any path beneath it fail with ENOTDIR.
    write_text(home() / "blocker", "");
    const auto blocked = PeerAddrStore::record(home() / "blocker" / "p.json", "k", Value(1));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().os_code, ENOTDIR);

    // An unencodable string fails before any system call, so the kind is Other, os_code is 0 and
    // the message is set.
    PeerAddrStore bad;
    bad.set("k", Value(std::string("\xff")));
    const auto encoded = bad.save_to(file());
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind, qel::os::IoErrorKind::Other);
    EXPECT_EQ(encoded.error().os_code, 0);
    EXPECT_FALSE(encoded.error().message.empty());
}

}  // namespace
