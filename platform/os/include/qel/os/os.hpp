// Operating-system services: environment, files, standard error, process stop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::os {

// ---- environment ----------------------------------------------------------

enum class EnvError { NotPresent, NotUnicode };

// The variable's value; tells an unset variable from one that is not well-formed UTF-8.
std::expected<std::string, EnvError> env_var(const char* name);
void set_env(const char* name, std::string_view value);
void unset_env(const char* name);

// Sets (or, with no value, unsets) a variable for the guard's lifetime and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string_view> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The machine's label: COMPUTERNAME as set, or the kernel host name when it is unset.
std::expected<std::string, EnvError> computer_name();

// ---- text -----------------------------------------------------------------

bool is_utf8(std::string_view text);
// Removes Unicode White_Space characters at both ends (input must be UTF-8).
std::string trim_unicode_whitespace(std::string_view text);
// The text as a quoted debug form: "a\"b" with \\, \", \n, \r, \t, \0 escaped and other control
// characters (C0, DEL and C1) as \u{1b}; everything else as it is.
std::string debug_quote(std::string_view text);

// ---- files ----------------------------------------------------------------

// Owns a POSIX file descriptor and closes it on destruction.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now, so that the caller sees a failing close (0 or -1 with errno, as close(2)).
    int close();

  private:
    int fd_;
};

enum class IoErrorKind { NotFound, PermissionDenied, AlreadyExists, InvalidData, TimedOut, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    int os_code = 0;  // errno; 0 when the error did not come from the operating system
    std::string message;

    static IoError from_errno(int err);
    static IoError other(std::string message);  // the general, unclassified kind
    static IoError invalid_data(std::string message);
};
// "No such file or directory (os error 2)" for OS errors, the message alone otherwise.
std::string to_string(const IoError& e);

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);
// Creates or truncates.
std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

struct WriteOptions {
    // Permission bits the file ends up with, whether it is new or not (the umask does not apply).
    unsigned mode = 0600;
    // Flush the file's data to stable storage before returning.
    bool sync = false;
};
std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes, const WriteOptions& options);
// Which of several files failed to reach stable storage, and why.
struct SyncFilesError {
    std::size_t index = 0;
    IoError error;
};
// Flushes the data of every file to stable storage. The writeback of all of them starts before the first
// wait, so that the disk takes them together instead of one flush after another.
std::expected<void, SyncFilesError> sync_files(std::span<const std::filesystem::path> paths);
// Flushes a directory's entries (the renames into it) to stable storage.
std::expected<void, IoError> sync_directory(const std::filesystem::path& path);
std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, IoError> remove_file(const std::filesystem::path& path);
// Recursive; succeeds when the directory exists.
std::expected<void, IoError> create_dirs(const std::filesystem::path& path);

// An advisory exclusive lock (flock) on a lock file, held until the value is destroyed or released. Every
// acquisition opens the file anew, so holders in this process wait for each other as holders in other
// processes do; the kernel drops the lock of a process that dies. The lock file is never removed.
class FileLock {
  public:
    // Opens `path` (creating it owner-only when missing) and waits until the lock is ours. A file that
    // cannot be opened for writing is locked through a read-only descriptor.
    static std::expected<FileLock, IoError> acquire(const std::filesystem::path& path);

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    bool held() const { return static_cast<bool>(fd_); }
    void release() { fd_.close(); }

  private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// A fresh directory under the system temporary directory, removed with everything in it on destruction.
class TempDir {
  public:
    static std::expected<TempDir, IoError> create();
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// ---- machine --------------------------------------------------------------

// The operating system's machine identifier: the first readable of /etc/machine-id and
// /var/lib/dbus/machine-id, trimmed; none when neither gives a non-empty text.
std::optional<std::string> machine_guid();

// ---- standard error and stop ---------------------------------------------

// Writes `text` followed by a line feed to standard error in one write, its control characters written
// as debug_quote writes those it has no short form for (\u{a} for a line feed).
void status_line(std::string_view text);
// Writes `text` to standard error as it is, in one write.
void write_stderr(std::string_view text);
[[noreturn]] void fatal(std::string_view message);

}  // namespace qel::os
