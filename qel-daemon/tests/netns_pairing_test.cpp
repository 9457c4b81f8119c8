// A joiner given only the subnet's name and the code finds a net host on another machine through the
// meet-up and pairs: on one network (network namespaces joined by a veth pair), by local discovery;
// and across two NATs in the namespace lab, by the DHT and through the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netns_testing.hpp"
#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/proto/identity.hpp"
#include "qel/rt/rt.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/natlab.hpp"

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

const proto::Identity& joiner_identity() {
    static const proto::Identity id = proto::Identity::from_secret_bytes(secret(0x21));
    return id;
}
const proto::Identity& host_identity() {
    static const proto::Identity id = proto::Identity::from_secret_bytes(secret(0x52));
    return id;
}

// Whether `roster` lists `member` in SUBNET.
bool lists(const store::RosterStore& roster, const proto::Identity& member) {
    const std::string key = member.public_key().to_hex();
    return std::ranges::any_of(roster.members,
                               [&](const auto& m) { return m.subnet == SUBNET && m.pubkey_hex == key; });
}

NetHostConfig host_config(net::RelayChoice relay) {
    return NetHostConfig{
        .relay = std::move(relay),
        .host_identity = host_identity(),
        .subnet_source = nullptr,
        .bind = net::BindMode{},
        .no_publish = false,
    };
}

rt::Task<JoinResult> join_without_address(net::RelayChoice relay) {
    std::vector<std::string> alpns{std::string(PAIR_ALPN)};
    auto endpoint = co_await net::bind_endpoint(joiner_identity(), std::move(relay), false, std::move(alpns),
                                                net::BindMode{});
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
        auto started = NetHost::start(host_config(net::RelayChoice::disabled()));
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
        auto result = (*runtime)->block_on(join_without_address(net::RelayChoice::disabled()));
        EXPECT_TRUE(result && *result == "joined subnet 'across'") << daemon::debug_string(result);
        EXPECT_NE(store::SubnetStore::load().find(SUBNET), nullptr) << "the joiner did not save the subnet";
        return !::testing::Test::HasFailure();
    });
    auto joined = quic::testing::wait_child(joiner, 150s);
    close(done[1]);
    EXPECT_EQ(quic::testing::wait_child(host, 60s), 0);
    EXPECT_EQ(joined, 0) << "the joiner did not pair (see above)";
}

// ---- across two NATs ---------------------------------------------------------------------------

using quic::testing::Child;
using quic::testing::Coturn;
using quic::testing::NatLab;
using quic::testing::TempDir;
using Site = NatLab::Site;

constexpr std::uint16_t DHT_PORT = 6881;

// The lab's relay, and its DHT's nodes on the public side, named by address so that nothing is looked
// up beyond the lab.
quic::SocketAddr lab_relay() { return quic::SocketAddr::v4(NatLab::TURN_IP, 3478); }
std::vector<std::string> lab_seeds() {
    std::vector<std::string> seeds;
    for (int i = 0; i < NatLab::DHT_NODES; ++i)
        seeds.push_back(quic::testing::ip_text(NatLab::dht_ip(i)) + ":" + std::to_string(DHT_PORT));
    return seeds;
}

// What a side of the lab sets before it binds: the lab's DHT for the process, and the relay to use.
net::RelayChoice lab_relay_choice() {
    quic::set_public_discovery(
        quic::PublicDiscovery{.enabled = true, .bootstrap = lab_seeds(), .private_network = true});
    auto map = std::make_shared<quic::RelayMap>();
    map->servers.push_back({lab_relay(), Coturn::USER, Coturn::PASSWORD});
    return net::RelayChoice::custom(std::move(map));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `path` holds `text` within `limit`.
bool shows(const std::filesystem::path& path, std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The number after `prefix` on the first line of `path` that starts with it and whose number `wanted`
// takes, waiting at most `limit`.
std::optional<std::uint64_t> number_after(const std::filesystem::path& path, std::string_view prefix,
                                          const std::function<bool(std::uint64_t)>& wanted,
                                          std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::istringstream lines(read_file(path));
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with(prefix)) continue;
            std::uint64_t n = 0;
            const auto* end = line.data() + line.size();
            if (std::from_chars(line.data() + prefix.size(), end, n).ec == std::errc{} && wanted(n)) return n;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

std::uint64_t current_step() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return net::pairing::totp_step(
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()))
        .first;
}

constexpr std::string_view RELAYED_LINE = "[lab] the host endpoint has its relay in step ";

// The host behind nat2, whose mappings nothing from outside can reach: it serves SUBNET's meet-up
// until killed.
int host_in_lab() {
    auto subnets = store::SubnetStore::load();
    if (!subnets.add(SUBNET, seed(), 1) || !subnets.save()) return 10;
    auto started = NetHost::start(host_config(lab_relay_choice()));
    if (!started) {
        std::cerr << "host: " << os::to_string(started.error()) << std::endl;
        return 11;
    }
    // The bind waited for the relay: the address the first meet endpoints answer with names it.
    const auto addrs = started->endpoint_addr().addrs;
    if (!std::ranges::any_of(addrs,
                             [](const auto& a) { return std::holds_alternative<quic::RelayUrl>(a); })) {
        std::cerr << "host: its address names no relay once started" << std::endl;
        return 12;
    }
    std::cout << RELAYED_LINE << current_step() << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

// The joiner behind nat1, without an address: 0 once it has paired and stored the host.
int join_in_lab() {
    auto runtime = rt::Runtime::create(0, "joiner");
    if (!runtime) return 20;
    const auto start = std::chrono::steady_clock::now();
    auto result = (*runtime)->block_on(join_without_address(lab_relay_choice()));
    std::cout << "[lab] the joiner, without an address, was through in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                       start)
                     .count()
              << " ms" << std::endl;
    if (!result || *result != "joined subnet '" + std::string(SUBNET) + "'") {
        std::cerr << "joiner: " << daemon::debug_string(result) << std::endl;
        return 21;
    }
    if (store::SubnetStore::load().find(SUBNET) == nullptr) return 22;
    if (!lists(store::RosterStore::load(), host_identity())) return 23;
    return 0;
}

// The joiner knows no address of the host and shares no link with it: it finds the meet endpoint by its
// derived identifier on the DHT, reaches it and then the host through the relay, and pairs.
TEST(NatLabPairingTest, AJoinerWithoutAnAddressPairsThroughTheMeetUpAcrossTwoNats) {
    NatLab lab;
    if (!lab.unavailable().empty()) GTEST_SKIP() << "the namespace lab: " << lab.unavailable();
    if (!Coturn::unavailable().empty()) GTEST_SKIP() << Coturn::unavailable();
    Coturn turn(lab.ns(Site::Wan), lab_relay());
    ASSERT_EQ(turn.failure(), "");
    TempDir logs, host_home, joiner_home;
    std::vector<std::string> dht_argv{QEL_LAB_DHT};
    for (const auto& s : lab_seeds()) dht_argv.push_back(s);
    Child dht = Child::exec_in(lab.ns(Site::Wan), dht_argv, (logs.path() / "dht").string());
    ASSERT_TRUE(shows(logs.path() / "dht", "up\n", 60s))
        << "the lab's DHT: " << read_file(logs.path() / "dht");

    // Each side is this program again, started afresh in its namespace (this one runs threads).
    const auto part = [&](Site where, const char* role, const TempDir& home) {
        return Child::exec_in(
            lab.ns(where),
            {"/proc/self/exe", "--gtest_also_run_disabled_tests",
             "--gtest_filter=NatLabPairingPart.DISABLED_PlayedInTheLab"},
            (logs.path() / role).string(),
            {std::string("QEL_LAB_PART=") + role, "QEL_HOME=" + home.path().string(), "QEL_NTP_SERVER=off"});
    };
    Child host = part(Site::Host2, "host", host_home);
    // The joiner comes as soon as the host serves its first meet-up step: a meet endpoint answers
    // with the host's address as it was when the endpoint was made, which names the relay from the
    // start.
    ASSERT_TRUE(number_after(
        logs.path() / "host", RELAYED_LINE, [](auto) { return true; }, 90s))
        << "the host: " << read_file(logs.path() / "host");
    const std::string meet_up = "PAIR_MEET_UP:" + std::string(SUBNET) + " step=";
    ASSERT_TRUE(number_after(
        logs.path() / "host", meet_up, [](auto) { return true; }, 60s))
        << "the host: " << read_file(logs.path() / "host");
    Child joiner = part(Site::Host1, "joiner", joiner_home);
    const auto status = joiner.wait(120s);
    std::cout << read_file(logs.path() / "joiner");
    EXPECT_TRUE(host.running()) << "the host ended early: " << read_file(logs.path() / "host");
    ASSERT_TRUE(status) << "the joiner was killed or did not finish";
    ASSERT_EQ(*status, 0) << "the joiner did not pair (its log is above); the host's log: "
                          << read_file(logs.path() / "host");

    // The host has recorded the joiner by the time the joiner has its answer; a little later at most.
    const os::ScopedEnv home("QEL_HOME", host_home.path().string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!lists(store::RosterStore::load(), joiner_identity()) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(lists(store::RosterStore::load(), joiner_identity())) << "the host did not store the joiner";
}

// One side of the test above, in a process of its own inside its namespace: it says how it went by its
// exit status and its output, and never returns to the test program.
TEST(NatLabPairingPart, DISABLED_PlayedInTheLab) {
    const char* role = std::getenv("QEL_LAB_PART");
    if (role == nullptr) GTEST_SKIP() << "started by NatLabPairingTest in a namespace only";
    const std::string part = role;
    int code = 2;
    if (part == "host") code = host_in_lab();
    if (part == "joiner") code = join_in_lab();
    std::cout.flush();
    std::cerr.flush();
    _exit(code);
}

}  // namespace
}  // namespace qel::daemon
