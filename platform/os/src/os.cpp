/*
 * Wraps POSIX calls for environment variables, UTF-8 checks, file reading, writing, syncing and
 * locking, temporary directories and standard-error output, returning EnvError or IoError values
 * instead of throwing. One UTF-8 decoder, utf8_sequence, serves is_utf8 and
 * trim_unicode_whitespace, and machine_guid relies on both. One control-character escaper,
 * append_control_escape, serves debug_quote and status_line. File helpers hold descriptors in
 * UniqueFd so every early return closes them. They build errors through last_error straight after
 * the failing call, before a destructor's close can change errno.
 */
#include "qel/os/os.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qel::os {

// ---- environment ----------------------------------------------------------

std::expected<std::string, EnvError> env_var(const char* name) {
    // The value is copied before it is checked, because the pointer from getenv points into an
    // environment that a later setenv may replace; an empty value counts as present.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::unexpected(EnvError::NotPresent);
    std::string text(value);
    if (!is_utf8(text)) return std::unexpected(EnvError::NotUnicode);
    return text;
}

// A string_view may lack a terminating NUL, so a std::string copy supplies one; the 1 overwrites
// any existing value.
void set_env(const char* name, std::string_view value) { ::setenv(name, std::string(value).c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string_view> value) : name_(name) {
    // The old value is copied now because getenv's pointer can go stale once the variable changes;
    // with no saved value the destructor unsets. Guards on one name nest when destroyed in reverse
    // order, each restoring what its constructor saw.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
        set_env(name, *value);
    } else {
        unset_env(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        set_env(name_.c_str(), *saved_);
    } else {
        unset_env(name_.c_str());
    }
}

std::expected<std::string, EnvError> computer_name() {
    auto name = env_var("COMPUTERNAME");
    // Only an unset variable falls back: a set but malformed COMPUTERNAME is returned as
    // NotUnicode rather than replaced by the host name.
    if (name || name.error() != EnvError::NotPresent) return name;
    std::array<char, 256> buf{};
    // The buffer is zeroed and one byte is held back, so the text stays NUL-terminated even if a
    // long name is cut off; a failing gethostname is reported as NotPresent.
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::unexpected(EnvError::NotPresent);
    std::string host(buf.data());
    if (!is_utf8(host)) return std::unexpected(EnvError::NotUnicode);
    return host;
}

// ---- text -----------------------------------------------------------------

namespace {

// Decodes one well-formed UTF-8 sequence at `i`; returns its length, or 0 when it is not well formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    // Precondition: i < s.size(); only the continuation bytes are bounds-checked below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2, 3 and 4 byte sequences; a lone
    // continuation byte 10xxxxxx, or any byte from 0xf8 up, falls through to the rejection.
    if ((b0 & 0xe0) == 0xc0) {
        len = 2, cp = b0 & 0x1f, min = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, cp = b0 & 0x0f, min = 0x800;
    } else if ((b0 & 0xf8) == 0xf0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is malformed, rather than read past the end.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    // min rejects overlong forms: C0 80 gives cp = 0 after one shift, below min 0x80, so 0 is
    // returned. Values above 0x10ffff and the surrogates 0xd800 to 0xdfff are refused too.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return len;
}

bool is_white_space(char32_t c) {
    // 0x09 to 0x0d covers tab, line feed, vertical tab, form feed and carriage return; zero-width
    // characters such as 0x200b are outside the set.
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

bool is_utf8(std::string_view text) {
    char32_t cp = 0;
    // Empty text is valid; the first malformed sequence ends the scan.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string trim_unicode_whitespace(std::string_view text) {
    // Walk the code points once, remembering where the first and after the last non-space one are.
    std::size_t begin = text.size(), end = 0;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_sequence(text, i, cp);
        // Malformed bytes are kept, one at a time, so trimming never cuts into them; U+FFFD is not
        // in the white-space set.
        if (len == 0) len = 1, cp = 0xfffd;  // not UTF-8: treat the byte as a non-space character
        if (!is_white_space(cp)) {
            if (begin == text.size()) begin = i;
            end = i + len;
        }
        i += len;
    }
    // Empty or all-space input leaves begin at the size and end at 0.
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

namespace {

// Appends the control character at `text[i]` (C0, DEL, or a C1 as its two UTF-8 bytes) as \u{1b} and
// gives how many bytes it took; 0, with nothing appended, for any other character.
std::size_t append_control_escape(std::string& out, std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F, the C1 controls, are 0xc2 followed by 0x80 to 0x9f.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const bool c1 = c == 0xc2 && next >= 0x80 && next <= 0x9f;
    if (!(c < 0x20 || c == 0x7f || c1)) return 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c1 ? next : c);
    out += buf;
    return c1 ? 2 : 1;
}

}  // namespace

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // Short forms are matched first, so \n, \r, \t and NUL never reach the generic escape; bytes
    // from 0x80 up, other than C1 pairs, pass through even when they are not UTF-8.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        switch (static_cast<unsigned char>(ch)) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (const std::size_t taken = append_control_escape(out, text, i)) {
                    // The loop's ++i adds one more, so a two-byte C1 pair advances i by two in
                    // total.
                    i += taken - 1;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += '"';
    return out;
}

// ---- files ----------------------------------------------------------------

IoError IoError::from_errno(int err) {
    // Unlisted codes become Other but keep their number in os_code and strerror's text in message.
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case ENOENT:
            kind = IoErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = IoErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = IoErrorKind::AlreadyExists;
            break;
        case ETIMEDOUT:
            kind = IoErrorKind::TimedOut;
            break;
        default:
            break;
    }
    return IoError{kind, err, std::strerror(err)};
}

IoError IoError::other(std::string message) { return IoError{IoErrorKind::Other, 0, std::move(message)}; }

IoError IoError::invalid_data(std::string message) {
    return IoError{IoErrorKind::InvalidData, 0, std::move(message)};
}

std::string to_string(const IoError& e) {
    // os_code 0 means the error did not come from the operating system, so no number is appended.
    if (e.os_code != 0) return e.message + " (os error " + std::to_string(e.os_code) + ")";
    return e.message;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without the self check, close() would shut the very descriptor that is about to be kept.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // fd_ becomes -1 before ::close runs, so a failed close is never retried and a second call
    // returns 0.
    return ::close(std::exchange(fd_, -1));
}

namespace {

// Reads errno at once; it must be called straight after the failing call, before anything else can
// overwrite errno.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace

std::expected<std::string, IoError> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return last_error();
    std::string out;
    std::array<char, 65536> buf;
    for (;;) {
        // Reads until read returns 0 and retries calls interrupted by a signal; the whole file is
        // held in memory and its bytes are not checked as text.
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

std::expected<void, IoError> write_fd(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      const WriteOptions* options) {
    // With no options, the 0666 request is narrowed by the umask and nothing else changes. With
    // options, the umask narrows the mode passed to open as well, and the fchmod below undoes
    // that.
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options ? options->mode : 0666));
    if (fd.get() < 0) return last_error();
    // A file that existed keeps its old bits otherwise.
    if (options && ::fchmod(fd.get(), options->mode) != 0) return last_error();
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop resumes at done; an error after open
    // leaves the file truncated or partly written.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync runs before close, so a flush failure is reported while the descriptor is still open.
    if (options && options->sync && ::fsync(fd.get()) != 0) return last_error();
    // A failing close is reported as well, instead of being lost in UniqueFd's destructor.
    if (fd.close() != 0) return last_error();
    return {};
}

}  // namespace

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
    // The null pointer selects the plain behaviour; the other overload always applies fchmod, even
    // for default WriteOptions, which give 0600.
    return write_fd(path, bytes, nullptr);
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes, const WriteOptions& options) {
    return write_fd(path, bytes, &options);
}

std::expected<void, SyncFilesError> sync_files(std::span<const std::filesystem::path> paths) {
    std::vector<UniqueFd> fds;
    fds.reserve(paths.size());
    // Every file is opened and has its writeback started before any fsync waits. A failure to open
    // returns before any flush, and the descriptors opened so far close along with the vector.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        UniqueFd fd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(SyncFilesError{i, IoError::from_errno(errno)});
        // Only a hint: the fsync below is what makes the data durable.
        (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(std::move(fd));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // Index i matches the path index because the descriptors were pushed in order; the first
        // failing fsync stops the rest. An empty span succeeds without doing anything.
        if (::fsync(fds[i].get()) != 0) return std::unexpected(SyncFilesError{i, IoError::from_errno(errno)});
    }
    return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& path) {
    // O_DIRECTORY makes a path that is not a directory fail at open; either failure reports the
    // errno of the call that failed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return last_error();
    return {};
}

std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // An existing target is replaced, as POSIX rename does.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

std::expected<void, IoError> create_dirs(const std::filesystem::path& path) {
    std::error_code ec;
    // An existing directory is not an error; a path through a regular file fails, and ec's value
    // is read as an errno.
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    return {};
}

std::expected<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
    // Each call opens a new open file description, so flock makes a second acquire in the same
    // process wait for this one. For a new file, the umask narrows the 0600.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // A lock file left by another user or on a read-only mount still serves to lock. When there is none
    // to open, the refusal to make one is the cause.
    if (fd.get() < 0 && (errno == EACCES || errno == EROFS)) {
        // The first errno is kept. If the read-only open also fails, for example with ENOENT
        // because no file exists in a read-only directory, the refusal to create the file is what
        // gets reported.
        const int refused = errno;
        fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(IoError::from_errno(refused));
    }
    if (fd.get() < 0) return last_error();
    // LOCK_EX blocks with no timeout; an interrupted wait is retried, and any other failure
    // returns before a FileLock exists.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return last_error();
    }
    return FileLock(std::move(fd));
}

std::expected<TempDir, IoError> TempDir::create() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(IoError::from_errno(ec.value()));
    // mkdtemp replaces the six X characters in place and creates the directory with mode 0700,
    // failing instead of reusing an existing name.
    std::string templ = (base / "qel-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return last_error();
    return TempDir(std::filesystem::path(templ));
}

// The source's path is cleared so that only one destructor removes the directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir::~TempDir() {
    // An empty path marks a moved-from value; errors from remove_all are ignored.
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---- machine --------------------------------------------------------------

std::optional<std::string> machine_guid() {
    // A source that cannot be read, is not UTF-8, or trims to nothing is skipped, and the next one
    // is tried.
    for (const char* source : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto text = read_file(source);
        if (!text || !is_utf8(*text)) continue;
        std::string id = trim_unicode_whitespace(*text);
        if (!id.empty()) return id;
    }
    return std::nullopt;
}

// ---- standard error and stop ---------------------------------------------

void write_stderr(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // Writes straight to descriptor 2, bypassing stdio buffering; partial writes are resumed,
        // and any error other than EINTR abandons the rest silently.
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void status_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    // Names in a line may come from a peer: a control character must neither end the line early nor
    // reach the terminal as a command.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const std::size_t taken = append_control_escape(line, text, i)) {
            i += taken - 1;
        } else {
            line.push_back(text[i]);
        }
    }
    // The text and its line feed are built as one buffer first, so they reach write_stderr
    // together.
    line.push_back('\n');
    write_stderr(line);
}

void fatal(std::string_view message) {
    status_line(message);
    // abort runs no destructors or atexit handlers; the message goes through status_line, so its
    // control characters are escaped.
    std::abort();
}

}  // namespace qel::os
