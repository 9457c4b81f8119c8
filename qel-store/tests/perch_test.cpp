/*
 * Exercises how the store home is resolved from environment variables and how the identity-file
 * paths are built on it. ScopedHomeEnv overrides all five variables together so each case starts
 * from a known environment. The cases fix the fallback order QEL_HOME, LOCALAPPDATA, USERPROFILE,
 * XDG_DATA_HOME, HOME, where an empty or non-UTF-8 value is passed over, with one exception for an
 * empty USERPROFILE, and the fatal message when nothing resolves.
 */
#include "qel/store/perch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "qel/os/os.hpp"

namespace fs = std::filesystem;
using namespace qel::store;
using qel::os::ScopedEnv;

namespace {

// Sets all the variables the home depends on, restoring them afterwards.
struct HomeEnv {
    // nullopt unsets a variable while an empty string sets it empty; the two differ, since an
    // empty USERPROFILE still gives a relative home.
    std::optional<std::string> qel_home, local_app_data, user_profile, xdg_data_home, home;
};

class ScopedHomeEnv {
  public:
    explicit ScopedHomeEnv(const HomeEnv& e)
        : vars_{ScopedEnv("QEL_HOME", e.qel_home), ScopedEnv("LOCALAPPDATA", e.local_app_data),
                ScopedEnv("USERPROFILE", e.user_profile), ScopedEnv("XDG_DATA_HOME", e.xdg_data_home),
                ScopedEnv("HOME", e.home)} {}

  private:
    std::array<ScopedEnv, 5> vars_;
};

TEST(Home, ResolvesInOrder) {
    struct Case {
        const char* what;
        HomeEnv env;
        fs::path home;
    };
    const Case cases[] = {
        {"QEL_HOME as it is", {"/q/home", "/l", "/p", "/x", "/h"}, "/q/home"},
        {"QEL_HOME keeps surrounding spaces", {" /q ", "/l", {}, {}, {}}, " /q "},
        {"QEL_HOME relative stays relative", {"rel/home", {}, {}, {}, {}}, "rel/home"},
        {"empty QEL_HOME is ignored", {"", "/l", "/p", {}, {}}, "/l/qel-core"},
        {"QEL_HOME not UTF-8 is ignored", {"/q\xff", "/l", {}, {}, {}}, "/l/qel-core"},
        {"LOCALAPPDATA", {{}, "/l", "/p", "/x", "/h"}, "/l/qel-core"},
        {"empty LOCALAPPDATA gives way to USERPROFILE",
         {{}, "", "/p", "/x", "/h"},
         "/p/AppData/Local/qel-core"},
        {"LOCALAPPDATA not UTF-8", {{}, "\xc3", "/p", {}, {}}, "/p/AppData/Local/qel-core"},
        {"empty USERPROFILE gives a relative home", {{}, {}, "", "/x", "/h"}, "AppData/Local/qel-core"},
        {"XDG_DATA_HOME", {{}, {}, {}, "/x", "/h"}, "/x/qel-core"},
        {"USERPROFILE not UTF-8", {{}, {}, "\xff", "/x", "/h"}, "/x/qel-core"},
        {"empty XDG_DATA_HOME", {{}, {}, {}, "", "/h"}, "/h/.local/share/qel-core"},
        {"HOME", {{}, {}, {}, {}, "/h"}, "/h/.local/share/qel-core"},
    };
    for (const auto& c : cases) {
        ScopedHomeEnv env(c.env);
        EXPECT_EQ(home_dir(), c.home) << c.what;
        // default_home_dir leaves QEL_HOME out, so it matches only when QEL_HOME is unset or
        // empty.
        if (!c.env.qel_home || c.env.qel_home->empty()) {
            EXPECT_EQ(default_home_dir(), c.home) << c.what;
        }
    }
}

TEST(HomeDeathTest, StopsWhenNothingResolves) {
    // The death message must match the whole output exactly, from start to the trailing newline.
    ScopedHomeEnv env({{}, {}, {}, {}, {}});
    EXPECT_DEATH(home_dir(), "^LOCALAPPDATA or USERPROFILE must be set on Windows\n$");
    // Empty strings act as unset here; USERPROFILE is left unset because an empty one would give a
    // relative home instead of dying.
    ScopedHomeEnv blank({"", "", {}, "", ""});
    EXPECT_DEATH(default_home_dir(), "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

// Paths are worked out on each call, so changing QEL_HOME moves them at once with no cached value.
TEST(Home, StorePathsFollowTheEnvironmentOnEveryCall) {
    ScopedEnv a("QEL_HOME", "/first");
    EXPECT_EQ(identity_dir(), "/first/identity");
    EXPECT_EQ(subnet_path(), "/first/identity/subnet.json");
    EXPECT_EQ(roster_path(), "/first/identity/roster.json");
    EXPECT_EQ(epoch_path(), "/first/identity/epoch");
    EXPECT_EQ(peer_addrs_path(), "/first/identity/peer-addrs.json");
    EXPECT_EQ(attachment_path(), "/first/identity/attachment.json");
    // Overriding QEL_HOME a second time must change the next result immediately.
    ScopedEnv b("QEL_HOME", "/second");
    EXPECT_EQ(subnet_path(), "/second/identity/subnet.json");
}

}  // namespace
