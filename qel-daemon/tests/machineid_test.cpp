/*
 * Tests how the daemon derives its machine identifier. A raw value comes from a registry source
 * passed in as a callable; when that source gives nothing usable, it comes from a `machine-id`
 * file in the identity directory. The identifier is the lower-case SHA-256 hex of the prefix
 * "qel-machine-id:" followed directly by the trimmed raw value. The tests cover trimming at both
 * ends, the fallback from a blank registry value to the file, a fresh 64-hex-digit key when the
 * file is missing or unusable, agreement between creators racing each other, and an unwritable
 * directory that yields no identifier and prints nothing.
 */
#include "qel/daemon/machineid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qel/daemon/release.hpp"
#include "qel/os/os.hpp"
#include "qel/testing/temp_home.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;

// True only when `s` is exactly `len` characters long and each one is a digit or a lower-case a to
// f; "AB" with len 2 fails, and so does "ab" with len 3.
bool is_lower_hex(const std::string& s, std::size_t len) {
    return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Wraps a fixed value as a raw source. The lambda holds its own copy of `value`, so every call
// gives the same optional, and std::nullopt stands for a source with nothing to give.
RawMachineIdSource giving(std::optional<std::string> value) {
    return [value] { return value; };
}

// A data directory of its own for each test, so that the file source never touches the real one.
class MachineIdTest : public ::testing::Test {
  protected:
    // Members initialise in declaration order, so `tmp` has to come before `identity` and
    // `id_file`, which are derived from it.
    test::TempHome tmp;
    fs::path identity = tmp.identity();
    fs::path id_file = identity / "machine-id";
};

// Each byte becomes exactly two digits, so 0x00 keeps its leading zero, and an empty span gives an
// empty string.
TEST(Release, HexLowerTwoDigitsPerByte) {
    const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
    EXPECT_EQ(hex_lower(bytes), "00abff");
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Release, Sha256HexIsThePublishedDigest) {
    EXPECT_EQ(sha256_hex(os::as_bytes("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(os::as_bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The expected value is computed with the plain hasher, which fixes the exact input: the prefix,
// then the raw value, with nothing between them.
TEST(MachineIdHash, PrefixThenTrimmedRawWithoutSeparator) {
    const std::string expected = sha256_hex(os::as_bytes("qel-machine-id:ABC"));
    EXPECT_EQ(hash_machine_id("ABC"), expected);
    EXPECT_EQ(hash_machine_id("  ABC  "), expected);
    EXPECT_EQ(hash_machine_id("\t\nABC\xe2\x80\x83\r\n"), expected);  // U+2003 is white space too
    EXPECT_TRUE(is_lower_hex(expected, 64));
    EXPECT_NE(hash_machine_id("A BC"), expected);  // only the ends are trimmed
}

// White space is trimmed at the ends; a value that is empty or white space only counts the same as
// no value, and local_machine_id then falls back to the file.
TEST(RegistryMachineGuid, TrimsAndRefusesBlankValues) {
    EXPECT_EQ(registry_machine_guid(giving("  ABC  ")), "ABC");
    EXPECT_EQ(registry_machine_guid(giving("ABC\n")), "ABC");
    EXPECT_EQ(registry_machine_guid(giving("   ")), std::nullopt);
    EXPECT_EQ(registry_machine_guid(giving("")), std::nullopt);
    EXPECT_EQ(registry_machine_guid(giving(std::nullopt)), std::nullopt);
}

// A usable registry value is used as it is. The file path is never taken, so neither the identity
// directory nor the file comes into being.
TEST_F(MachineIdTest, RegistryValueIsHashedTrimmedAndNoFileIsMade) {
    EXPECT_EQ(local_machine_id(giving("  ABC  ")), sha256_hex(os::as_bytes("qel-machine-id:ABC")));
    EXPECT_FALSE(fs::exists(id_file));
    EXPECT_FALSE(fs::exists(identity));
}

TEST_F(MachineIdTest, BlankRegistryValueFallsBackToTheFile) {
    ASSERT_TRUE(os::create_dirs(identity));
    const std::string key = "7f1c2a";
    // The key is written with a trailing line break. Both calls below agree with the hash of the
    // bare key, so the file's content is trimmed before it is hashed.
    ASSERT_TRUE(os::write_file(id_file, os::as_bytes(key + "\n")));
    EXPECT_EQ(local_machine_id(giving("   ")), hash_machine_id(key));
    EXPECT_EQ(local_machine_id(giving(std::nullopt)), sha256_hex(os::as_bytes("qel-machine-id:" + key)));
}

TEST_F(MachineIdTest, MissingFileIsCreatedWithAFreshKeyAndReused) {
    ASSERT_FALSE(fs::exists(identity));
    // With no registry value and no identity directory, this first call has to create both the
    // directory and the key file.
    const auto first = local_machine_id(giving(std::nullopt));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_lower_hex(*first, 64));

    const auto content = os::read_file(id_file);
    ASSERT_TRUE(content.has_value());
    // The file holds exactly the 64 digits of the raw key, with no line break. The returned
    // identifier is the hash of that content, not the content itself.
    EXPECT_TRUE(is_lower_hex(*content, 64)) << *content;  // no line break
    EXPECT_EQ(*first, hash_machine_id(*content));
    // No `machine-id.tmp` is left behind once the file has been made.
    EXPECT_FALSE(fs::exists(identity / "machine-id.tmp"));

    // A second call reads the key back instead of making a new one, so the identifier stays the
    // same from call to call.
    EXPECT_EQ(local_machine_id(giving(std::nullopt)), first);
    // With no argument, file_machine_id gives the raw, unhashed content of the same file.
    EXPECT_EQ(file_machine_id(), *content);
}

TEST_F(MachineIdTest, CreatorsAtTheSameTimeAgreeOnOneIdentifier) {
    constexpr int CREATORS = 8;
    std::vector<std::optional<std::string>> made(CREATORS);
    std::vector<std::thread> threads;
    // Eight threads race to create the missing file. Each has to return the key that ended up on
    // disk, so a creator that lost the race may not return a key of its own.
    for (int i = 0; i < CREATORS; ++i) threads.emplace_back([&, i] { made[i] = file_machine_id(identity); });
    for (auto& t : threads) t.join();
    const auto content = os::read_file(id_file);
    ASSERT_TRUE(content.has_value());
    for (const auto& id : made) EXPECT_EQ(id, *content);
}

TEST_F(MachineIdTest, UnusableFileIsReplaced) {
    // The cases are empty content, white space only, two bytes that are not valid UTF-8, and a
    // lone U+2003, which trims to nothing.
    const std::vector<std::string> unusable = {"", " \t\r\n", "\xff\xfe", std::string("\xe2\x80\x83")};
    for (const auto& content : unusable) {
        SCOPED_TRACE(testing::PrintToString(content));
        ASSERT_TRUE(os::create_dirs(identity));
        ASSERT_TRUE(os::write_file(id_file, os::as_bytes(content)));
        const auto raw = file_machine_id(identity);
        ASSERT_TRUE(raw.has_value());
        EXPECT_TRUE(is_lower_hex(*raw, 64));
        // The unusable content is replaced by the new key, and the file holds exactly the returned
        // value.
        EXPECT_EQ(os::read_file(id_file).value_or(""), *raw);
    }
}

TEST_F(MachineIdTest, FileContentIsTrimmedAndOtherwiseKept) {
    ASSERT_TRUE(os::create_dirs(identity));
    ASSERT_TRUE(os::write_file(id_file, os::as_bytes("  My Machine \xc3\xa9\r\n")));
    // Only the ends are trimmed, CR LF included. Inner spaces and non-ASCII bytes are kept as they
    // are.
    EXPECT_EQ(file_machine_id(identity), "My Machine \xc3\xa9");
    EXPECT_EQ(os::read_file(id_file).value_or(""),
              "  My Machine \xc3\xa9\r\n");  // a usable file is never rewritten
}

TEST_F(MachineIdTest, UnwritableIdentityDirectoryGivesNoneAndPrintsNothing) {
    // A regular file where the data directory should be: nothing can be created below it.
    const fs::path blocker = tmp.path() / "blocker";
    ASSERT_TRUE(os::write_file(blocker, os::as_bytes("x")));
    // QEL_HOME points at a regular file, so no identity directory can be created below it.
    os::ScopedEnv blocked_home("QEL_HOME", blocker.string());
    testing::internal::CaptureStderr();
    // The registry gives nothing, so the file path is taken, and creating the file fails. The
    // result is nullopt, and nothing may be printed to stderr.
    const auto id = local_machine_id(giving(std::nullopt));
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(id, std::nullopt);
    EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace qel::daemon
