// What the stores do with files that did not load, with keys given twice, with integers beyond 64 bits
// in opaque values, and with writers at the same time in one process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qel/store/atomic.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/home.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::json::Value;
using qel::test::read_text;
using qel::test::write_text;

namespace {

// A subnet record with every field a load requires. The tests splice it into larger texts, and
// `MEMBER` below plays the same part for the roster.
const std::string SUBNET = R"({"name": "home", "seed_hex": "s", "epoch": 1, "created": "1"})";
const std::string MEMBER =
    R"({"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1", "lease_epoch": 1})";

// One store as these tests use it: a file that loads, one with a key given twice in a record, how many
// things a load finds, and a save of the store's everyday kind that adds one thing.
struct Kind {
    // The store's file name inside the `identity()` directory.
    const char* file;
    // Text that loads and gives exactly one thing.
    std::string good;
    // Text like `good`, but with one key given twice inside an object the store reads itself.
    std::string repeated_in_record;
    // Everything a fresh load finds; 0 when the load fell back to the empty store.
    std::function<std::size_t()> count;
    // Performs the store's ordinary write of one more thing and reports whether it succeeded.
    std::function<bool()> save;
};

std::vector<Kind> kinds() {
    return {
        {"subnet.json", R"({"subnets": [)" + SUBNET + "]}",
         R"({"subnets": [{"name": "home", "seed_hex": "s", "epoch": 1, "epoch": 2, "created": "1"}]})",
         [] { return SubnetStore::load().subnets.size(); },
         [] {
             // `update` loads the file as it is now, runs the change, then saves. The inner lambda
             // reports whether `add` took the name.
             return SubnetStore::update([](SubnetStore& s) { return s.add("new", Seed{}, 1).has_value(); })
                 .has_value();
         }},
        {"roster.json", R"({"members": [)" + MEMBER + R"(], "tombstones": []})",
         R"({"members": [], "tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": "1", "stamp": "2"}]})",
         [] {
             // Tombstones are counted too, because the roster's repeated-key case and its save
             // both concern a tombstone.
             const auto r = RosterStore::load();
             return r.members.size() + r.tombstones.size();
         },
         [] {
             // A fresh roster with one tombstone is saved whole, so whatever the damaged file held
             // is never merged in.
             RosterStore r;
             r.add_tombstone("s", "k", "1");
             return r.save().has_value();
         }},
        {"peer-addrs.json", R"({"addrs": {"k": {"id": "k"}}})", R"({"addrs": {"k": 1}, "addrs": {}})",
         [] { return PeerAddrStore::load_from(peer_addrs_path()).addrs.size(); },
         [] { return PeerAddrStore::record(peer_addrs_path(), "new", Value(1)).has_value(); }},
    };
}

class StoreSafety : public qel::test::TempHomeTest {
  protected:
    // A store file's path inside the test's identity directory.
    fs::path at(const char* file) const { return identity() / file; }
};

TEST_F(StoreSafety, ADamagedFileIsKeptAsideOnceBeforeTheSaveReplacesIt) {
    for (const Kind& kind : kinds()) {
        std::string trailing_comma = kind.good;
        // Puts ", " before the last closing brace; for example `{"subnets": [...]}` becomes
        // `{"subnets": [...], }`.
        trailing_comma.insert(trailing_comma.rfind('}'), ", ");
        // Four damages: bytes put before the text, a trailing comma, the last three characters cut
        // off, and a key given twice.
        const std::string damages[] = {
            "\xef\xbb\xbf" + kind.good,
            trailing_comma,
            kind.good.substr(0, kind.good.size() - 3),
            kind.repeated_in_record,
        };
        for (const std::string& damaged : damages) {
            SCOPED_TRACE(std::string(kind.file) + ": " + damaged);
            // Each round starts without the store file or any kept copy from the round before.
            fs::remove_all(identity());
            write_text(at(kind.file), damaged);
            // The stale copy must be replaced by the current damaged text, as checked below.
            write_text(damaged_path_for(at(kind.file)), "an older damaged file");

            testing::internal::CaptureStderr();
            EXPECT_EQ(kind.count(), 0u);  // the load is silent and gives the empty store
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

            testing::internal::CaptureStderr();
            // Two saves but only one STORE_DAMAGED line: by the second save the file loads, so
            // nothing more is kept aside and the kept copy stays the damaged text.
            ASSERT_TRUE(kind.save());
            ASSERT_TRUE(kind.save());
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string("STORE_DAMAGED: ") + kind.file + " kept as " + kind.file + ".damaged\n");
            EXPECT_EQ(read_text(damaged_path_for(at(kind.file))), damaged);
            // One thing after two saves. The second subnet add finds "new" present and changes
            // nothing, the second peer record repeats the same key and value, and the roster
            // writes a new one-tombstone store each time.
            EXPECT_EQ(kind.count(), 1u);
        }

        // A missing file or one that loads is no reason to keep anything aside.
        for (const bool present : {false, true}) {
            fs::remove_all(identity());
            if (present) write_text(at(kind.file), kind.good);
            testing::internal::CaptureStderr();
            ASSERT_TRUE(kind.save()) << kind.file;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << kind.file;
            EXPECT_FALSE(fs::exists(damaged_path_for(at(kind.file)))) << kind.file;
        }
    }
}

TEST_F(StoreSafety, SaveToOfAWholeStoreKeepsADamagedFileToo) {
    write_text(at("subnet.json"), "{\"subnets\": [" + SUBNET + ",]}");
    testing::internal::CaptureStderr();
    // Saving an empty store without any update still keeps the unreadable file aside before
    // writing over it.
    ASSERT_TRUE(SubnetStore{}.save());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "STORE_DAMAGED: subnet.json kept as subnet.json.damaged\n");
    EXPECT_EQ(read_text(at("subnet.json.damaged")), "{\"subnets\": [" + SUBNET + ",]}");
    // The saved form uses two-space indents and has no final newline.
    EXPECT_EQ(read_text(at("subnet.json")), "{\n  \"subnets\": []\n}");
}

// ---- keys given twice ---------------------------------------------------------------------------

struct Loads {
    // Text written over the store file before the load.
    std::string text;
    std::size_t found;  // 0: the load gives the empty store
};

// Each case overwrites the same file, so the cases are independent and their order does not
// matter.
void expect_loads(const fs::path& file, const std::vector<Loads>& cases,
                  const std::function<std::size_t()>& count) {
    for (const auto& c : cases) {
        write_text(file, c.text);
        EXPECT_EQ(count(), c.found) << c.text;
    }
}

// Unknown values may hold repeated keys or huge integers. A key repeated in the top-level object
// or in a subnet record empties the store, even the unknown key `x`, and so does an epoch too
// large to hold.
TEST_F(StoreSafety, SubnetStoreRefusesARepeatedKeyOnlyInItsOwnObjects) {
    // Repeated keys nested where the store never reads.
    const std::string dup_inside = R"({"a": 1, "a": [{"b": 2, "b": 3}]})";
    expect_loads(
        at("subnet.json"),
        {
            {R"({"subnets": [)" + SUBNET + R"(], "x": )" + dup_inside + "}", 1},
            {R"({"subnets": [{"name": "home", "x": )" + dup_inside +
                 R"(, "seed_hex": "s", "epoch": 1, "created": "1"}]})",
             1},
            {R"({"subnets": [)" + SUBNET + R"(], "x": 123456789012345678901234567890})", 1},
            {R"({"subnets": [)" + SUBNET + R"(], "x": 1, "x": 1})", 0},
            {R"({"subnets": [)" + SUBNET + R"(], "subnets": [)" + SUBNET + "]}", 0},
            {R"({"subnets": [{"name": "a", "name": "a", "seed_hex": "s", "epoch": 1, "created": "1"}]})", 0},
            {R"({"subnets": [{"name": "a", "q": 1, "q": 1, "seed_hex": "s", "epoch": 1, "created": "1"}]})",
             0},
            {R"({"subnets": [{"name": "a", "seed_hex": "s", "epoch": 123456789012345678901234567890,
                          "created": "1"}]})",
             0},
        },
        [] { return SubnetStore::load().subnets.size(); });
}

TEST_F(StoreSafety, RosterRefusesARepeatedKeyOnlyInItsOwnObjects) {
    // A member record with `extra` put after `lease_epoch` and before its closing brace.
    const auto with = [](const std::string& extra) {
        return R"({"members": [{"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "", "last_seen": "1",
                   "lease_epoch": 1)" +
               extra + "}]}";
    };
    // `address` and `note` are opaque inside a member: repeats or 30 digits within them load, but
    // `note` given twice in the member does not. The last case replaces the 1 of `lease_epoch`
    // with 30 digits, which empties the store.
    expect_loads(
        at("roster.json"),
        {
            {R"({"members": [)" + MEMBER + R"(], "x": {"a": 1, "a": 2}})", 1},
            {with(R"(, "address": {"id": "a", "id": "b", "n": [{"k": 1, "k": 2}]})"), 1},
            {with(R"(, "address": [123456789012345678901234567890])"), 1},
            {with(R"(, "note": {"k": 1, "k": 2})"), 1},
            {R"({"members": [)" + MEMBER + R"(], "x": 1, "x": 2})", 0},
            {R"({"members": [], "members": []})", 0},
            {with(R"(, "label": "again")"), 0},
            {with(R"(, "note": 1, "note": 2)"), 0},
            {R"({"tombstones": [{"pubkey_hex": "k", "subnet": "s", "stamp": "1", "q": 0, "q": 0}]})", 0},
            {with("").replace(with("").find("1}"), 1, "123456789012345678901234567890"), 0},
        },
        [] { return RosterStore::load().members.size(); });
}

// Only `addrs` given twice refuses the peer book. A key repeated inside the `addrs` map still
// loads, and the next check shows which value is kept.
TEST_F(StoreSafety, PeerBookAndAttachmentsRefuseOnlyTheirOwnKeyTwice) {
    expect_loads(at("peer-addrs.json"),
                 {
                     {R"({"x": 1, "x": 2, "addrs": {"k": 1}})", 1},
                     {R"({"addrs": {"k": 1, "k": {"a": 1, "a": 2}}, "y": {"b": 0, "b": 0}})", 1},
                     {R"({"addrs": {"k": 123456789012345678901234567890}})", 1},
                     {R"({"addrs": {"k": 1}, "addrs": {"k": 1}})", 0},
                 },
                 [] { return PeerAddrStore::load_from(peer_addrs_path()).addrs.size(); });
    const auto book = [&] {
        write_text(at("peer-addrs.json"), R"({"addrs": {"k": 1, "k": {"a": 1, "a": 2}}})");
        return PeerAddrStore::load_from(peer_addrs_path());
    }();
    // The later "k" wins, and within it the later "a".
    EXPECT_EQ(qel::json::dump_compact(book.addrs.at("k")).value(), R"({"a":2})");

    // Only `detached` given twice refuses the attachment store.
    expect_loads(at("attachment.json"),
                 {
                     {R"({"x": {"a": 1, "a": 2}, "x": 0, "detached": ["home"]})", 1},
                     {R"({"detached": ["home"], "detached": ["home"]})", 0},
                 },
                 [] { return AttachmentStore::load().detached.size(); });
}

// ---- integers beyond 64 bits in opaque values ---------------------------------------------------

TEST_F(StoreSafety, AnOpaqueAddressWithAThirtyDigitIntegerRoundTrips) {
    // Both integers lie beyond the 64-bit range, one positive and one negative.
    const std::string address =
        R"({"id": "a", "port": 123456789012345678901234567890, "n": [-98765432109876543210987654321]})";
    write_text(
        at("roster.json"), R"({"members": [{"pubkey_hex": "a", "subnet": "s", "label": "", "machine_id": "",
        "address": )" + address +
                               R"(, "last_seen": "1", "lease_epoch": 1}]})");
    const auto roster = RosterStore::load();
    ASSERT_EQ(roster.members.size(), 1u);
    ASSERT_TRUE(roster.members[0].address);
    const std::string compact =
        R"({"id":"a","port":123456789012345678901234567890,"n":[-98765432109876543210987654321]})";
    // The compact dump keeps each digit exactly as read.
    EXPECT_EQ(qel::json::dump_compact(*roster.members[0].address).value(), compact);
    ASSERT_TRUE(roster.save());
    // The saved pretty form writes the same digits back.
    EXPECT_NE(read_text(at("roster.json")).find("\"port\": 123456789012345678901234567890,"),
              std::string::npos);
    EXPECT_EQ(RosterStore::load().members, roster.members);

    ASSERT_TRUE(PeerAddrStore::record(peer_addrs_path(), "a", *roster.members[0].address));
    const auto book = PeerAddrStore::load_from(peer_addrs_path());
    EXPECT_EQ(qel::json::dump_compact(book.addrs.at("a")).value(), compact);
    // The same digits are the same value: nothing to write.
    const auto written = fs::last_write_time(peer_addrs_path());
    // Moving the time back an hour makes a rewrite show even on file systems with coarse
    // timestamps.
    fs::last_write_time(peer_addrs_path(), written - std::chrono::hours(1));
    ASSERT_TRUE(PeerAddrStore::record(peer_addrs_path(), "a", book.addrs.at("a")));
    // Recording a value equal to the stored one leaves the file untouched.
    EXPECT_EQ(fs::last_write_time(peer_addrs_path()), written - std::chrono::hours(1));
}

// ---- load, change, save ----------------------------------------------------------------------------

TEST_F(StoreSafety, TwoThreadsRecordingAtOnceKeepEveryEntry) {
    // Keys a0..a99 and b0..b99 never collide, so any lost update shows as fewer than 200 entries.
    constexpr int PER_THREAD = 100;
    std::vector<std::thread> threads;
    // One counter per thread, each written only by its own thread.
    std::vector<int> failures(2, 0);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::string key = std::string(1, static_cast<char>('a' + t)) + std::to_string(i);
                if (!PeerAddrStore::record(peer_addrs_path(), key, Value(i))) ++failures[t];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(2, 0));
    EXPECT_EQ(PeerAddrStore::load_from(peer_addrs_path()).addrs.size(), 2u * PER_THREAD);
}

TEST_F(StoreSafety, UpdateAppliesItsChangeToTheFileAsItIsNow) {
    // A copy loaded long before any save is not refreshed by later updates.
    SubnetStore held = SubnetStore::load();  // loaded long before the save, as a pairing does
    ASSERT_TRUE(SubnetStore::update([](SubnetStore& s) { return s.add("other", Seed{}, 1).has_value(); }));
    const auto saved =
        SubnetStore::update([](SubnetStore& s) { return s.add("mine", Seed{}, 2).has_value(); });
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->subnets.size(), 2u);
    EXPECT_EQ(SubnetStore::load().subnets, saved->subnets);
    EXPECT_EQ(saved->subnets[0].name, "other");
    EXPECT_TRUE(held.subnets.empty());
}

TEST_F(StoreSafety, AnUpdateThatChangesNothingNeedsNoLockAndWritesNothing) {
    ASSERT_TRUE(PeerAddrStore::record(peer_addrs_path(), "k", Value(1)));
    const std::string before = read_text(at("peer-addrs.json"));
    // Nothing can take the lock of a file whose lock file is a directory.
    fs::remove(at("peer-addrs.json.lock"));
    fs::create_directories(at("peer-addrs.json.lock"));

    // The same value as stored needs neither the lock nor a write, so it succeeds.
    EXPECT_TRUE(PeerAddrStore::record(peer_addrs_path(), "k", Value(1)));
    // A changed value needs the lock, so it fails and the file keeps its old text.
    const auto changed = PeerAddrStore::record(peer_addrs_path(), "k", Value(2));
    ASSERT_FALSE(changed);
    EXPECT_EQ(read_text(at("peer-addrs.json")), before);
    bool called = false;
    // The comma operator records the call, then yields false for "no change". The update still
    // succeeds and never creates `roster.json`.
    const auto untouched = RosterStore::update([&](RosterStore&) { return called = true, false; });
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(called);
    EXPECT_FALSE(fs::exists(at("roster.json")));
}

template <class T, class E>
std::string outcome(const std::expected<T, E>& result) {
    using qel::os::to_string;
    using qel::store::to_string;
    // Both `to_string` overloads are in scope, so the one matching the error type is chosen; the
    // peer record's error has no store prefix.
    return (result ? std::string("saved") : to_string(result.error())) + "\n";
}

// What a save of each store in the home gives, one line each, from a child process that gives up the
// right to write anywhere first when this process has it.
std::string saves_without_the_right_to_write() {
    // The child's results come back through a pipe, because its checks cannot report to this
    // process's test.
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Permission bits do not bind root, so a root run first drops to a non-root group and
        // user. The group comes first, since after `setuid` the process could no longer change it.
        // If the drop fails, the parent reads nothing.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
        const std::string out = outcome(SubnetStore{}.save()) + outcome(RosterStore{}.save()) +
                                outcome(PeerAddrStore::record(peer_addrs_path(), "k", Value(1)));
        ::_exit(::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent's write end is already closed, so the read reaches end of file once the child is
    // gone.
    std::string out;
    char buf[512];
    // Reads until end of file, retrying when a signal interrupts and stopping on any other error.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n < 0 && errno != EINTR) break;
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(StoreSafety, ASaveWhereTheUserMayNotWriteSaysSo) {
    using fs::perms;
    const perms read_and_search = perms::owner_read | perms::owner_exec | perms::group_read |
                                  perms::group_exec | perms::others_read | perms::others_exec;
    fs::create_directories(identity());
    // The home stays writable, but `identity()` is only readable and searchable, so no store file
    // can be created in it.
    fs::permissions(home(), read_and_search | perms::owner_write);
    fs::permissions(identity(), read_and_search);
    const std::string saves = saves_without_the_right_to_write();
    // Write rights return before any check, so the temporary home can be removed afterwards.
    fs::permissions(identity(), perms::owner_all);
    EXPECT_EQ(saves,
              "subnet store io: Permission denied (os error 13)\n"
              "roster store io: Permission denied (os error 13)\n"
              "Permission denied (os error 13)\n");
}

TEST_F(StoreSafety, StoreFilesHaveOwnerOnlyLockFilesBesideThem) {
    ASSERT_TRUE(SubnetStore{}.save());
    ASSERT_TRUE(RosterStore{}.save());
    ASSERT_TRUE(PeerAddrStore::record(peer_addrs_path(), "k", Value(1)));
    for (const char* lock : {"subnet.json.lock", "roster.json.lock", "peer-addrs.json.lock"}) {
        // Each lock file sits beside its store and is readable and writable by its owner only.
        EXPECT_EQ(fs::status(at(lock)).permissions(), fs::perms::owner_read | fs::perms::owner_write) << lock;
    }
    // The lock and kept-copy paths add a suffix to the full store path.
    EXPECT_EQ(lock_path_for("/d/subnet.json"), "/d/subnet.json.lock");
    EXPECT_EQ(damaged_path_for("/d/subnet.json"), "/d/subnet.json.damaged");
}

}  // namespace
