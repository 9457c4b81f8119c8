/*
 * Checks write_atomic, which writes the bytes to a ".tmp" sibling and renames it over the target,
 * together with its helper functions. The fixture injects rename and sleep so tests can count
 * rename attempts and record pauses without waiting. The cases pin down which errors are retried
 * and for how long, that a failure leaves no temporary file, that the target ends up owner read
 * and write only, and that threads writing one target each leave a whole file.
 */
#include "qel/store/atomic.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "qel/testing/home.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::os::IoError;
using qel::os::IoErrorKind;
using qel::test::read_text;

namespace {

class AtomicWrite : public ::testing::Test {
  protected:
    AtomicWrite() : dir_(qel::os::TempDir::create().value()) {}
    fs::path target() const { return dir_.path() / "subnet.json"; }

    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
        return out;
    }

    // A rename that fails with `code` for its first `failures` calls, then really renames.
    RenameFn failing_rename(int code, int failures) {
        return
            [this, code, failures](const fs::path& from, const fs::path& to) -> std::expected<void, IoError> {
                ++renames_;
                // Every attempt must rename the same temporary sibling, and it must still exist,
                // so a retry neither rewrites nor loses it.
                EXPECT_EQ(from, dir_.path() / "subnet.json.tmp");
                EXPECT_TRUE(fs::exists(from));
                if (renames_ <= failures) return std::unexpected(IoError::from_errno(code));
                return system_rename(from, to);
            };
    }
    SleepFn recording_sleep() {
        // Records the requested pause in milliseconds instead of sleeping, so the backoff sequence
        // can be compared exactly.
        return [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
    }

    qel::os::TempDir dir_;
    int renames_ = 0;
    std::vector<long> sleeps_;
};

TEST_F(AtomicWrite, LeavesExactlyTheTarget) {
    ASSERT_TRUE(write_atomic(target(), qel::os::as_bytes("old")));
    ASSERT_TRUE(write_atomic(target(), qel::os::as_bytes("{\n  \"a\": []\n}")));
    EXPECT_EQ(read_text(target()), "{\n  \"a\": []\n}");
    EXPECT_EQ(files(), std::vector<fs::path>{"subnet.json"});
}

TEST_F(AtomicWrite, MissingDirectoryIsNotFoundAndCreatesNothing) {
    const auto r = write_atomic(dir_.path() / "nope" / "subnet.json", qel::os::as_bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
    EXPECT_TRUE(files().empty());
}

TEST_F(AtomicWrite, TransientFailuresAreRetriedWithGrowingPauses) {
    ASSERT_TRUE(
        write_atomic(target(), qel::os::as_bytes("data"), failing_rename(EBUSY, 3), recording_sleep()));
    // Three EBUSY failures and then a real rename make four attempts, with pauses of
    // retry_backoff(1..3) = 2, 4 and 6 ms.
    EXPECT_EQ(renames_, 4);
    EXPECT_EQ(sleeps_, (std::vector<long>{2, 4, 6}));
    EXPECT_EQ(read_text(target()), "data");
    EXPECT_EQ(files(), std::vector<fs::path>{"subnet.json"});
}

TEST_F(AtomicWrite, GivesUpAfterTenRenames) {
    const auto r =
        write_atomic(target(), qel::os::as_bytes("data"), failing_rename(EACCES, 1000), recording_sleep());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EACCES);
    // EACCES counts as transient but never clears: there are ten attempts and nine pauses of 2
    // through 18 ms, and then the last error is returned.
    EXPECT_EQ(renames_, 10);
    EXPECT_EQ(sleeps_, (std::vector<long>{2, 4, 6, 8, 10, 12, 14, 16, 18}));
    EXPECT_TRUE(files().empty());  // the temporary file is removed
}

TEST_F(AtomicWrite, OtherErrorsAreNotRetried) {
    ASSERT_TRUE(write_atomic(target(), qel::os::as_bytes("kept")));
    const auto r =
        write_atomic(target(), qel::os::as_bytes("new"), failing_rename(ENOENT, 1000), recording_sleep());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, ENOENT);
    // ENOENT is not transient, so there is one attempt and no pause, and the earlier content stays
    // in place.
    EXPECT_EQ(renames_, 1);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(read_text(target()), "kept");
    EXPECT_EQ(files(), std::vector<fs::path>{"subnet.json"});
}

TEST_F(AtomicWrite, TargetIsOwnerOnly) {
    ASSERT_TRUE(qel::os::write_file(target(), qel::os::as_bytes("old")));
    fs::permissions(target(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(write_atomic(target(), qel::os::as_bytes("seed")));
    // The old file was readable by group and others, yet after the write only owner read and write
    // remain, so the mode is not carried over from the replaced file.
    EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AtomicWrite, ConcurrentWritersOfOneTargetAllSucceedWhole) {
    const std::string texts[] = {std::string(100000, 'a'), std::string(10, 'b'), std::string(50000, 'c')};
    std::vector<std::thread> writers;
    std::vector<int> failures(std::size(texts), 0);
    for (std::size_t t = 0; t < std::size(texts); ++t) {
        writers.emplace_back([&, t] {
            // Three threads make 30 writes each, of very different sizes. Every call must succeed,
            // and the file must end up equal to one whole text, never a mix.
            for (int i = 0; i < 30; ++i) {
                if (!write_atomic(target(), qel::os::as_bytes(texts[t]))) ++failures[t];
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures, std::vector<int>(std::size(texts), 0));
    const std::string last = read_text(target());
    EXPECT_TRUE(last == texts[0] || last == texts[1] || last == texts[2]);
    EXPECT_EQ(files(), std::vector<fs::path>{"subnet.json"});
}

TEST(Atomic, TransientErrors) {
    EXPECT_TRUE(is_transient(IoError::from_errno(EACCES)));
    EXPECT_TRUE(is_transient(IoError::from_errno(EPERM)));
    EXPECT_TRUE(is_transient(IoError::from_errno(EBUSY)));
    EXPECT_FALSE(is_transient(IoError::from_errno(ENOENT)));
    EXPECT_FALSE(is_transient(IoError::from_errno(EEXIST)));
    // The error kind counts as well as the OS code: a PermissionDenied with code 0 is transient,
    // while an Other error with the same message is not.
    EXPECT_TRUE(is_transient(IoError{IoErrorKind::PermissionDenied, 0, "denied"}));
    EXPECT_FALSE(is_transient(IoError::other("denied")));
}

TEST(Atomic, BackoffIsTwiceTheAttemptsCappedAtFifty) {
    // Backoff is 2 * n milliseconds, capped at 50: n = 25 reaches the cap, and UINT32_MAX stays at
    // it.
    const std::pair<std::uint32_t, long> cases[] = {{0, 0},   {1, 2},   {9, 18},
                                                    {25, 50}, {26, 50}, {UINT32_MAX, 50}};
    for (const auto& [n, ms] : cases) EXPECT_EQ(retry_backoff(n).count(), ms) << n;
}

TEST(Atomic, TemporarySibling) {
    EXPECT_EQ(temp_path_for("/d/subnet.json"), "/d/subnet.json.tmp");
    EXPECT_EQ(temp_path_for("roster.json"), "roster.json.tmp");
    // For a path ending in a slash, or a file name holding the byte \xff, the temporary is
    // epoch.tmp in the same directory instead of the name plus .tmp.
    EXPECT_EQ(temp_path_for("/d/"), "/d/epoch.tmp");
    EXPECT_EQ(temp_path_for("/d/\xff.json"), "/d/epoch.tmp");
}

}  // namespace
