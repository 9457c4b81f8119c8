#include "qel/store/perch.hpp"

#include <optional>
#include <string>

#include "qel/os/os.hpp"

namespace qel::store {

namespace fs = std::filesystem;

namespace {

// The variable's value when it is set, valid UTF-8 and (unless `empty_ok`) not empty.
std::optional<std::string> usable_env(const char* name, bool empty_ok = false) {
    auto value = os::env_var(name);
    if (!value || (value->empty() && !empty_ok)) return std::nullopt;
    return std::move(*value);
}

}  // namespace

fs::path default_home_dir() {
    if (auto local = usable_env("LOCALAPPDATA")) return fs::path(*local) / "qel-core";
    // An empty profile is accepted and gives a relative home.
    if (auto profile = usable_env("USERPROFILE", true))
        return fs::path(*profile) / "AppData" / "Local" / "qel-core";
    // Linux has neither of the two above: the XDG data directory stands in.
    if (auto data = usable_env("XDG_DATA_HOME")) return fs::path(*data) / "qel-core";
    if (auto home = usable_env("HOME")) return fs::path(*home) / ".local" / "share" / "qel-core";
    os::fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

fs::path home_dir() {
    if (auto home = usable_env("QEL_HOME")) return fs::path(*home);
    return default_home_dir();
}

fs::path identity_dir() { return home_dir() / "identity"; }
fs::path subnet_path() { return identity_dir() / "subnet.json"; }
fs::path roster_path() { return identity_dir() / "roster.json"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path peer_addrs_path() { return home_dir() / "identity" / "peer-addrs.json"; }
fs::path attachment_path() { return home_dir() / "identity" / "attachment.json"; }

}  // namespace qel::store
