/*
 * Exercises the qel::os services against the real system. It covers environment reads through
 * ScopedEnv guards, tables for UTF-8 checking, trimming and quoting, and file writes, errors,
 * directories and locks inside a fresh TempDir for each test. It also checks the machine
 * identifier and what status_line, write_stderr and fatal put on standard error. Standard error is
 * captured at the descriptor level, so raw writes to descriptor 2 are seen too.
 */
#include "qel/os/os.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "qel/os/bytes.hpp"

namespace fs = std::filesystem;
using namespace qel::os;

namespace {

// A name used only here, so each ScopedEnv puts back whatever the process had before.
constexpr const char* VAR = "QEL_OS_TEST_VAR";

TEST(Env, ReadsUnsetInvalidAndValidValues) {
    {
        // An unset variable is told apart from a set one: the empty value set further down is
        // present and reads as "".
        ScopedEnv guard(VAR, std::nullopt);
        EXPECT_EQ(env_var(VAR).error(), EnvError::NotPresent);
    }
    {
        ScopedEnv guard(VAR, "\xff\xfe");
        EXPECT_EQ(env_var(VAR).error(), EnvError::NotUnicode);
    }
    {
        // Spaces around the value are returned as they are, because env_var does not trim.
        ScopedEnv guard(VAR, " caf\xc3\xa9 ");
        EXPECT_EQ(env_var(VAR).value(), " caf\xc3\xa9 ");
    }
    {
        ScopedEnv guard(VAR, "");
        EXPECT_EQ(env_var(VAR).value(), "");
    }
}

TEST(Env, ScopedEnvRestoresTheFormerValue) {
    ScopedEnv outer(VAR, "before");
    {
        // The inner guard unsets; its destructor must restore the outer guard's value rather than
        // leave the variable unset.
        ScopedEnv inner(VAR, std::nullopt);
        EXPECT_FALSE(env_var(VAR).has_value());
    }
    EXPECT_EQ(env_var(VAR).value(), "before");
}

TEST(Env, ComputerNameFallsBackToTheKernelHostName) {
    {
        ScopedEnv guard("COMPUTERNAME", "HOST-1");
        EXPECT_EQ(computer_name().value(), "HOST-1");
    }
    {
        // A malformed COMPUTERNAME is reported as NotUnicode, with no fallback to the host name.
        ScopedEnv guard("COMPUTERNAME", "\xc0\x80");
        EXPECT_EQ(computer_name().error(), EnvError::NotUnicode);
    }
    ScopedEnv guard("COMPUTERNAME", std::nullopt);
    // This uses the same zeroed 256-byte buffer and one-byte reserve as computer_name, so even a
    // cut-off name compares equal.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(computer_name().value(), host);
}

TEST(Text, Utf8Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Each invalid case targets one rule of utf8_sequence: a continuation byte as lead, a sequence
    // cut short by the end, the overlong check through min, the surrogate range, the 0x10ffff
    // ceiling, and a lead byte from 0xf8 up.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\x7f", true},
        {"\x80", false},              // lone continuation byte
        {"\xc3", false},              // truncated
        {"\xc0\x80", false},          // overlong NUL
        {"\xe0\x80\xaf", false},      // overlong slash
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"ok\xe2\x82", false},
    };
    // On failure the input is shown as hex, since it may not be printable.
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << hex_lower(as_bytes(c.text));
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string in, out;
    };
    // Vertical tab and form feed fall within 0x09 to 0x0d, and inner spaces stay.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n HOST-1 \n", "HOST-1"},
        {"a b", "a b"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},      // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xe2\x80\xa8y\xc2\x85", "y"},      // LINE SEPARATOR, NEXT LINE
        {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},  // ZERO WIDTH SPACE is not White_Space
        {"\x0b\x0c+7\x0b", "+7"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << hex_lower(as_bytes(c.in));
}

TEST(Text, DebugQuote) {
    EXPECT_EQ(debug_quote(""), R"("")");
    EXPECT_EQ(debug_quote("duetlink"), R"("duetlink")");
    EXPECT_EQ(debug_quote("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(debug_quote("l1\nl2\r\t"), R"("l1\nl2\r\t")");
    EXPECT_EQ(debug_quote(std::string("x\0y", 3)), R"("x\0y")");
    EXPECT_EQ(debug_quote("\x1b\x7f"), R"("\u{1b}\u{7f}")");
    // C1 controls (U+0080 to U+009F) are control characters too; U+00A0 is not.
    EXPECT_EQ(debug_quote("a\xc2\x80\xc2\x9f\xc2\xa0"), "\"a\\u{80}\\u{9f}\xc2\xa0\"");
    EXPECT_EQ(debug_quote("caf\xc3\xa9 '/'"), "\"caf\xc3\xa9 '/'\"");
}

class Files : public ::testing::Test {
  protected:
    // The optional lets SetUp build the directory, as TempDir has no default constructor;
    // destroying the fixture removes the directory after each test.
    void SetUp() override { dir_.emplace(TempDir::create().value()); }
    fs::path at(const char* name) const { return dir_->path() / name; }
    std::optional<TempDir> dir_;
};

TEST_F(Files, WriteReadRenameRemove) {
    // The length argument keeps the embedded NUL, checking that neither the write nor the read
    // stops at it.
    const std::string text("one\ntwo\0three", 13);
    ASSERT_TRUE(write_file(at("a"), as_bytes(text)));
    EXPECT_EQ(read_file(at("a")).value(), text);
    ASSERT_TRUE(write_file(at("a"), as_bytes("x")));  // truncates
    EXPECT_EQ(read_file(at("a")).value(), "x");
    ASSERT_TRUE(write_file(at("b"), as_bytes("old")));
    ASSERT_TRUE(rename_file(at("a"), at("b")));  // replaces
    EXPECT_EQ(read_file(at("b")).value(), "x");
    EXPECT_FALSE(fs::exists(at("a")));
    ASSERT_TRUE(remove_file(at("b")));
    EXPECT_FALSE(fs::exists(at("b")));
}

TEST_F(Files, ErrorsCarryKindCodeAndText) {
    const auto missing = read_file(at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(missing.error().os_code, ENOENT);
    // The expected text is strerror's message for ENOENT followed by its number on this platform.
    EXPECT_EQ(to_string(missing.error()), "No such file or directory (os error 2)");

    // O_CREAT does not create missing parent directories, so the open fails with ENOENT.
    EXPECT_EQ(write_file(at("no/dir/file"), as_bytes("x")).error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(rename_file(at("missing"), at("other")).error().os_code, ENOENT);
    EXPECT_EQ(remove_file(at("missing")).error().kind, IoErrorKind::NotFound);

    EXPECT_EQ(IoError::from_errno(EACCES).kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(IoError::from_errno(EEXIST).kind, IoErrorKind::AlreadyExists);
    EXPECT_EQ(to_string(IoError::other("encoder broke")), "encoder broke");
    EXPECT_EQ(IoError::invalid_data("bad").kind, IoErrorKind::InvalidData);
}

TEST_F(Files, CreateDirsIsRecursiveAndIdempotent) {
    ASSERT_TRUE(create_dirs(at("x/y/z")));
    EXPECT_TRUE(fs::is_directory(at("x/y/z")));
    EXPECT_TRUE(create_dirs(at("x/y/z")));
    ASSERT_TRUE(write_file(at("f"), as_bytes("")));
    // A regular file in the path makes creation fail.
    EXPECT_FALSE(create_dirs(at("f/sub")));
}

TEST(TempDirTest, RemovedWithItsContentOnDestruction) {
    fs::path where;
    {
        auto dir = TempDir::create().value();
        where = dir.path();
        EXPECT_TRUE(fs::is_directory(where));
        ASSERT_TRUE(create_dirs(where / "sub"));
        ASSERT_TRUE(write_file(where / "sub" / "f", as_bytes("x")));
        // Moving clears dir's path, so only moved removes the tree when the scope ends.
        TempDir moved(std::move(dir));
        EXPECT_EQ(moved.path(), where);
    }
    EXPECT_FALSE(fs::exists(where));
}

TEST(Machine, GuidIsTrimmedAndNotEmptyWhenPresent) {
    const auto id = machine_guid();
    if (!id) GTEST_SKIP() << "no machine-id on this machine";
    EXPECT_FALSE(id->empty());
    EXPECT_EQ(trim_unicode_whitespace(*id), *id);
}

TEST(Stderr, StatusLineIsOneWholeLine) {
    // Capture redirects descriptor 2, so the direct writes from write_stderr land in it; the two
    // outputs run together with no separator.
    testing::internal::CaptureStderr();
    status_line("PAIRED: joiner x recorded in subnet 'y'");
    write_stderr("raw");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "PAIRED: joiner x recorded in subnet 'y'\nraw");

    testing::internal::CaptureStderr();
    status_line(
        "a\nb\t\x1b[2J\xc2\x9b\xc2\xa0"
        "caf\xc3\xa9 \\ \"");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "a\\u{a}b\\u{9}\\u{1b}[2J\\u{9b}\xc2\xa0"
              "caf\xc3\xa9 \\ \"\n");
}

TEST(StopDeathTest, FatalPrintsItsMessage) {
    // The death test runs fatal in a child process and matches its standard error against the
    // message.
    EXPECT_DEATH(fatal("broken invariant here"), "broken invariant here");
}

}  // namespace

namespace {

TEST(UniqueFdTest, ClosesOnceAndMoves) {
    int fds[2];
    // Reading the pipe's other end is how the test sees that close really closed the write end.
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]);
    {
        UniqueFd w(fds[1]);
        UniqueFd moved(std::move(w));
        // A moved-from UniqueFd holds -1 and converts to false.
        EXPECT_FALSE(w);
        EXPECT_TRUE(moved);
        EXPECT_EQ(moved.close(), 0);
        EXPECT_EQ(moved.close(), 0);  // already closed: nothing to do
    }
    char c;
    // read returns 0 only when no write end remains open, so a descriptor still open anywhere in
    // the process would make this call block instead.
    EXPECT_EQ(::read(r.get(), &c, 1), 0);  // writer closed: end of file
}

}  // namespace

namespace {

TEST_F(Files, WriteOptionsSetTheModeOfNewAndExistingFiles) {
    ASSERT_TRUE(write_file(at("old"), as_bytes("x")));
    ::chmod(at("old").c_str(), 0644);
    ASSERT_TRUE(write_file(at("old"), as_bytes("secret"), WriteOptions{.mode = 0600, .sync = true}));
    // Default WriteOptions still give a new file 0600.
    ASSERT_TRUE(write_file(at("new"), as_bytes("secret"), WriteOptions{}));
    for (const char* name : {"old", "new"}) {
        EXPECT_EQ(fs::status(at(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
        EXPECT_EQ(read_file(at(name)).value(), "secret");
    }
}

}  // namespace

namespace {

// Whether another open file description could take the lock of `path` now.
bool lockable_elsewhere(const fs::path& path) {
    // A fresh open gives a separate open file description, so flock conflicts with the lock even
    // inside this process. LOCK_NB fails at once instead of waiting, and a file that cannot be
    // opened counts as not lockable.
    UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!other) return false;
    return ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST_F(Files, FileLockIsExclusiveUntilReleasedAndLeavesItsFile) {
    const fs::path path = at("store.lock");
    {
        auto lock = FileLock::acquire(path);
        ASSERT_TRUE(lock) << to_string(lock.error());
        EXPECT_TRUE(lock->held());
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(lockable_elsewhere(path));
        FileLock moved = std::move(*lock);
        // Moving the FileLock moves its descriptor, so the lock stays held.
        EXPECT_FALSE(lockable_elsewhere(path));
        moved.release();
        EXPECT_FALSE(moved.held());
        EXPECT_TRUE(lockable_elsewhere(path));
        // After release, the same path can be locked again.
        auto again = FileLock::acquire(path);
        ASSERT_TRUE(again);
        EXPECT_FALSE(lockable_elsewhere(path));
    }
    // Destruction releases the second lock as well; the file itself stays.
    EXPECT_TRUE(lockable_elsewhere(path));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(Files, FileLockOfAReadOnlyFileAndItsErrors) {
    // Creating in a missing directory fails with ENOENT, which skips the read-only retry.
    const auto missing = FileLock::acquire(at("no/dir/x.lock"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    // Opening a directory for writing fails with an error other than EACCES or EROFS, so no
    // read-only retry happens.
    EXPECT_FALSE(FileLock::acquire(dir_->path()));  // a directory

    const fs::path path = at("ro.lock");
    ASSERT_TRUE(write_file(path, as_bytes(""), WriteOptions{.mode = 0400}));
    // A process allowed to write any file opens the 0400 file read-write directly and never takes
    // the read-only path, so the test is skipped.
    if (::access(path.c_str(), W_OK) == 0) GTEST_SKIP() << "running with the right to write any file";
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << to_string(lock.error());
    // A lock taken through the read-only descriptor still excludes other holders.
    EXPECT_FALSE(lockable_elsewhere(path));
}

}  // namespace
