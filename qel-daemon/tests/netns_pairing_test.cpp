// Two machines on one network (network namespaces joined by a veth pair): a net host with local
// discovery on runs in one as a process of its own, and a joiner in the other, given only the subnet
// name and the code, finds it through the meet-up and pairs.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "netns_testing.hpp"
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

using namespace std::chrono_literals;
using quic::testing::NetnsPair;

constexpr std::string_view SUBNET = "across";

store::Seed seed() {
    store::Seed s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x30 + i);
    return s;
}

proto::KeyBytes secret(std::uint8_t first) {
    proto::KeyBytes k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + 3 * i);
    return k;
}

// A home of its own, without SNTP, for the rest of the process.
struct Home {
    std::optional<os::TempDir> dir;
    std::optional<os::ScopedEnv> home;
    std::optional<os::ScopedEnv> ntp;
    bool make() {
        auto d = os::TempDir::create();
        if (!d) return false;
        dir.emplace(std::move(*d));
        home.emplace("QEL_HOME", dir->path().string());
        ntp.emplace("QEL_NTP_SERVER", "off");
        return true;
    }
};

rt::Task<JoinResult> join_without_address() {
    std::vector<std::string> alpns{std::string(PAIR_ALPN)};
    auto endpoint =
        co_await net::bind_endpoint(proto::Identity::from_secret_bytes(secret(0x21)),
                                    net::RelayChoice::disabled(), false, std::move(alpns), net::BindMode{});
    if (!endpoint) co_return std::unexpected(PairError::no_seed_holder(net::to_string(endpoint.error())));
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    JoinResult result = co_await join_subnet(*endpoint, std::string(SUBNET),
                                             net::pairing::totp_code(seed(), now), std::nullopt);
    co_await net::close(*endpoint);
    co_return result;
}

// The joiner knows no address of the host: it finds the host's meet-up endpoint by identifier on the
// link and pairs through it.
TEST(NetnsPairingTest, AJoinerWithoutAnAddressPairsWithAHostOnAnotherMachine) {
    NetnsPair net;
    if (!net.unavailable().empty()) GTEST_SKIP() << "two namespaces on one link: " << net.unavailable();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);

    pid_t host = NetnsPair::spawn_in(net.a(), [&] {
        close(ready[0]);
        close(done[1]);
        Home home;
        if (!home.make()) return false;
        auto subnets = store::SubnetStore::load();
        if (!subnets.add(SUBNET, seed(), 1) || !subnets.save()) return false;
        auto started = NetHost::start(NetHostConfig{
            .relay = net::RelayChoice::disabled(),
            .host_identity = proto::Identity::from_secret_bytes(secret(0x52)),
            .subnet_source = nullptr,
            .bind = net::BindMode{},
            .no_publish = false,
        });
        if (!started) return false;
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);  // until the joiner is through
        return true;
    });
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the net host did not start in its namespace";

    pid_t joiner = NetnsPair::spawn_in(net.b(), [&] {
        Home home;
        if (!home.make()) return false;
        auto runtime = rt::Runtime::create(0, "joiner");
        if (!runtime) return false;
        auto result = (*runtime)->block_on(join_without_address());
        EXPECT_TRUE(result && *result == "joined subnet 'across'") << daemon::debug_string(result);
        EXPECT_NE(store::SubnetStore::load().find(SUBNET), nullptr) << "the joiner did not save the subnet";
        return !::testing::Test::HasFailure();
    });
    auto joined = quic::testing::wait_child(joiner, 150s);
    close(done[1]);
    EXPECT_EQ(quic::testing::wait_child(host, 60s), 0);
    EXPECT_EQ(joined, 0) << "the joiner did not pair (see above)";
}

}  // namespace
}  // namespace qel::daemon
