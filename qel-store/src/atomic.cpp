#include "qel/store/atomic.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

namespace qel::store {

namespace fs = std::filesystem;

bool is_transient(const os::IoError& e) {
    // The Linux counterparts of "access denied" and "sharing violation".
    if (e.os_code != 0) return e.os_code == EACCES || e.os_code == EPERM || e.os_code == EBUSY;
    return e.kind == os::IoErrorKind::PermissionDenied;
}

std::chrono::milliseconds retry_backoff(std::uint32_t attempts) {
    return std::chrono::milliseconds(std::min<std::uint64_t>(2 * std::uint64_t{attempts}, 50));
}

std::expected<void, os::IoError> system_rename(const fs::path& from, const fs::path& to) {
    return os::rename_file(from, to);
}

void system_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::expected<void, os::IoError> rename_with_retry(const fs::path& from, const fs::path& to,
                                                   const RenameFn& rename, const SleepFn& sleep) {
    std::uint32_t attempts = 0;
    for (;;) {
        auto result = rename(from, to);
        if (result) return result;
        ++attempts;
        if (attempts >= MAX_RENAME_ATTEMPTS || !is_transient(result.error())) return result;
        sleep(retry_backoff(attempts));
    }
}

namespace {

fs::path sibling_for(const fs::path& target, std::string_view suffix) {
    std::string name = target.filename().string();
    if (name.empty() || name == "." || name == ".." || !os::is_utf8(name)) name = "epoch";
    return target.parent_path() / (name + std::string(suffix));
}

}  // namespace

fs::path temp_path_for(const fs::path& target) { return sibling_for(target, ".tmp"); }

fs::path lock_path_for(const fs::path& target) { return sibling_for(target, ".lock"); }

std::expected<os::FileLock, os::IoError> lock_store_file(const fs::path& target) {
    return os::FileLock::acquire(lock_path_for(target));
}

fs::path damaged_path_for(const fs::path& target) { return sibling_for(target, ".damaged"); }

std::expected<void, os::IoError> keep_damaged(const fs::path& target) {
    const fs::path kept = damaged_path_for(target);
    if (auto moved = os::rename_file(target, kept); !moved) return moved;
    os::status_line("STORE_DAMAGED: " + target.filename().string() + " kept as " + kept.filename().string());
    return {};
}

std::expected<void, os::IoError> write_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
    return write_atomic(target, bytes, system_rename, system_sleep);
}

std::expected<void, os::IoError> write_atomic(const fs::path& target, std::span<const std::uint8_t> bytes,
                                              const RenameFn& rename, const SleepFn& sleep) {
    // Two writers of one target share its temporary name: one could truncate the file while the other
    // renames it, leaving a torn target and a failed rename. Writes in this process therefore take turns;
    // writers in other processes are kept apart by the target's lock, which the stores hold around this.
    static std::mutex writers;
    const std::lock_guard lock(writers);
    const fs::path temp = temp_path_for(target);
    // The stores hold subnet seeds: owner-only, and on disk before the rename makes them the target, so
    // that a crash cannot leave an empty file in place of the old one.
    if (auto written = os::write_file(temp, bytes, os::WriteOptions{.mode = 0600, .sync = true}); !written) {
        return written;
    }
    auto renamed = rename_with_retry(temp, target, rename, sleep);
    if (!renamed) (void)os::remove_file(temp);
    return renamed;
}

}  // namespace qel::store
