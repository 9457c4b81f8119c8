/*
 * Checks RosterStore, a list of RosterEntry members and a list of Tombstone records, each matched
 * by exact subnet and public key, together with its JSON file, the lease epoch file and
 * host_label. merge applies an entry only when it is new or has a strictly greater lease epoch,
 * while upsert overwrites whatever the epoch; both change only the first matching member.
 * Tombstones sit beside members and merge ignores them. load and save round-trip an exact layout,
 * accept object or array forms, and any damaged file loads as an empty roster.
 */
#include "qel/store/roster.hpp"

#include <gtest/gtest.h>

#include "qel/testing/home.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::json::Value;
using qel::os::ScopedEnv;
using qel::test::read_text;
using qel::test::write_text;

namespace {

// The parse is unwrapped unchecked, so only literals known to parse are passed.
Value json_of(const char* text) { return qel::json::parse(text).value(); }

// The brace order gives the field order pubkey_hex, subnet, label, machine_id, address, last_seen,
// lease_epoch, which the saved layout follows; machine_id and last_seen are fixed.
RosterEntry entry(const char* subnet, const char* key, std::uint64_t epoch, const char* label = "lab",
                  std::optional<Value> address = std::nullopt) {
    return RosterEntry{key, subnet, label, "mid", std::move(address), "100", epoch};
}

// ---- merge, upsert, tombstones, snapshot ----

TEST(RosterMerge, InsertsReplacesOnlyOnAGreaterEpoch) {
    RosterStore store;
    EXPECT_EQ(store.merge(entry("s", "k", 5, "one", json_of(R"({"id":"k"})"))), MergeOutcome::Inserted);
    // A second member after k shows that a replacement stays at index 0 rather than moving or
    // being appended.
    store.members.push_back(entry("s", "other", 1));

    EXPECT_EQ(store.merge(entry("s", "k", 5, "two")), MergeOutcome::Stale);  // equal epoch never replaces
    EXPECT_EQ(store.members[0], entry("s", "k", 5, "one", json_of(R"({"id":"k"})")));
    EXPECT_EQ(store.merge(entry("s", "k", 4, "two")), MergeOutcome::Stale);

    // Only 6 beats 5; the whole entry is swapped, so the new entry's missing address clears the
    // old one.
    EXPECT_EQ(store.merge(entry("s", "k", 6, "three")), MergeOutcome::Replaced);
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_EQ(store.members[0], entry("s", "k", 6, "three"));  // same place, address dropped
    EXPECT_FALSE(store.members[0].address);
}

TEST(RosterMerge, ComparesEpochsUnsigned) {
    RosterStore store;
    store.merge(entry("s", "k", 0));
    // Read as signed, UINT64_MAX would be -1 and lose to 0; here it replaces, and 0 afterwards is
    // stale.
    EXPECT_EQ(store.merge(entry("s", "k", UINT64_MAX)), MergeOutcome::Replaced);
    EXPECT_EQ(store.merge(entry("s", "k", 0)), MergeOutcome::Stale);
    EXPECT_EQ(store.members.at(0).lease_epoch, UINT64_MAX);
}

TEST(RosterMerge, IdentityIsExactSubnetAndKey) {
    RosterStore store;
    store.merge(entry("s", "abc", 1));
    // Subnet and key are compared byte for byte, so another subnet, other case or a trailing space
    // each add a member.
    EXPECT_EQ(store.merge(entry("t", "abc", 1)), MergeOutcome::Inserted);
    EXPECT_EQ(store.merge(entry("s", "ABC", 1)), MergeOutcome::Inserted);
    EXPECT_EQ(store.merge(entry("s ", "abc", 1)), MergeOutcome::Inserted);
    EXPECT_EQ(store.members.size(), 4u);
}

TEST(RosterMerge, TombstonesPlayNoPart) {
    RosterStore store;
    store.add_tombstone("s", "k", "1");
    // The tombstone neither blocks the insert nor is cleared by it.
    EXPECT_EQ(store.merge(entry("s", "k", 1)), MergeOutcome::Inserted);
    EXPECT_TRUE(store.is_tombstoned("s", "k"));
}

TEST(RosterMerge, DuplicatesOnlyTheFirstChanges) {
    RosterStore store;
    // Both members match s/k; merge and upsert stop at the first and leave the second untouched.
    store.members = {entry("s", "k", 1, "first"), entry("s", "k", 1, "second")};
    EXPECT_EQ(store.merge(entry("s", "k", 2, "merged")), MergeOutcome::Replaced);
    EXPECT_EQ(store.members[0].label, "merged");
    EXPECT_EQ(store.members[1].label, "second");
    // upsert with epoch 0 still overwrites the epoch-2 entry, unlike merge.
    store.upsert("s", "k", "upserted", "m", std::nullopt, "7", 0);
    EXPECT_EQ(store.members[0], (RosterEntry{"k", "s", "upserted", "m", std::nullopt, "7", 0}));
    EXPECT_EQ(store.members[1].label, "second");
}

TEST(RosterUpsert, OverwritesWhateverTheEpochOrAppends) {
    RosterStore store;
    // The later upsert for k replaces every field, the address included, and keeps k before j.
    store.upsert("s", "k", "l", "m", json_of(R"({"a":1})"), "1", 9);
    store.upsert("s", "j", "l", "m", std::nullopt, "1", 0);
    store.upsert("s", "k", "l2", "m2", std::nullopt, "2", 3);
    ASSERT_EQ(store.members.size(), 2u);
    EXPECT_EQ(store.members[0], (RosterEntry{"k", "s", "l2", "m2", std::nullopt, "2", 3}));
    EXPECT_EQ(store.members[1].pubkey_hex, "j");
}

TEST(RosterTombstones, AddKeepsTheFirstStampAndClearRemovesAll) {
    RosterStore store;
    // The second add for s/k is ignored, keeping stamp 1; the same key under subnet t is separate.
    store.add_tombstone("s", "k", "1");
    store.add_tombstone("s", "k", "2");
    store.add_tombstone("t", "k", "3");
    EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"k", "s", "1"}, {"k", "t", "3"}}));
    EXPECT_TRUE(store.is_tombstoned("s", "k"));
    EXPECT_FALSE(store.is_tombstoned("s", "K"));
    EXPECT_FALSE(store.is_tombstoned("k", "s"));  // subnet first, then key

    store.members.push_back(entry("s", "k", 1));
    // Two tombstones for s/k are set directly; clear_tombstone removes both and keeps x.
    store.tombstones = {{"k", "s", "1"}, {"x", "s", "2"}, {"k", "s", "3"}};
    EXPECT_FALSE(store.clear_tombstone("s", "nobody"));
    EXPECT_TRUE(store.clear_tombstone("s", "k"));
    EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"x", "s", "2"}}));
    EXPECT_EQ(store.members.size(), 1u);  // members are untouched
    // Nothing is left to remove, so clearing again reports false.
    EXPECT_FALSE(store.clear_tombstone("s", "k"));
}

TEST(RosterSnapshot, CopiesOneSubnetInOrder) {
    RosterStore store;
    store.members = {entry("a", "1", 1), entry("b", "2", 1),
                     entry("a", "3", 1, "l", json_of(R"({"x":[1]})"))};
    store.tombstones = {{"9", "a", "s"}, {"8", "b", "s"}};
    // snapshot filters both lists by subnet and keeps their relative order.
    auto [members, tombstones] = store.snapshot("a");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].pubkey_hex, "1");
    EXPECT_EQ(members[1].pubkey_hex, "3");
    EXPECT_EQ(tombstones, (std::vector<Tombstone>{{"9", "a", "s"}}));
    (*members[1].address)["x"].push_back(2);  // the copy shares nothing with the store
    EXPECT_EQ(store.members[2].address, json_of(R"({"x":[1]})"));

    // An unknown subnet gives two empty lists.
    const auto empty = store.snapshot("none");
    EXPECT_TRUE(empty.first.empty() && empty.second.empty());
}

TEST(RosterEntryEquality, AddressesCompareAsJson) {
    // Member order inside the address does not affect equality.
    EXPECT_EQ(entry("s", "k", 1, "l", json_of(R"({"a":1,"b":2})")),
              entry("s", "k", 1, "l", json_of(R"({"b":2,"a":1})")));
    // 1 and 1.0 differ as JSON numbers, so the entries are unequal.
    EXPECT_NE(entry("s", "k", 1, "l", json_of(R"({"a":1})")),
              entry("s", "k", 1, "l", json_of(R"({"a":1.0})")));
    // A JSON null address is distinct from no address.
    EXPECT_NE(entry("s", "k", 1, "l", json_of("null")), entry("s", "k", 1, "l"));
}

// ---- the file ----

class RosterFile : public qel::test::TempHomeTest {
  protected:
    // Built from identity() directly, while load and save take the default roster path; both must
    // name the same file.
    fs::path file() const { return identity() / "roster.json"; }
};

TEST_F(RosterFile, WritesTheExactLayout) {
    RosterStore store;
    // The largest 64-bit epoch must come out as an exact integer.
    store.members.push_back(entry("s", "k1", 18446744073709551615u, "HOST",
                                  json_of(R"({"id":"k1","addrs":[{"Ip":"127.0.0.1:5"}],"z":null,"a":{}})")));
    // With no address, the address key is left out of this member's object.
    store.members.push_back(entry("s", "k2", 0, ""));
    store.tombstones.push_back({"k3", "s", "1700000000000"});
    ASSERT_TRUE(store.save());
    const std::string expected = R"({
  "members": [
    {
      "pubkey_hex": "k1",
      "subnet": "s",
      "label": "HOST",
      "machine_id": "mid",
      "address": {
        "id": "k1",
        "addrs": [
          {
            "Ip": "127.0.0.1:5"
          }
        ],
        "z": null,
        "a": {}
      },
      "last_seen": "100",
      "lease_epoch": 18446744073709551615
    },
    {
      "pubkey_hex": "k2",
      "subnet": "s",
      "label": "",
      "machine_id": "mid",
      "last_seen": "100",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "k3",
      "subnet": "s",
      "stamp": "1700000000000"
    }
  ]
})";
    EXPECT_EQ(read_text(file()), expected);
    // No temporary file remains after the save.
    EXPECT_FALSE(fs::exists(identity() / "roster.json.tmp"));
    const RosterStore loaded = RosterStore::load();
    // Loading gives back equal members and tombstones, and saving them again reproduces the same
    // text.
    EXPECT_EQ(loaded.members, store.members);
    EXPECT_EQ(loaded.tombstones, store.tombstones);
    ASSERT_TRUE(loaded.save());
    EXPECT_EQ(read_text(file()), expected);  // the address keeps its member order

    // An empty store still writes both keys as empty arrays.
    ASSERT_TRUE(RosterStore{}.save());
    EXPECT_EQ(read_text(file()), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
}

TEST_F(RosterFile, ReadsWhatTheRulesAllow) {
    // Unknown keys such as version and note are skipped at any depth, members may be objects or
    // seven-element arrays, and duplicate keys inside an address keep the later value.
    write_text(file(), R"({"version": {"x": 1}, "members": [
        {"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "", "address": null, "last_seen": "1",
         "lease_epoch": 1, "note": [1, {"y": null}]},
        {"pubkey_hex": "a", "subnet": "s", "label": "dup", "machine_id": "", "last_seen": "1", "lease_epoch": 2},
        ["b", "s", "l", "m", {"id": "b", "id": "later", "n": {"k": 1, "k": 2}}, "2", 3],
        ["c", "s", "l", "m", null, "2", 3]
    ], "tombstones": [["k", "s", "5"]]})");
    const RosterStore store = RosterStore::load();
    ASSERT_EQ(store.members.size(), 4u);
    // An explicit null address loads as no address.
    EXPECT_FALSE(store.members[0].address);
    EXPECT_EQ(store.members[1].label, "dup");  // duplicates are kept
    EXPECT_EQ(qel::json::dump_compact(*store.members[2].address).value(), R"({"id":"later","n":{"k":2}})");
    EXPECT_FALSE(store.members[3].address);
    EXPECT_EQ(store.tombstones, (std::vector<Tombstone>{{"k", "s", "5"}}));

    // Unknown keys read earlier are not written back.
    ASSERT_TRUE(store.save());
    const std::string saved = read_text(file());
    EXPECT_EQ(saved.find("version"), std::string::npos);
    EXPECT_EQ(saved.find("note"), std::string::npos);
    EXPECT_EQ(RosterStore::load().members[0], store.members[0]);

    // A missing section loads empty, a non-object address such as 5 or a string is accepted, a
    // top-level array holds members then tombstones, and an empty stamp is allowed.
    const std::pair<const char*, std::size_t> partial[] = {
        {"{}", 0},
        {R"({"members": [["a", "s", "l", "m", 5, "1", 1]]})", 1},
        {R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": ""}]})", 0},
        {"[]", 0},
        {R"([[["a", "s", "l", "m", "addr", "1", 1]]])", 1},
        {R"([[], [["k", "s", "1"]]])", 0},
    };
    for (const auto& [text, members] : partial) {
        write_text(file(), text);
        EXPECT_EQ(RosterStore::load().members.size(), members) << text;
    }
    write_text(file(), R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": ""}]})");
    EXPECT_EQ(RosterStore::load().tombstones.size(), 1u);
}

// Wraps levels bracket pairs as one member's address, so total depth is levels plus three.
std::string nested_address(int levels) {
    std::string a;
    for (int i = 0; i < levels; ++i) a += "[";
    for (int i = 0; i < levels; ++i) a += "]";
    return R"({"members": [{"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "", "address": )" +
           a + R"(, "last_seen": "1", "lease_epoch": 1}]})";
}

TEST_F(RosterFile, DamagedFilesGiveTheEmptyRoster) {
    const std::string good =
        R"({"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                                 "lease_epoch": 1})";
    // The bad member follows a valid one beside a valid tombstone, so an empty result shows one
    // fault discards everything.
    const auto with_member = [&](const std::string& member) {
        return R"({"members": [)" + good + ", " + member + R"(], "tombstones": [{"pubkey_hex": "k", "subnet":
               "s", "stamp": "1"}]})";
    };
    // Faults here include missing or mistyped fields, an epoch that is a string, carries a minus
    // sign, is fractional, uses an exponent or exceeds 64 bits, duplicate fields or sections,
    // arrays of the wrong length, trailing text or a NUL byte, and nesting deeper than 127.
    const std::string cases[] = {
        "",
        "nul\n",
        R"({"members": []} {})",
        "\xef\xbb\xbf{\"members\": []}",
        R"({"members": [], "members": []})",
        with_member(
            R"({"pubkey_hex": "b", "subnet": "s", "machine_id": "", "last_seen": "1", "lease_epoch": 1})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": 5, "machine_id": "", "last_seen": "1",
                        "lease_epoch": 1})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": "1"})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": -1})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": -0})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": 1.0})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": 1e1})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                        "lease_epoch": 18446744073709551616})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "label": "", "machine_id": "",
                        "last_seen": "1", "lease_epoch": 1})"),
        with_member(R"({"pubkey_hex": "b", "subnet": "s", "label": "", "machine_id": "", "last_seen": null,
                        "lease_epoch": 1})"),
        with_member(R"(["b", "s", "l", "m", "2", 3])"),
        with_member(R"(["b", "s", "l", "m", null, "2", 3, 4])"),
        with_member(R"("b")"),
        R"({"members": null})",
        R"({"members": {}})",
        R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s"}]})",
        R"({"tombstones": [["k", "s"]]})",
        R"({"tombstones": [["k", "s", "1", "2"]]})",
        R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": 1}]})",
        R"([[], [], []])",
        R"("roster")",
        "[1,",
        nested_address(125),  // 128 levels: top object, members list, member, then the address
        std::string("{\"members\": []}\0", 16),
    };
    for (const auto& text : cases) {
        write_text(file(), text);
        const RosterStore store = RosterStore::load();
        EXPECT_TRUE(store.members.empty() && store.tombstones.empty()) << text;
    }
    // One level shallower still loads, putting the limit at 127.
    write_text(file(), nested_address(124));  // exactly 127 levels deep
    EXPECT_EQ(RosterStore::load().members.size(), 1u);
    // An invalid byte in a key string also empties the roster.
    write_text(file(), "{\"members\": [{\"pubkey_hex\": \"\xff\"}]}");
    EXPECT_TRUE(RosterStore::load().members.empty());
}

TEST_F(RosterFile, SaveFailureIsRosterStoreIo) {
    write_text(home() / "blocker", "");
    // Both renderings carry the same OS message; only the prefix or the Io wrapper differs.
    const auto r = RosterStore{}.save_to(home() / "blocker" / "roster.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), "roster store io: Not a directory (os error 20)");
    EXPECT_EQ(debug_string(r.error()), R"x(Io("Not a directory (os error 20)"))x");

    RosterStore bad;
    // The key cannot be encoded, so saving fails before writing and the roster file is never
    // created.
    bad.members.push_back(entry("s", "\xff", 1));
    const auto encoded = bad.save_to(file());
    ASSERT_FALSE(encoded);
    EXPECT_EQ(to_string(encoded.error()).rfind("roster store io: ", 0), 0u);
    EXPECT_FALSE(fs::exists(file()));
}

// ---- lease epoch and host label ----

TEST_F(RosterFile, LeaseEpochFile) {
    // Whitespace at both ends is trimmed and one leading plus and leading zeros are accepted;
    // overflow, a minus sign, inner spaces, hex, decimals, an empty value and invalid bytes all
    // read as 0.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"42\n", 42},
        {" +7 ", 7},
        {"007", 7},
        {"0", 0},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
        {"-1", 0},
        {"1 2", 0},
        {"", 0},
        {"  ", 0},
        {"+", 0},
        {"++1", 0},
        {"0x10", 0},
        {"1.0", 0},
        {"\xef\xbc\x91", 0},  // FULLWIDTH DIGIT ONE
        {"\xe3\x80\x80"
         "5\xc2\xa0",
         5},
        {"\xff"
         "5",
         0},
    };
    const fs::path path = identity() / "epoch";
    for (const auto& [text, value] : cases) {
        write_text(path, text);
        EXPECT_EQ(LeaseEpochFile::load().value(), value) << text;
        // load_from keeps the path it was given, and path() returns it unchanged.
        EXPECT_EQ(LeaseEpochFile::load_from(path).path(), path);
    }
    // With the file gone, load gives 0 instead of failing.
    fs::remove(path);
    EXPECT_EQ(LeaseEpochFile::load().value(), 0u);
}

TEST(HostLabel, TrimmedComputerName) {
    // COMPUTERNAME is trimmed at both ends; blank, empty or invalid values give no label, without
    // falling back.
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {"  HOST-1  ", "HOST-1"}, {"\tmy host\r\n", "my host"}, {"host", "host"},
        {" \t\n", std::nullopt},  {"", std::nullopt},           {"bad\xff", std::nullopt},
    };
    for (const auto& [value, label] : cases) {
        ScopedEnv env("COMPUTERNAME", value);
        EXPECT_EQ(host_label(), label) << value.value_or("<unset>");
    }
    // Unset, the label comes from the OS computer name, trimmed the same way and absent only if
    // nothing remains.
    ScopedEnv unset("COMPUTERNAME", std::nullopt);
    const auto kernel = qel::os::computer_name();
    ASSERT_TRUE(kernel);
    EXPECT_EQ(host_label(), qel::os::trim_unicode_whitespace(*kernel).empty()
                                ? std::nullopt
                                : std::optional(qel::os::trim_unicode_whitespace(*kernel)));
}

}  // namespace
