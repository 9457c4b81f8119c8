// The end-to-end pairing scenario: a net host on loopback acts as the responder, and a joiner in the
// same process must complete the whole ceremony against it, final Done and Seed frames included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/proto/identity.hpp"
#include "qel/rt/rt.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {
namespace {

constexpr std::string_view SUBNET = "duetlink";
constexpr std::uint64_t EPOCH = 1;

template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start, std::uint8_t step) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i * step);
    return out;
}

store::Seed scenario_seed() { return pattern<store::SEED_LEN>(0xd1, 0x0b); }
proto::KeyBytes responder_secret() { return pattern<proto::KEY_LEN>(0x52, 0x07); }
proto::KeyBytes joiner_secret() { return pattern<proto::KEY_LEN>(0x4a, 0x05); }

std::string debug_string(const os::IoError& e) {
    static constexpr const char* kinds[] = {"NotFound",    "PermissionDenied", "AlreadyExists",
                                            "InvalidData", "TimedOut",         "Other"};
    const char* kind = kinds[static_cast<int>(e.kind)];
    if (e.os_code != 0) {
        return "Os { code: " + std::to_string(e.os_code) + ", kind: " + kind +
               ", message: " + os::debug_quote(e.message) + " }";
    }
    return std::string("Custom { kind: ") + kind + ", error: " + os::debug_quote(e.message) + " }";
}

// The system clock stood before the Unix epoch, by this much.
struct ClockError {
    std::chrono::nanoseconds before_epoch;
};
std::string debug_string(const ClockError& e) {
    return "SystemTimeError(" + std::to_string(e.before_epoch.count()) + "ns)";
}

// Whole seconds since the Unix epoch, the fraction cut off.
std::expected<std::uint64_t, ClockError> unix_now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::unexpected(ClockError{-since});
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A set-up step of the joiner that failed, with the scenario's message for it.
struct SetupFailure {
    std::string message;
};

rt::Task<std::expected<JoinResult, SetupFailure>> run_joiner(net::PeerAddress responder,
                                                             proto::Identity joiner, store::Seed seed) {
    // Built apart: g++ 12 miscompiles a braced list inside an awaited call.
    std::vector<std::string> alpns{std::string(PAIR_ALPN)};
    auto endpoint = co_await net::bind_endpoint(std::move(joiner), net::RelayChoice::disabled(), true,
                                                std::move(alpns), net::BindMode::loopback());
    if (!endpoint) {
        co_return std::unexpected(
            SetupFailure{"joiner endpoint bind: " + net::debug_string(endpoint.error())});
    }
    auto now = unix_now_secs();
    if (!now) {
        co_await net::close(*endpoint);
        co_return std::unexpected(SetupFailure{"clock: " + debug_string(now.error())});
    }
    std::string code = net::pairing::totp_code(seed, *now);

    JoinResult result =
        co_await join_subnet(*endpoint, std::string(SUBNET), std::move(code), std::move(responder));
    // Closing is what ends the responder's wait for us to hang up.
    co_await net::close(*endpoint);
    co_return result;
}

// The scenario's steps. Its values are released in reverse order of declaration, also when a step fails:
// the result, the joiner's runtime, the joiner's identity, the net host, the subnet store and the
// temporary home.
void run_scenario(std::filesystem::path& home_path) {
    // Restored once everything else is gone.
    std::optional<os::ScopedEnv> home_env;
    std::optional<os::ScopedEnv> ntp_env;

    auto home = os::TempDir::create();
    if (!home) FAIL() << "temp home: " << debug_string(home.error());
    home_path = home->path();
    home_env.emplace("QEL_HOME", home->path().string());
    ntp_env.emplace("QEL_NTP_SERVER", "off");

    const store::Seed seed = scenario_seed();
    auto subnets = store::SubnetStore::load();
    if (auto added = subnets.add(SUBNET, seed, EPOCH); !added) {
        FAIL() << "seed subnet: " << debug_string(added.error());
    }
    if (auto saved = subnets.save(); !saved) FAIL() << "save subnets: " << debug_string(saved.error());

    auto host = NetHost::start(NetHostConfig{
        .relay = net::RelayChoice::disabled(),
        .host_identity = proto::Identity::from_secret_bytes(responder_secret()),
        .subnet_source = nullptr,
        .bind = net::BindMode::loopback(),
        .no_publish = true,
    });
    if (!host) FAIL() << "net host start: " << debug_string(host.error());
    net::PeerAddress responder = host->endpoint_addr();

    const proto::Identity joiner = proto::Identity::from_secret_bytes(joiner_secret());
    auto runtime = rt::Runtime::create(0, "duetlink");
    if (!runtime) FAIL() << "scenario runtime: " << debug_string(runtime.error());

    auto outcome = (*runtime)->block_on(run_joiner(std::move(responder), joiner, seed));
    if (!outcome) FAIL() << outcome.error().message;
    if (!*outcome) {
        FAIL()
            << "the joiner must complete the ceremony INCLUDING the final Done+Seed frames (the close-race "
               "regression), got: "
            << daemon::debug_string(*outcome);
    }
}

TEST(duetlink, daemon_hosted_responder_pairs_a_loopback_joiner_end_to_end) {
    RecordProperty("kind", "integration");
    std::filesystem::path home;
    run_scenario(home);
    if (HasFatalFailure()) return;
    EXPECT_FALSE(std::filesystem::exists(home)) << "the temporary home outlived the scenario";
}

}  // namespace
}  // namespace qel::daemon

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
