// The one writer through which the stores replace a file: a temporary sibling, then a rename over the
// target with a short bounded retry against transient errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "qel/os/os.hpp"

namespace qel::store {

using RenameFn = std::function<std::expected<void, os::IoError>(const std::filesystem::path&,
                                                                const std::filesystem::path&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Renames tried at most, the last failure returned without a further pause.
inline constexpr std::uint32_t MAX_RENAME_ATTEMPTS = 10;

// EACCES, EPERM and EBUSY; an error without an OS code when its kind is PermissionDenied.
bool is_transient(const os::IoError& e);
// min(2 * attempts, 50) ms, `attempts` being the number of failed renames so far.
std::chrono::milliseconds retry_backoff(std::uint32_t attempts);

// The real rename and the real blocking sleep of the calling thread.
std::expected<void, os::IoError> system_rename(const std::filesystem::path& from,
                                               const std::filesystem::path& to);
void system_sleep(std::chrono::milliseconds d);

// Renames `from` over `to`, retrying transient failures up to MAX_RENAME_ATTEMPTS renames in all.
std::expected<void, os::IoError> rename_with_retry(const std::filesystem::path& from,
                                                   const std::filesystem::path& to,
                                                   const RenameFn& rename = system_rename,
                                                   const SleepFn& sleep = system_sleep);

// The temporary sibling: the target's file name (or "epoch" when it has none or it is not UTF-8) + ".tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// The lock file beside a store file: the same name rule as `temp_path_for`, with ".lock".
std::filesystem::path lock_path_for(const std::filesystem::path& target);
// Waits for the store file's own lock, which every writer of that file holds from the moment it reads
// what it will change until its rename, in this process and in others. The lock file is created
// owner-only when missing (the directory must exist) and is never removed.
std::expected<os::FileLock, os::IoError> lock_store_file(const std::filesystem::path& target);

// The sibling a damaged store file is kept as: the same name rule as `temp_path_for`, with ".damaged".
std::filesystem::path damaged_path_for(const std::filesystem::path& target);
// For a holder of the file's lock, before a save replaces a file that exists but did not load: moves it
// to `damaged_path_for` (replacing an older one) and says so in one status line,
// "STORE_DAMAGED: {name} kept as {name}.damaged".
std::expected<void, os::IoError> keep_damaged(const std::filesystem::path& target);

// Writes `bytes` to the temporary sibling (owner-only, flushed to disk), then renames it over `target`.
// Does not create the directory. After a failed rename the temporary file is removed; after a failed
// write it may remain. Writes from one process are serialised; writers in several processes hold the
// target's `lock_store_file` around it, as the stores do, so that they never share the temporary file.
std::expected<void, os::IoError> write_atomic(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);
std::expected<void, os::IoError> write_atomic(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes, const RenameFn& rename,
                                              const SleepFn& sleep);

}  // namespace qel::store
