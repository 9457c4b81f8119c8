/*
 * Tests the repair that runs when a machine shows up under a new key. repair_machine_rekey reads
 * the subnet's registry JSON and uses find_stale_keys to pick the keys whose label and machine id
 * match the intro. It tombstones each of those keys in the roster, prints one status line per key,
 * and drops the matching instances. It then writes the registry and a merged eviction list back
 * through write_json_atomic. The RepairTest fixture swaps in recording clock, print, rename and
 * sleep hooks, so each test can check the returned records, stamps, lines, rename attempts and
 * pauses. Further tests cover registry_path, json_temp_path, now_ms and the retry loop of
 * write_json_atomic on their own.
 */
#include "qel/daemon/registryhost.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "qel/os/os.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using net::Instance;
using net::SubnetRegistry;
using net::pairing::Intro;
using std::chrono::milliseconds;

// The three keys differ only in their first eight characters. The status line shortens a key to
// eight characters, so each key still shows as a distinct prefix there.
const std::string KEY_A = "aaaaaaaa11112222333344445555666677778888999900001111222233334444";
const std::string KEY_B = "bbbbbbbb11112222333344445555666677778888999900001111222233334444";
const std::string KEY_C = "cccccccc11112222333344445555666677778888999900001111222233334444";

// Only node, label and machine id are set; every other Instance field keeps the value a
// default-constructed Instance gives it.
Instance inst(std::string node, std::optional<std::string> label, std::optional<std::string> machine) {
    Instance i;
    i.node = std::move(node);
    i.node_label = std::move(label);
    i.machine_id = std::move(machine);
    return i;
}

// The expected file contents in the tests are built through this same pretty form. Comparing
// against it checks layout as well as values.
std::string pretty(const json::Value& v) { return json::dump_pretty(v).value(); }

// A registry directory in a temporary directory, a roster, and hooks that record what the repair does.
class RepairTest : public ::testing::Test {
  protected:
    // Each test gets a fresh temporary directory. The registry sits one level below it, so a test
    // can place files beside the registry directory that a name escaping it could reach.
    os::TempDir tmp = os::TempDir::create().value();
    fs::path dir = tmp.path() / "registry";
    store::RosterStore roster;
    std::vector<std::string> lines;
    std::vector<std::pair<fs::path, fs::path>> renames;
    std::vector<milliseconds> sleeps;
    // This is the fake clock's start value. Each read returns the current value and then adds one,
    // so two tombstones in one repair carry stamps that differ by one.
    std::uint64_t clock = 1700000000123;
    RepairHooks hooks;

    void SetUp() override {
        ASSERT_TRUE(os::create_dirs(dir));
        hooks.clock = [this] { return clock++; };
        hooks.print = [this](std::string_view line) { lines.emplace_back(line); };
        // Every attempt is recorded before the real rename runs. Tests can then check both the
        // sequence of attempts and the files that result.
        hooks.rename = [this](const fs::path& from, const fs::path& to) {
            renames.emplace_back(from, to);
            return os::rename_file(from, to);
        };
        // Pauses are recorded and never waited for, so the retry tests take no real time.
        hooks.sleep = [this](milliseconds d) { sleeps.push_back(d); };
    }

    void write_registry(std::string_view subnet, const SubnetRegistry& r) {
        ASSERT_TRUE(os::write_file(dir / (std::string(subnet) + ".json"), os::as_bytes(pretty(r.to_json()))));
    }
    // A missing file reads as "<missing>", which differs from any expected content, so the
    // comparison fails instead of the read.
    std::string read(const fs::path& p) { return os::read_file(p).value_or("<missing>"); }
    // Runs the repair against the fixture's roster, directory and hooks. Tombstones land in
    // `roster` itself.
    std::vector<RekeyRecord> repair(std::string_view subnet, std::string_view key, const Intro& intro) {
        return repair_machine_rekey(roster, subnet, key, intro, dir, hooks);
    }
};

// Only inst-1 matches the intro, on both label "laptop" and machine "m1", while holding a key
// other than the presented KEY_B. inst-2 differs on both fields. So exactly one record and one
// tombstone come out, and the tombstone is stamped with the first clock value. The registry loses
// inst-1 but keeps node_labels. No temporary file is left and no pause happens, because every
// rename succeeds on its first attempt.
TEST_F(RepairTest, SupersededKeyIsTombstonedReportedAndEvicted) {
    SubnetRegistry r;
    r.by_id["inst-1"] = {inst(KEY_A, "laptop", "m1")};
    r.by_id["inst-2"] = {inst(KEY_C, "desktop", "m2")};
    r.node_labels[KEY_A] = net::NodeLabel{"laptop", 1};
    write_registry("home", r);
    store::RosterEntry member;
    member.pubkey_hex = KEY_A;
    member.subnet = "home";
    roster.members.push_back(member);

    const auto records = repair("home", KEY_B, Intro{"laptop", "m1"});

    EXPECT_EQ(records, (std::vector<RekeyRecord>{{"laptop", "m1", KEY_A, KEY_B}}));
    EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{KEY_A, "home", "1700000000123"}}));
    EXPECT_EQ(roster.members.size(), 1u);  // members are left alone
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "MACHINE_REKEYED:home machine 'laptop' (id m1\u2026): last seen as aaaaaaaa\u2026, now "
                  "presents bbbbbbbb\u2026 (roster tombstoned \u2014 awareness only, not a block)"});

    SubnetRegistry expected = r;
    expected.by_id.erase("inst-1");
    EXPECT_EQ(read(dir / "home.json"), pretty(expected.to_json()));
    // The eviction list is a pretty-printed JSON array of key strings.
    EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"" + KEY_A + "\"\n]");
    EXPECT_FALSE(fs::exists(dir / "home.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "repair-evict.json.tmp"));
    EXPECT_TRUE(sleeps.empty());
}

// KEY_A appears under both identifiers but is repaired once: one record, one tombstone and one
// line. KEY_C in "x" also matches, which makes two in all. Removing all three instances leaves
// both identifiers empty, and they disappear from by_id instead of staying as empty arrays.
TEST_F(RepairTest, OneMachineUnderTwoIdentifiersIsRepairedOnce) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M"), inst(KEY_C, "L", "M")};
    r.by_id["y"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);

    const auto records = repair("s", KEY_B, Intro{"L", "M"});

    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].old_key, KEY_A);
    EXPECT_EQ(records[1].old_key, KEY_C);
    EXPECT_EQ(lines.size(), 2u);
    ASSERT_EQ(roster.tombstones.size(), 2u);
    EXPECT_EQ(roster.tombstones[0].stamp, "1700000000123");
    EXPECT_EQ(roster.tombstones[1].stamp, "1700000000124");  // the clock is read for each key
    EXPECT_EQ(read(dir / "s.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
    EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"" + KEY_A + "\",\n  \"" + KEY_C + "\"\n]");
}

// A tombstone already present for this subnet and key keeps its stamp "42" and is not added twice.
// The key is still returned as a record and still printed.
TEST_F(RepairTest, AlreadyTombstonedKeyKeepsItsStampAndIsStillReported) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);
    roster.add_tombstone("s", KEY_A, "42");

    EXPECT_EQ(repair("s", KEY_B, Intro{"L", "M"}).size(), 1u);
    EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{KEY_A, "s", "42"}}));
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RepairTest, NothingHappensWithoutARegistryFileOrWithAnUnreadableOne) {
    // Cases in order: no file, text that is not JSON, an instance that lacks status and epoch,
    // trailing text after the value, and a key that is not valid UTF-8. Each must yield no records
    // and leave its file byte for byte as written.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"absent", std::nullopt},
        {"garbage", "not json"},
        {"wrong-shape", R"({"by_id":{"x":[{"node":"k"}]}})"},
        {"trailing", "{} x"},
        {"not-utf8", "{\"by_id\":{\"\xff\":[]}}"},
    };
    for (const auto& [subnet, content] : cases) {
        SCOPED_TRACE(subnet);
        const fs::path file = dir / (subnet + ".json");
        if (content) {
            ASSERT_TRUE(os::write_file(file, os::as_bytes(*content)));
        }
        EXPECT_TRUE(repair(subnet, KEY_B, Intro{"L", "M"}).empty());
        if (content) {
            EXPECT_EQ(read(file), *content);
        }
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_TRUE(renames.empty());
    EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
}

// The file is written compact by hand, and its instance has no label or machine id, so it cannot
// match the intro. The compact text surviving unchanged shows the registry is not rewritten when
// nothing is stale.
TEST_F(RepairTest, NoStaleKeyLeavesTheRegistryFileAsItWas) {
    const std::string compact =
        R"({"by_id":{"x":[{"node":")" + KEY_A + R"(","status":"Active","epoch":1}]}})";
    ASSERT_TRUE(os::write_file(dir / "s.json", os::as_bytes(compact)));
    EXPECT_TRUE(repair("s", KEY_B, Intro{"L", "M"}).empty());
    EXPECT_EQ(read(dir / "s.json"), compact);
    EXPECT_TRUE(renames.empty());
    EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
}

// The existing list ["z","a"] is merged with the new key "m" and sorted by bytes into a, m, z. The
// registry is written again before the second run because the first run removed "x"'s instance;
// the same key "m" is then not listed twice.
TEST_F(RepairTest, EvictionListIsMergedInByteOrder) {
    ASSERT_TRUE(os::write_file(dir / "repair-evict.meta", os::as_bytes(R"(["z", "a"])")));
    SubnetRegistry r;
    r.by_id["x"] = {inst("m", "L", "M")};
    write_registry("s", r);
    repair("s", KEY_B, Intro{"L", "M"});
    EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"a\",\n  \"m\",\n  \"z\"\n]");

    // The same key again is listed once.
    write_registry("s", r);
    repair("s", KEY_B, Intro{"L", "M"});
    EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"a\",\n  \"m\",\n  \"z\"\n]");
}

TEST_F(RepairTest, UnreadableEvictionListIsReplacedByThisRepairsKeys) {
    // None of these is a JSON array made only of strings: empty text, non-JSON, an object, an
    // array holding a number, trailing text, and a bare string. Each is replaced by a list holding
    // only this repair's key "m".
    const std::vector<std::string> unreadable = {"",           "nope", R"({"a":1})", R"(["a", 1])",
                                                 R"(["a"] [)", "\"a\""};
    SubnetRegistry r;
    r.by_id["x"] = {inst("m", "L", "M")};
    for (const auto& content : unreadable) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(os::write_file(dir / "repair-evict.meta", os::as_bytes(content)));
        write_registry("s", r);
        ASSERT_EQ(repair("s", KEY_B, Intro{"L", "M"}).size(), 1u);
        EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"m\"\n]");
    }
}

// Every rename fails with EBUSY. Each file gets five attempts, with four pauses doubling from 20
// ms, first for the registry and then for the eviction list. The failures do not undo the record,
// the tombstone or the printed line. The targets stay as they were, and both temporary files are
// left behind.
TEST_F(RepairTest, RenameThatKeepsFailingIsTriedFiveTimesPerFileAndTheRepairGoesOn) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);
    const std::string before = read(dir / "s.json");
    hooks.rename = [this](const fs::path& from, const fs::path& to) -> std::expected<void, os::IoError> {
        renames.emplace_back(from, to);
        return std::unexpected(os::IoError::from_errno(EBUSY));
    };

    const auto records = repair("s", KEY_B, Intro{"L", "M"});

    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(roster.tombstones.size(), 1u);
    EXPECT_EQ(lines.size(), 1u);
    // Two files times five attempts each gives ten renames.
    ASSERT_EQ(renames.size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(renames[i], std::make_pair(dir / "s.json.tmp", dir / "s.json"));
        // The eviction list's temporary file is named repair-evict.json.tmp, following
        // json_temp_path's extension rule.
        EXPECT_EQ(renames[5 + i], std::make_pair(dir / "repair-evict.json.tmp", dir / "repair-evict.meta"));
    }
    const std::vector<milliseconds> pauses = {milliseconds(20), milliseconds(40), milliseconds(80),
                                              milliseconds(160)};
    std::vector<milliseconds> both = pauses;
    both.insert(both.end(), pauses.begin(), pauses.end());
    EXPECT_EQ(sleeps, both);
    EXPECT_EQ(read(dir / "s.json"), before);
    EXPECT_TRUE(fs::exists(dir / "s.json.tmp"));
    EXPECT_TRUE(fs::exists(dir / "repair-evict.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
}

TEST_F(RepairTest, SubnetNamesThatLeaveTheDirectoryHaveNoRegistry) {
    // A registry-shaped file beside the registry directory, which "../outside" would otherwise reach.
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    const std::string outside = pretty(r.to_json());
    ASSERT_TRUE(os::write_file(tmp.path() / "outside.json", os::as_bytes(outside)));
    ASSERT_TRUE(os::write_file(tmp.path() / ".json", os::as_bytes(outside)));
    write_registry("..", r);  // "registry/...json": the name ".." must not reach it either

    const std::vector<std::string> names = {"",    "..",       "../outside",
                                            "a/b", "/outside", std::string("..\0x", 4)};
    for (const auto& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(registry_path(dir, name), std::nullopt);
        // Each name must get no path and no repair, even though registry-shaped files with a
        // matching instance exist at the places these names could point to.
        EXPECT_TRUE(repair(name, KEY_B, Intro{"L", "M"}).empty());
    }
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(roster.tombstones.empty());
    EXPECT_EQ(read(tmp.path() / "outside.json"), outside);
    EXPECT_FALSE(fs::exists(dir / "repair-evict.meta"));
}

// ".", and names holding a backslash, resolve to a single file directly in the registry directory.
// The backslash is taken as an ordinary character, so nothing is ever written at tmp/outside.json.
TEST_F(RepairTest, DotAndBackslashNamesAreFilesOfTheDirectory) {
    for (const std::string name : {".", "..\\outside", "a\\b"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(registry_path(dir, name), dir / (name + ".json"));
        SubnetRegistry r;
        r.by_id["x"] = {inst(KEY_A, "L", "M")};
        write_registry(name, r);
        EXPECT_EQ(repair(name, KEY_B, Intro{"L", "M"}).size(), 1u);
        EXPECT_EQ(read(dir / (name + ".json")), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "outside.json"));
}

TEST_F(RepairTest, ARepeatedUnknownKeyDoesNotHideTheSupersededKey) {
    // The registry repeats the unknown keys "note", "a" and "extra" and holds a 30-digit integer.
    // None of this stops the parse, so the instance still matches. The rewrite keeps only by_id
    // and node_labels, dropping the unknown fields.
    ASSERT_TRUE(os::write_file(dir / "s.json", os::as_bytes(R"({"by_id": {"x": [{"node": ")" + KEY_A +
                                                            R"(", "status": "Active", "epoch": 1, "note": 1,
        "note": {"a": 1, "a": 123456789012345678901234567890}, "node_label": "L", "machine_id": "M"}]},
        "extra": 1, "extra": 2})")));
    EXPECT_EQ(repair("s", KEY_B, Intro{"L", "M"}).size(), 1u);
    EXPECT_TRUE(roster.is_tombstoned("s", KEY_A));
    EXPECT_EQ(read(dir / "s.json"), "{\n  \"by_id\": {},\n  \"node_labels\": {}\n}");
}

TEST_F(RepairTest, ADamagedEvictionListIsKeptAsideBeforeItIsReplaced) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);
    // The trailing comma makes the list unreadable. It is renamed aside to .damaged, a
    // STORE_DAMAGED line goes to stderr, and the new list holds only KEY_A; "z" is not carried
    // over.
    ASSERT_TRUE(os::write_file(dir / "repair-evict.meta", os::as_bytes("[\"z\",]")));
    testing::internal::CaptureStderr();
    repair("s", KEY_B, Intro{"L", "M"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "STORE_DAMAGED: repair-evict.meta kept as repair-evict.meta.damaged\n");
    EXPECT_EQ(read(dir / "repair-evict.meta.damaged"), "[\"z\",]");
    EXPECT_EQ(read(dir / "repair-evict.meta"), "[\n  \"" + KEY_A + "\"\n]");
}

TEST_F(RepairTest, TheRegistryIsWrittenBackAsItIsAtTheTimeOfWriting) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);
    // Another writer adds an instance after the repair read the file and before it writes it back.
    SubnetRegistry meanwhile = r;
    meanwhile.by_id["y"] = {inst(KEY_C, "K", "N")};
    // The clock is read between the repair's read of the file and its write-back. This hook
    // overwrites the file at that moment with a version that has an extra instance "y". The result
    // keeps "y" and drops only "x", so the removal is applied to the file as it stands at write
    // time.
    hooks.clock = [&] {
        write_registry("s", meanwhile);
        return clock;
    };
    repair("s", KEY_B, Intro{"L", "M"});
    SubnetRegistry expected;
    expected.by_id["y"] = {inst(KEY_C, "K", "N")};
    EXPECT_EQ(read(dir / "s.json"), pretty(expected.to_json()));
}

TEST_F(RepairTest, StatusLineGoesToStandardErrorAsOneLine) {
    SubnetRegistry r;
    r.by_id["x"] = {inst(KEY_A, "L", "M")};
    write_registry("s", r);
    // os::status_line writes each line to stderr followed by a newline, which the exact captured
    // text checks.
    hooks.print = os::status_line;
    testing::internal::CaptureStderr();
    repair("s", KEY_B, Intro{"L", "M"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MACHINE_REKEYED:s machine 'L' (id M\u2026): last seen as aaaaaaaa\u2026, now presents "
              "bbbbbbbb\u2026 "
              "(roster tombstoned \u2014 awareness only, not a block)\n");
}

TEST_F(RepairTest, ShortenedValuesCountUnicodeScalarsNotBytes) {
    struct Case {
        std::string machine_id, old_key, new_key, shown_id, shown_old, shown_new;
    };
    // The machine id and both keys are each cut to their first eight Unicode scalars, and an
    // ellipsis follows even when nothing was cut. "ab", "k" and "" show unchanged, each followed
    // by the ellipsis. An 8-character id shows whole, while 9 and 16 characters are cut to 8.
    // Cutting by bytes would split the multi-byte characters of the last case.
    const std::vector<Case> cases = {
        {"ab", "k", "", "ab", "k", ""},
        {"12345678", "123456789", "0123456789abcdef", "12345678", "12345678", "01234567"},
        // U+00E9 (2 bytes), U+20AC (3 bytes), U+1F600 (4 bytes): eight of them, not eight bytes
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac!",
         "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
         "\xf0\x9f"
         "\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
         "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
         "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
         "\xf0\x9f"
         "\x98\x80\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.machine_id);
        lines.clear();
        SubnetRegistry r;
        r.by_id["x"] = {inst(c.old_key, "host name", c.machine_id)};
        write_registry("s", r);
        ASSERT_EQ(repair("s", c.new_key, Intro{"host name", c.machine_id}).size(), 1u);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "MACHINE_REKEYED:s machine 'host name' (id " + c.shown_id +
                                "\u2026): last seen as " + c.shown_old + "\u2026, now presents " +
                                c.shown_new +
                                "\u2026 (roster tombstoned \u2014 awareness only, not a block)");
    }
}

// ---- find_stale_keys ------------------------------------------------------------

TEST(FindStaleKeys, MatchesLabelAndMachineExactlyAndNeverThePresentedKey) {
    struct Case {
        const char* what;
        Instance instance;
        Intro intro;
        bool stale;
    };
    // Matching is exact string equality on both label and machine id, so case and a trailing space
    // matter. An absent field never matches, not even an empty intro field, but an empty string
    // does match an empty one. An instance already holding the presented key "new" is never stale.
    const std::vector<Case> cases = {
        {"label and machine match", inst("old", "L", "M"), {"L", "M"}, true},
        {"presented key itself", inst("new", "L", "M"), {"L", "M"}, false},
        {"other label", inst("old", "K", "M"), {"L", "M"}, false},
        {"other machine", inst("old", "L", "N"), {"L", "M"}, false},
        {"case differs", inst("old", "l", "M"), {"L", "M"}, false},
        {"space differs", inst("old", "L ", "M"), {"L", "M"}, false},
        {"no label, empty intro label", inst("old", std::nullopt, "M"), {"", "M"}, false},
        {"no machine, empty intro machine", inst("old", "L", std::nullopt), {"L", ""}, false},
        {"empty label matches empty label", inst("old", "", "M"), {"", "M"}, true},
        {"empty machine matches empty machine", inst("old", "L", ""), {"L", ""}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SubnetRegistry r;
        r.by_id["x"] = {c.instance};
        const auto stale = find_stale_keys(r, c.intro, "new");
        EXPECT_EQ(stale, c.stale ? std::vector<std::string>{"old"} : std::vector<std::string>{});
    }
}

// Identifiers are visited in sorted order a, b, c. "a" gives k2 and k1, while kx is skipped for
// machine X. "b" adds k3, since k1 is already listed. In "c", k3 is a repeat and k4 is the
// presented key. Result: k2, k1, k3.
TEST(FindStaleKeys, DistinctInOrderOfFirstAppearanceOverSortedIdentifiers) {
    SubnetRegistry r;
    r.by_id["b"] = {inst("k1", "L", "M"), inst("k3", "L", "M")};
    r.by_id["a"] = {inst("k2", "L", "M"), inst("k1", "L", "M"), inst("kx", "L", "X")};
    r.by_id["c"] = {inst("k3", "L", "M"), inst("k4", "L", "M")};
    EXPECT_EQ(find_stale_keys(r, Intro{"L", "M"}, "k4"), (std::vector<std::string>{"k2", "k1", "k3"}));
}

// ---- paths ------------------------------------------------------------------------

TEST(RegistryPaths, FilesOfTheRegistryDirectory) {
    // The name is joined under the directory with ".json" appended. Inner dots, "..." and
    // non-ASCII text are kept as given, and the eviction list always has one fixed name in the
    // directory.
    const fs::path dir = "/data/identity/registry";
    EXPECT_EQ(registry_path(dir, "home"), dir / "home.json");
    EXPECT_EQ(registry_path(dir, "a.b"), dir / "a.b.json");
    EXPECT_EQ(registry_path(dir, "..."), dir / "....json");
    EXPECT_EQ(registry_path(dir, "caf\xc3\xa9 net"), dir / "caf\xc3\xa9 net.json");
    EXPECT_EQ(evict_meta_path(dir), dir / "repair-evict.meta");
}

TEST(RegistryPaths, TemporarySiblingReplacesTheExtension) {
    // json_temp_path drops the target's last extension and appends ".json.tmp". So S.json keeps
    // its stem and gains ".tmp", repair-evict.meta becomes repair-evict.json.tmp, and noext gains
    // ".json.tmp".
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/d/S.json", "/d/S.json.tmp"},
        {"/d/repair-evict.meta", "/d/repair-evict.json.tmp"},
        {"/d/a.b.json", "/d/a.b.json.tmp"},
        {"/d/noext", "/d/noext.json.tmp"},
    };
    for (const auto& [target, temp] : cases) EXPECT_EQ(json_temp_path(target), temp);
}

TEST(NowMs, MillisecondsOfTheSystemClock) {
    using namespace std::chrono;
    // now_ms must fall between two system_clock readings, counted in whole milliseconds since the
    // clock's epoch, taken just before and just after it.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto ms = now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(ms, static_cast<std::uint64_t>(before));
    EXPECT_LE(ms, static_cast<std::uint64_t>(after));
}

// ---- write_json_atomic -----------------------------------------------------------

class WriteJsonAtomicTest : public ::testing::Test {
  protected:
    os::TempDir tmp = os::TempDir::create().value();
    fs::path target = tmp.path() / "S.json";
    fs::path temp = tmp.path() / "S.json.tmp";
    std::vector<milliseconds> sleeps;
    // Counts every rename attempt, the failed ones included, over the fixture's lifetime.
    int renames = 0;
    store::SleepFn sleep = [this](milliseconds d) { sleeps.push_back(d); };

    // Fails the first `failures` renames with `errors[i]` (cycling), then renames for real.
    store::RenameFn failing(int failures, std::vector<int> errors) {
        // `n` picks the error by modulo, so a short error list repeats. Once `failures` attempts
        // have failed, the real rename runs. When `failures` is above zero the list must not be
        // empty, because it is indexed by n modulo its size.
        return [this, failures, errors](const fs::path& from,
                                        const fs::path& to) -> std::expected<void, os::IoError> {
            const int n = renames++;
            if (n < failures) return std::unexpected(os::IoError::from_errno(errors[n % errors.size()]));
            return os::rename_file(from, to);
        };
    }
};

TEST_F(WriteJsonAtomicTest, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    // The old content is longer than "{}", so reading exactly "{}" shows the target was replaced
    // whole, with no tail left from before.
    ASSERT_TRUE(os::write_file(target, os::as_bytes("old content that is longer")));
    ASSERT_TRUE(write_json_atomic(target, os::as_bytes("{}")));
    EXPECT_EQ(os::read_file(target).value_or(""), "{}");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(WriteJsonAtomicTest, EveryRenameErrorIsRetriedWithDoublingPauses) {
    // ENOENT, EXDEV and EACCES are all retried, so no error kind shown cuts the retries short.
    // Three failures bring three pauses of 20, 40 and 80 ms, and the fourth attempt succeeds.
    ASSERT_TRUE(write_json_atomic(target, os::as_bytes("[]"), failing(3, {ENOENT, EXDEV, EACCES}), sleep));
    EXPECT_EQ(renames, 4);
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80)}));
    EXPECT_EQ(os::read_file(target).value_or(""), "[]");
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(WriteJsonAtomicTest, FifthFailureIsReturnedAndTheTemporaryFileStays) {
    // Every attempt fails, so after five attempts and four pauses the fifth error, EROFS, is
    // returned rather than the first. The temporary file keeps the data, and the target is never
    // created.
    const auto r = write_json_atomic(target, os::as_bytes("[]"),
                                     failing(100, {EBUSY, EBUSY, EBUSY, EBUSY, EROFS}), sleep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code, EROFS);
    EXPECT_EQ(renames, 5);
    EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80),
                                                 milliseconds(160)}));
    EXPECT_EQ(os::read_file(temp).value_or(""), "[]");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(WriteJsonAtomicTest, WriteFailureReturnsAtOnceWithoutRename) {
    // The parent directory does not exist, so writing the temporary file fails with NotFound. That
    // error is returned before any rename is attempted or any pause taken.
    const fs::path missing = tmp.path() / "no-such-dir" / "S.json";
    const auto r = write_json_atomic(missing, os::as_bytes("[]"), failing(0, {0}), sleep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, os::IoErrorKind::NotFound);
    EXPECT_EQ(renames, 0);
    EXPECT_TRUE(sleeps.empty());
}

}  // namespace
}  // namespace qel::daemon
