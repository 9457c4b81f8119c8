#include "qel/daemon/machineid.hpp"

#include "qel/daemon/release.hpp"
#include "qel/os/os.hpp"
#include "qel/proto/identity.hpp"
#include "qel/store/atomic.hpp"
#include "qel/store/perch.hpp"

namespace qel::daemon {

std::optional<std::string> registry_machine_guid() { return registry_machine_guid(os::machine_guid); }

std::optional<std::string> registry_machine_guid(const RawMachineIdSource& source) {
    auto raw = source();
    if (!raw || !os::is_utf8(*raw)) return std::nullopt;
    std::string trimmed = os::trim_unicode_whitespace(*raw);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> file_machine_id() { return file_machine_id(store::identity_dir()); }

namespace {

// The trimmed text of the file, when it holds one.
std::optional<std::string> read_machine_id(const std::filesystem::path& path) {
    if (auto text = os::read_file(path); text && os::is_utf8(*text)) {
        std::string trimmed = os::trim_unicode_whitespace(*text);
        if (!trimmed.empty()) return trimmed;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> file_machine_id(const std::filesystem::path& identity_dir) {
    const auto path = identity_dir / MACHINE_ID_FILE;
    if (auto id = read_machine_id(path)) return id;
    (void)os::create_dirs(path.parent_path());
    // Under the file's lock a second creator (another task or process) finds the first one's identifier
    // rather than replacing it with its own.
    const auto lock = store::lock_store_file(path);
    if (!lock) return std::nullopt;
    if (auto id = read_machine_id(path)) return id;
    // Only the public half of a fresh key is kept: a random text of a recognisable shape.
    std::string hex = proto::Identity::generate().public_key().to_hex();
    if (!store::write_atomic(path, os::as_bytes(hex))) return std::nullopt;
    return hex;
}

std::string hash_machine_id(std::string_view raw) {
    std::string text(MACHINE_ID_PREFIX);
    text += os::trim_unicode_whitespace(raw);
    return sha256_hex(os::as_bytes(text));
}

std::optional<std::string> local_machine_id() { return local_machine_id(os::machine_guid); }

std::optional<std::string> local_machine_id(const RawMachineIdSource& source) {
    auto raw = registry_machine_guid(source);
    if (!raw) raw = file_machine_id();
    if (!raw) return std::nullopt;
    return hash_machine_id(*raw);
}

}  // namespace qel::daemon
