#include "qel/store/commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qel/store/atomic.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/home.hpp"

namespace qel::store {
namespace {

namespace fs = std::filesystem;
using qel::test::read_text;
using qel::test::write_text;

const Seed SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

class Commit : public qel::test::TempHomeTest {
  protected:
    // The three stores of a pairing, each with one old entry on disk.
    void SetUp() override {
        SubnetStore subnets;
        ASSERT_TRUE(subnets.add("old", SEED, 1));
        ASSERT_TRUE(subnets.save());
        RosterStore roster;
        roster.upsert("old", "k-old", "", "", std::nullopt, "1", 0);
        ASSERT_TRUE(roster.save());
        ASSERT_TRUE(PeerAddrStore::record(peer_addrs_path(), "k-old", json::Value("there")));
    }

    // Adds subnet "new", the roster entry that goes with it (read from what the subnet step saved) and
    // a peer address, in that order.
    void add_pairing(StoreCommit& commit) {
        SubnetStore::update_in(commit, subnet_path(), [this](SubnetStore& s) {
            (void)s.add("new", SEED, 2);
            saved_names.clear();
            for (const auto& r : s.subnets) saved_names.push_back(r.name);
            return true;
        });
        RosterStore::update_in(commit, roster_path(), [this](RosterStore& r) {
            for (const auto& name : saved_names) r.upsert(name, "k-new", "", "", std::nullopt, "2", 0);
            return true;
        });
        PeerAddrStore::update_in(commit, peer_addrs_path(),
                                 [](PeerAddrStore& book) { return book.set("k-new", json::Value("here")); });
    }

    // Which of the three files hold this pairing's change; each must load as old or new.
    std::vector<bool> saved() const {
        const auto subnets = SubnetStore::load();
        const auto roster = RosterStore::load();
        const auto book = PeerAddrStore::load_from(peer_addrs_path());
        EXPECT_TRUE(subnets.find("old"));
        EXPECT_TRUE(std::ranges::any_of(roster.members,
                                        [](const RosterEntry& m) { return m.pubkey_hex == "k-old"; }));
        EXPECT_EQ(book.addrs.count("k-old"), 1u);
        return {subnets.find("new") != nullptr, roster.snapshot("new").first.size() == 1,
                book.addrs.count("k-new") == 1};
    }

    std::vector<std::string> saved_names;
};

TEST_F(Commit, SavesEveryStepWithLaterChangesSeeingEarlierOnes) {
    StoreCommit commit;
    add_pairing(commit);
    ASSERT_TRUE(commit.run());
    EXPECT_EQ(saved(), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(saved_names, (std::vector<std::string>{"old", "new"}));
    // Only the stores and their lock files remain.
    for (const auto& entry : fs::directory_iterator(identity()))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    EXPECT_EQ(fs::status(subnet_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Commit, AStepThatChangesNothingLeavesItsFile) {
    const std::string before = read_text(peer_addrs_path());
    StoreCommit commit;
    PeerAddrStore::update_in(commit, peer_addrs_path(), [](PeerAddrStore&) { return false; });
    ASSERT_TRUE(commit.run());
    EXPECT_EQ(read_text(peer_addrs_path()), before);
}

// A crash between two renames, at each point: every file is whole, old or new, and the new ones are the
// first steps. The temporaries it leaves do not hinder the next commit.
TEST_F(Commit, AStopBetweenRenamesLeavesTheFirstStepsSaved) {
    for (std::size_t stop = 0; stop <= 3; ++stop) {
        fs::remove_all(identity());
        SetUp();
        StoreCommit commit;
        add_pairing(commit);
        CommitHooks hooks;
        hooks.before_rename = [stop](std::size_t step, const fs::path&) { return step < stop; };
        const auto outcome = commit.run(hooks);
        if (stop < 3) {
            ASSERT_FALSE(outcome) << stop;
            EXPECT_EQ(outcome.error().step, stop);
        }
        std::vector<bool> expected(3, false);
        for (std::size_t i = 0; i < stop; ++i) expected[i] = true;
        EXPECT_EQ(saved(), expected) << stop;

        StoreCommit again;
        add_pairing(again);
        ASSERT_TRUE(again.run()) << stop;
        EXPECT_EQ(saved(), (std::vector<bool>{true, true, true})) << stop;
    }
}

TEST_F(Commit, AFailedRenameEndsTheCommitThere) {
    // A directory in the roster's place: its rename fails.
    ASSERT_TRUE(os::remove_file(roster_path()));
    ASSERT_TRUE(os::create_dirs(roster_path() / "x"));
    StoreCommit commit;
    add_pairing(commit);
    const auto outcome = commit.run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().step, 1u);
    EXPECT_TRUE(SubnetStore::load().find("new"));
    EXPECT_EQ(PeerAddrStore::load_from(peer_addrs_path()).addrs.count("k-new"), 0u);
    EXPECT_FALSE(fs::exists(temp_path_for(roster_path())));
    EXPECT_FALSE(fs::exists(temp_path_for(peer_addrs_path())));
}

TEST_F(Commit, ADamagedFileIsKeptAsideBeforeItsRename) {
    write_text(roster_path(), "{\"members\": [],}");
    StoreCommit commit;
    add_pairing(commit);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(commit.run());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "STORE_DAMAGED: roster.json kept as roster.json.damaged\n");
    EXPECT_EQ(read_text(damaged_path_for(roster_path())), "{\"members\": [],}");
    EXPECT_EQ(RosterStore::load().snapshot("new").first.size(), 1u);
}

// Locks go in the byte order of their paths, whatever the order of the steps: with the later lock held
// elsewhere, the commit holds the earlier one while it waits.
TEST_F(Commit, TakesTheLocksInTheOrderOfTheirPaths) {
    auto held = os::FileLock::acquire(lock_path_for(subnet_path()));
    ASSERT_TRUE(held);
    StoreCommit commit;
    SubnetStore::update_in(commit, subnet_path(),
                           [](SubnetStore& s) { return s.add("new", SEED, 2).has_value(); });
    PeerAddrStore::update_in(commit, peer_addrs_path(),
                             [](PeerAddrStore& book) { return book.set("k-new", json::Value("here")); });
    std::thread runner([&] { EXPECT_TRUE(commit.run()); });

    const os::UniqueFd probe(::open(lock_path_for(peer_addrs_path()).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(probe.get(), 0);
    bool earlier_held = false;
    for (int i = 0; i < 3000 && !earlier_held; ++i) {
        if (::flock(probe.get(), LOCK_EX | LOCK_NB) == 0) {
            ::flock(probe.get(), LOCK_UN);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            earlier_held = true;
        }
    }
    EXPECT_TRUE(earlier_held);
    EXPECT_FALSE(SubnetStore::load().find("new"));
    held->release();
    runner.join();
    EXPECT_TRUE(SubnetStore::load().find("new"));
}

}  // namespace
}  // namespace qel::store
