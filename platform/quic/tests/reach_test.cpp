// Reaching an endpoint beyond the local network: relay URLs, which addresses may be published, the
// DHT record, and relayed connections through a coturn on loopback.
#include <gtest/gtest.h>

#include "discovery.hpp"
#include "natlab_testing.hpp"
#include "qel/testing/offline.hpp"
#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;
using testing::Loop;

SocketAddr ip(std::string_view text) { return *SocketAddr::parse(text); }

TEST(ReachTest, RelayUrlsNameTheServerAndTheRelayedAddress) {
    const std::string url = relay_url(ip("203.0.113.1:3478"), ip("203.0.113.1:50123"));
    EXPECT_EQ(url, "turn:203.0.113.1:3478?relayed=203.0.113.1:50123");
    auto back = parse_relay_url(url);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->server, ip("203.0.113.1:3478"));
    EXPECT_EQ(back->relayed, ip("203.0.113.1:50123"));
    auto v6 = parse_relay_url(relay_url(ip("[2001:db8::1]:3478"), ip("[2001:db8::1]:9")));
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->relayed, ip("[2001:db8::1]:9"));

    for (const char* other :
         {"https://r.example/", "turn:203.0.113.1:3478", "turns:203.0.113.1:3478?relayed=1.2.3.4:5",
          "turn:203.0.113.1:3478?relayed=", "turn:0.0.0.0:3478?relayed=1.2.3.4:5",
          "turn:1.2.3.4:5?relayed=0.0.0.0:9", "turn:alice:pw@1.2.3.4:5?relayed=1.2.3.4:6", ""}) {
        EXPECT_FALSE(parse_relay_url(other)) << other;
    }
}

TEST(ReachTest, OnlyAddressesBeyondEveryPrivateRangeArePublic) {
    for (const char* yes : {"203.0.113.7:1", "8.8.8.8:53", "172.32.0.1:1", "100.128.0.1:1", "[2001:db8::1]:1",
                            "[::ffff:8.8.8.8]:1"}) {
        EXPECT_TRUE(is_public(ip(yes))) << yes;
    }
    for (const char* no :
         {"10.1.2.3:1", "172.16.0.1:1", "172.31.255.255:1", "192.168.1.1:1", "127.0.0.1:1", "169.254.1.1:1",
          "100.64.0.1:1", "0.0.0.0:1", "224.0.0.251:5353", "255.255.255.255:1", "[::1]:1", "[::]:1",
          "[fd00::1]:1", "[fe80::1]:1", "[ff02::fb]:1", "[::ffff:192.168.0.1]:1"}) {
        EXPECT_FALSE(is_public(ip(no))) << no;
    }
}

TEST(ReachTest, ARecordCarriesPublicAddressesAndRelayUrlsOnly) {
    using detail::decode_record;
    using detail::encode_record;
    const std::string url = relay_url(ip("203.0.113.1:3478"), ip("203.0.113.1:50000"));
    const std::vector<TransportAddr> addrs{RelayUrl{url}, ip("203.0.113.101:4000"), ip("[2001:db8::5]:7")};
    EXPECT_EQ(decode_record(encode_record(addrs)), addrs);

    // What a reader drops: private addresses, other URLs, lines it does not know, broken ones.
    const std::string hostile =
        "a 10.0.0.1:5\na 203.0.113.9:1\nr https://r.example/\nx whatever\na nonsense\n\n" +
        std::string(3, '\0') + "\na 203.0.113.9:2";
    EXPECT_EQ(decode_record(os::as_bytes(hostile)),
              (std::vector<TransportAddr>{ip("203.0.113.9:1"), ip("203.0.113.9:2")}));

    // A record holds at most 16 addresses, and an encoded one fits one DHT item.
    std::string many;
    for (int i = 1; i <= 40; ++i) many += "a 203.0.113.9:" + std::to_string(i) + "\n";
    EXPECT_EQ(decode_record(os::as_bytes(many)).size(), 16u);
    std::vector<TransportAddr> lots;
    for (int i = 1; i <= 200; ++i) lots.emplace_back(ip("[2001:db8::1234:5678]:" + std::to_string(i)));
    EXPECT_LE(encode_record(lots).size(), 990u);
}

// Every test starts with the public DHT off and no default relays, and may bring a lab of its own:
// DHT nodes it names by address, relays given per endpoint. The guard puts the settings back after it.
TEST(ReachTest, TestsStayOffThePublicNetworkUnlessTheyNameALabOfTheirOwn) {
    EXPECT_FALSE(public_discovery().enabled);
    EXPECT_TRUE(default_relay_map()->servers.empty());
    EXPECT_EQ(test::beyond_the_lab(), "");
    struct Case {
        bool dht;
        std::vector<std::string> bootstrap;
        bool private_network;
        bool relay;
        bool beyond;
    };
    const std::vector<Case> cases = {
        {false, {}, false, false, false},
        {true, {}, false, false, true},  // the mainline DHT's well-known nodes
        {true, {"203.0.113.11:6881"}, false, false, true},
        {true, {}, true, false, true},
        {true, {"router.bittorrent.com:6881"}, true, false, true},
        {true, {"203.0.113.11:6881", "[2001:db8::1]:6881"}, true, false, false},
        {false, {}, false, true, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        PublicDiscovery dht;
        dht.enabled = cases[i].dht;
        dht.bootstrap = cases[i].bootstrap;
        dht.private_network = cases[i].private_network;
        set_public_discovery(dht);
        auto relays = std::make_shared<RelayMap>();
        if (cases[i].relay) relays->servers.push_back({ip("127.0.0.1:3478"), "u", "p"});
        set_default_relay_map(relays);
        EXPECT_EQ(test::beyond_the_lab().empty(), !cases[i].beyond) << "case " << i;
    }
    // What the guard would otherwise report after this test.
    set_public_discovery(PublicDiscovery{false, {}, false});
    set_default_relay_map(nullptr);
}

// Two endpoints on loopback that use a coturn there as their relay.
class RelayedEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Coturn::unavailable().empty()) GTEST_SKIP() << Coturn::unavailable();
        server = Coturn::on_loopback();
        ASSERT_EQ(server->failure(), "");
        map = std::make_shared<RelayMap>();
        map->servers.push_back({server->address(), Coturn::USER, Coturn::PASSWORD});
    }
    EndpointConfig config(std::uint8_t key) const {
        EndpointConfig c = testing::loopback_config(key, {"test/0"});
        c.clear_bind_addrs();
        c.add_bind_addr(SocketAddr::v4({127, 0, 0, 1}, 0));
        c.loopback_option = false;
        c.relay_mode = RelayMode::Custom;
        c.relay_map = map;
        return c;
    }
    // The endpoint's relay URL once it has one (waiting a generous while).
    static std::optional<std::string> relay_url_of(const Endpoint& ep) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& a : ep.addr().addrs) {
                if (const auto* u = std::get_if<RelayUrl>(&a)) return u->url;
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    std::unique_ptr<Coturn> server;
    std::shared_ptr<RelayMap> map;
};

TEST_F(RelayedEndpoints, ADialerReachesAnAcceptorByItsRelayUrlAlone) {
    Loop loop;
    Endpoint acceptor = testing::bind_or_die(loop, config(1));
    Endpoint dialer = testing::bind_or_die(loop, config(2));
    const auto url = relay_url_of(acceptor);
    ASSERT_TRUE(url) << "no allocation; coturn's log: " << server->log();
    ASSERT_TRUE(parse_relay_url(*url));
    EXPECT_EQ(parse_relay_url(*url)->server, server->address());
    asio::co_spawn(loop.executor(), testing::echo_server(acceptor), asio::detached);

    // A relayed path carries 1200-byte datagrams at most; a megabyte goes through all the same.
    auto c = loop.run(dialer.connect(EndpointAddr{acceptor.id(), {RelayUrl{*url}}}, "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->remote_id(), acceptor.id());
    const Bytes big = testing::pattern(1 << 20);
    auto reply = loop.run(testing::request(*c, big));
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_EQ(reply->size(), big.size() + 1);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), reply->begin()));

    // The relay path leads to the acceptor's key only: whoever is dialled there must hold it.
    const EndpointId other = endpoint_id_from_secret(testing::key(9));
    auto wrong = loop.run(dialer.connect(EndpointAddr{other, {RelayUrl{*url}}}, "test/0"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Error::Kind::HandshakeFailed);
    loop.run(acceptor.close());
    loop.run(dialer.close());
}

TEST_F(RelayedEndpoints, TheLoopbackOptionKeepsAnEndpointOffItsRelay) {
    // A stand-in relay that only counts who asks it for an allocation.
    const int fake = testing::udp_socket_in("", SocketAddr::v4({127, 0, 0, 1}, 0));
    ASSERT_GE(fake, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fake, reinterpret_cast<sockaddr*>(&ss), &len);
    map->servers = {{*testing::from_sockaddr_storage(ss, len), Coturn::USER, Coturn::PASSWORD}};

    Loop loop;
    EndpointConfig quiet_config = config(1);
    quiet_config.loopback_option = true;
    Endpoint quiet = testing::bind_or_die(loop, quiet_config);
    Endpoint asking = testing::bind_or_die(loop, config(2));
    const SocketAddr asking_addr = asking.addr().direct_addrs().at(0);
    std::optional<SocketAddr> first_sender;
    for (int i = 0; i < 200 && !first_sender; ++i) {
        if (auto got = testing::receive(fake, 100ms)) first_sender = got->second;
    }
    // The quiet one was bound first: had it asked, its request would have come first.
    EXPECT_EQ(first_sender, asking_addr);
    for (const auto& a : quiet.addr().addrs) EXPECT_FALSE(std::holds_alternative<RelayUrl>(a));
    close(fake);
    loop.run(quiet.close());
    loop.run(asking.close());
}

}  // namespace
}  // namespace qel::quic
