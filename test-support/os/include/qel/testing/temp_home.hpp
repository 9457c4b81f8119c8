// A temporary home for code that reads or writes the data directory: tests and benchmarks alike, so
// nothing here needs the test framework.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qel/os/os.hpp"

namespace qel::test {

inline std::string read_text(const std::filesystem::path& path) {
    return os::read_file(path).value_or("<missing>");
}

// What a temporary home sets besides QEL_HOME; a variable left out stays as it is.
struct HomeVars {
    // QEL_NTP_SERVER: "off" keeps the ceremony clock from asking the network.
    std::optional<std::string_view> ntp_server;
    // COMPUTERNAME: the machine's label.
    std::optional<std::string_view> computer_name;
};

// A fresh directory that QEL_HOME points at while the object lives; every variable it set is restored
// before the directory goes.
class TempHome {
  public:
    explicit TempHome(HomeVars vars = {})
        : dir_(os::TempDir::create().value()), home_("QEL_HOME", dir_.path().string()) {
        if (vars.ntp_server) ntp_.emplace("QEL_NTP_SERVER", vars.ntp_server);
        if (vars.computer_name) label_.emplace("COMPUTERNAME", vars.computer_name);
    }

    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path identity() const { return path() / "identity"; }

  private:
    os::TempDir dir_;
    os::ScopedEnv home_;
    std::optional<os::ScopedEnv> ntp_;
    std::optional<os::ScopedEnv> label_;
};

}  // namespace qel::test
