// The machine identifier: names the machine itself, which keeps it when its node key is replaced. What
// leaves the machine is a prefixed SHA-256 digest of the operating system's identifier, never the raw value.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qel::daemon {

inline constexpr std::string_view MACHINE_ID_PREFIX = "qel-machine-id:";
inline constexpr std::string_view MACHINE_ID_FILE = "machine-id";

// Where the operating system's own identifier is read; tests put a value of their choice in its place.
using RawMachineIdSource = std::function<std::optional<std::string>()>;

// The operating system's identifier, trimmed of Unicode white space; none when missing or blank.
std::optional<std::string> registry_machine_guid();
std::optional<std::string> registry_machine_guid(const RawMachineIdSource& source);

// The trimmed content of `machine-id` in the identity directory. A missing, unreadable, non-UTF-8 or
// blank file is replaced by the hex of a fresh public key (the directory is created first); none when
// that cannot be written.
std::optional<std::string> file_machine_id();
std::optional<std::string> file_machine_id(const std::filesystem::path& identity_dir);

// sha256_hex of MACHINE_ID_PREFIX followed by `raw` (UTF-8) trimmed at both ends.
std::string hash_machine_id(std::string_view raw);

// The hashed identifier from the operating system's value, else from the `machine-id` file; read anew on
// every call, none when both fail.
std::optional<std::string> local_machine_id();
std::optional<std::string> local_machine_id(const RawMachineIdSource& source);

}  // namespace qel::daemon
