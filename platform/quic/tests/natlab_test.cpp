// The namespace lab (root only): the two routers behave as their kinds do, a TURN relay joins the
// two NATed hosts, a private DHT of five nodes carries a signed record from one to the other, and
// endpoints behind the two NATs find each other by identifier and connect through the relay.
#include <gtest/gtest.h>

#include <iostream>

#include "dht.hpp"
#include "quic_testing.hpp"
#include "turn_testing.hpp"

namespace qel::quic::testing {
namespace {

using namespace std::chrono_literals;
using Site = NatLab::Site;

constexpr std::uint16_t DHT_PORT = 6881;

// The lab's relay, and its DHT's five nodes on the public side, bootstrapped only to each other.
SocketAddr lab_relay() { return SocketAddr::v4(NatLab::TURN_IP, 3478); }
std::vector<std::string> lab_seeds() {
    std::vector<std::string> seeds;
    for (int i = 0; i < NatLab::DHT_NODES; ++i)
        seeds.push_back(ip_text(NatLab::dht_ip(i)) + ":" + std::to_string(DHT_PORT));
    return seeds;
}

class NatLabTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lab = std::make_unique<NatLab>();
        if (!lab->unavailable().empty()) GTEST_SKIP() << "the namespace lab: " << lab->unavailable();
    }
    int socket_at(Site s, std::array<std::uint8_t, 4> ip) {
        return udp_socket_in(lab->ns(s), SocketAddr::v4(ip, 0));
    }
    void start_turn() {
        if (!Coturn::unavailable().empty()) GTEST_SKIP() << Coturn::unavailable();
        turn = std::make_unique<Coturn>(lab->ns(Site::Wan), lab_relay());
        ASSERT_EQ(turn->failure(), "");
    }
    static bool arrives(int fd, std::chrono::milliseconds within) { return receive(fd, within).has_value(); }

    void start_dht() {
        seeds = lab_seeds();
        for (const auto& s : seeds) dht_nodes.push_back(start_node(Site::Wan, s, false));
        for (const auto& n : dht_nodes) ASSERT_TRUE(n);
    }
    std::unique_ptr<dht::Node> start_node(Site where, std::string listen, bool read_only) {
        dht::Config c;
        c.bootstrap = seeds;
        std::erase(c.bootstrap, listen);
        c.listen = std::move(listen);
        c.private_network = true;
        c.read_only = read_only;
        auto n = run_in(lab->ns(where), [c] { return dht::Node::start(c); });
        EXPECT_TRUE(n) << n.error().message;
        return n ? std::move(*n) : nullptr;
    }

    // The acceptor's and the dialler's parts, each this program again, started afresh in its
    // namespace to play its part (this one runs threads); the dialler's exit status says how it went.
    void play(Site acceptor_site, const char* acceptor_role, Site dialler_site, const char* dialler_role) {
        Child acceptor = part(acceptor_site, acceptor_role);
        Child dialler = part(dialler_site, dialler_role);
        const auto status = dialler.wait(180s);
        std::cout << log_of(dialler_role);
        EXPECT_TRUE(acceptor.running()) << "the acceptor ended early: " << log_of(acceptor_role);
        ASSERT_TRUE(status) << "the dialler was killed or did not finish";
        EXPECT_EQ(*status, 0) << "the dialler's checks failed (its log is above); the acceptor's log: "
                              << log_of(acceptor_role) << "coturn's log: " << turn->log();
    }
    Child part(Site where, const std::string& role) {
        return Child::exec_in(lab->ns(where),
                              {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                               "--gtest_filter=NatLabPart.DISABLED_PlayedInTheLab"},
                              (logs.path() / role).string(), {"QEL_LAB_PART=" + role});
    }
    std::string log_of(const std::string& role) {
        std::ifstream in(logs.path() / role);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<NatLab> lab;
    TempDir logs;
    std::unique_ptr<Coturn> turn;
    std::vector<std::string> seeds;
    std::vector<std::unique_ptr<dht::Node>> dht_nodes;
};

TEST_F(NatLabTest, TheRoutersBehaveAsTheirKindsDo) {
    ASSERT_NO_FATAL_FAILURE(start_turn());
    const int h1 = socket_at(Site::Host1, NatLab::HOST1_IP);
    const int h2 = socket_at(Site::Host2, NatLab::HOST2_IP);
    const int pub = socket_at(Site::Wan, NatLab::PUBLIC_HOST_IP);
    ASSERT_GE(h1, 0);
    ASSERT_GE(h2, 0);
    ASSERT_GE(pub, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(pub, reinterpret_cast<sockaddr*>(&ss), &len);
    const SocketAddr pub_addr = *from_sockaddr_storage(ss, len);

    // nat1: one mapping per inside socket; the outside gets in only where the inside sent first.
    const auto r1 = reflexive_address(h1, turn->address());
    ASSERT_TRUE(r1) << "h1 does not reach the relay";
    EXPECT_EQ(with_port(*r1, 0), SocketAddr::v4(NatLab::NAT1_WAN_IP, 0));
    send_to(pub, Bytes{1}, *r1);
    EXPECT_FALSE(arrives(h1, 1000ms)) << "nat1 let an unasked datagram in";
    send_to(h1, Bytes{2}, pub_addr);
    auto seen = receive(pub, 5000ms);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->second, *r1) << "nat1 mapped the socket anew for another destination";
    send_to(pub, Bytes{3}, *r1);
    EXPECT_TRUE(arrives(h1, 5000ms)) << "the punched hole does not let the answer in";

    // nat2: a new outside port per destination; what comes to the relay's mapping from elsewhere stays out.
    const auto r2 = reflexive_address(h2, turn->address());
    ASSERT_TRUE(r2) << "h2 does not reach the relay";
    EXPECT_EQ(with_port(*r2, 0), SocketAddr::v4(NatLab::NAT2_WAN_IP, 0));
    send_to(h2, Bytes{4}, pub_addr);
    seen = receive(pub, 5000ms);
    ASSERT_TRUE(seen);
    EXPECT_EQ(with_port(seen->second, 0), SocketAddr::v4(NatLab::NAT2_WAN_IP, 0));
    EXPECT_NE(seen->second.port(), r2->port()) << "nat2 kept its mapping for another destination";
    send_to(pub, Bytes{5}, *r2);
    EXPECT_FALSE(arrives(h2, 1000ms)) << "nat2 let in a datagram to a mapping made for the relay";
    close(pub);
}

TEST_F(NatLabTest, TheRelayJoinsTheTwoNatedHosts) {
    ASSERT_NO_FATAL_FAILURE(start_turn());
    TurnSide a(socket_at(Site::Host1, NatLab::HOST1_IP), turn->address(), {Coturn::USER, Coturn::PASSWORD});
    TurnSide b(socket_at(Site::Host2, NatLab::HOST2_IP), turn->address(), {Coturn::USER, Coturn::PASSWORD});
    a.client->start(a.now());
    b.client->start(b.now());
    ASSERT_TRUE(pump({&a, &b}, [&] { return a.allocated() && b.allocated(); }))
        << a.client->error() << " / " << b.client->error();
    EXPECT_EQ(with_port(*a.client->mapped_addr(), 0), SocketAddr::v4(NatLab::NAT1_WAN_IP, 0));
    EXPECT_EQ(with_port(*b.client->mapped_addr(), 0), SocketAddr::v4(NatLab::NAT2_WAN_IP, 0));

    const SocketAddr a_relayed = *a.client->relayed_addr();
    ASSERT_TRUE(a.client->permit(a_relayed, a.now()));
    const Bytes big(turn::MAX_RELAYED_PAYLOAD, 0xA5);
    ASSERT_TRUE(pump({&a, &b}, [&] {
        if (a.got.empty()) b.client->send(a_relayed, big, b.now());
        return !a.got.empty();
    }));
    EXPECT_EQ(a.got.front(), std::make_pair(*b.client->relayed_addr(), big));
    ASSERT_TRUE(a.client->send(a.got.front().first, Bytes{7}, a.now()));
    ASSERT_TRUE(pump({&a, &b}, [&] { return !b.got.empty(); }));
    EXPECT_EQ(b.got.front(), std::make_pair(a_relayed, Bytes{7}));
}

TEST_F(NatLabTest, ASignedRecordCrossesTheNatsThroughAPrivateDht) {
    ASSERT_NO_FATAL_FAILURE(start_dht());
    auto h1 = start_node(Site::Host1, "0.0.0.0:0", true);
    auto h2 = start_node(Site::Host2, "0.0.0.0:0", true);
    ASSERT_TRUE(h1 && h2);
    for (auto* n : {h1.get(), h2.get()}) {
        std::size_t seen = 0;
        for (int i = 0; i < 300 && (seen = n->routing_nodes(1s)) < 5; ++i) std::this_thread::sleep_for(20ms);
        ASSERT_GE(seen, 5u) << "a host behind a NAT did not learn the DHT nodes";
    }

    crypto::Ed25519Secret secret{};
    secret.fill(0x51);
    const auto key = crypto::ed25519_public_from_secret(secret);
    // A forger's put under that key is refused by every node. (It goes first: a put waits for
    // every node it picked, and the DHT nodes keep read-only hosts that put before, which never answer.)
    crypto::Ed25519Secret forger{};
    forger.fill(0x66);
    std::promise<std::expected<int, dht::Error>> forged;
    dht_nodes[0]->put_signed(
        key, "qel-addr/v1", Bytes{'f', 'a', 'k', 'e'},
        [forger](ByteView form) { return crypto::ed25519_sign(forger, form); },
        [&](std::expected<int, dht::Error> r) { forged.set_value(r); });
    auto forged_stored = forged.get_future().get();
    ASSERT_TRUE(forged_stored) << forged_stored.error().message;
    EXPECT_EQ(*forged_stored, 0) << "a node stored a forged record";

    const Bytes record = {'r', 'e', 'c', 'o', 'r', 'd'};
    std::promise<std::expected<int, dht::Error>> put;
    h1->put(secret, "qel-addr/v1", record, [&](std::expected<int, dht::Error> r) { put.set_value(r); });
    auto stored = put.get_future().get();
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_GT(*stored, 0);

    std::promise<std::expected<dht::Item, dht::Error>> got;
    h2->get(key, "qel-addr/v1", 20s, [&](std::expected<dht::Item, dht::Error> r) { got.set_value(r); });
    auto found = got.get_future().get();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->value, record);

    // The DHT nodes tell the hosts where they see them come from: their routers' outside addresses.
    std::optional<std::string> outside;
    for (int i = 0; i < 500 && !(outside = h1->external_ip()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(outside, ip_text(SocketAddr::v4(NatLab::NAT1_WAN_IP, 0)));
}

// ---- endpoints across the NATs ---------------------------------------------------------------

constexpr std::size_t BIG = 16 << 20;

// An endpoint of the lab: bound to every address of its host (or to `bind`), with the lab's relay and its
// DHT.
EndpointConfig lab_endpoint(std::uint8_t key_byte, const SocketAddr& relay,
                            const std::vector<std::string>& seeds,
                            const SocketAddr& bind = SocketAddr::v4({0, 0, 0, 0}, 0)) {
    set_public_discovery(PublicDiscovery{.enabled = true, .bootstrap = seeds, .private_network = true});
    EndpointConfig c;
    c.secret_key = key(key_byte);
    c.alpns = {"test/0"};
    c.keep_alive_interval = 5s;
    c.max_idle_timeout = 30s;
    c.clear_bind_addrs();
    c.add_bind_addr(bind);
    c.relay_mode = RelayMode::Custom;
    auto map = std::make_shared<RelayMap>();
    map->servers.push_back({relay, Coturn::USER, Coturn::PASSWORD});
    c.relay_map = std::move(map);
    return c;
}

std::int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
        .count();
}

// Dials `id` by identifier alone until a dial succeeds (the acceptor's record, found on the DHT,
// appears once its allocation is made), for at most a minute: the connection, to `id`'s key, and
// the remote address of its path; else why not.
struct LabDial {
    Connection conn;
    SocketAddr remote;
};
std::expected<LabDial, std::string> dial_by_id(Loop& loop, Endpoint& ep, const EndpointId& id) {
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    while (std::chrono::steady_clock::now() - start < 60s) {
        const auto dial_start = std::chrono::steady_clock::now();
        auto r = loop.run(ep.connect(EndpointAddr{id, {}}, "test/0"));
        if (r) {
            std::cout << "[lab] found and connected by identifier in " << ms_since(start)
                      << " ms (allocation and publishing included), the dial itself took "
                      << ms_since(dial_start) << " ms" << std::endl;
            if (r->remote_id() != id) return std::unexpected("connected to the wrong key");
            const auto paths = r->paths();
            const auto* remote = paths.empty() ? nullptr : std::get_if<SocketAddr>(&paths[0].remote);
            if (!remote) return std::unexpected("the connection has no IP path");
            return LabDial{std::move(*r), *remote};
        }
        last = r.error().message;
        std::cerr << "[lab] no connection yet after " << ms_since(start) << " ms: " << last << std::endl;
        std::this_thread::sleep_for(200ms);
    }
    return std::unexpected("no connection by identifier: " + last);
}

// Serves until killed (runs in a forked copy of the test).
int serve_in_lab(std::uint8_t key_byte, const SocketAddr& relay, const std::vector<std::string>& seeds) {
    Loop loop;
    auto ep = loop.run(Endpoint::bind(loop.executor(), lab_endpoint(key_byte, relay, seeds)));
    if (!ep) {
        std::cerr << "acceptor: bind: " << ep.error().message << "\n";
        return 10;
    }
    asio::co_spawn(loop.executor(), echo_server(*ep, BIG), asio::detached);
    for (;;) std::this_thread::sleep_for(1s);
}

// What the dialling side checks, in a forked copy of the test; 0 when all holds, else it says why.
int dial_in_lab(const SocketAddr& relay, const std::vector<std::string>& seeds, const EndpointId& acceptor,
                const EndpointId& forged) {
    auto fail = [](int code, const std::string& why) {
        std::cerr << "dialler: " << why << "\n";
        return code;
    };
    Loop loop;
    auto ep = loop.run(Endpoint::bind(loop.executor(), lab_endpoint(2, relay, seeds)));
    if (!ep) return fail(20, "bind: " + ep.error().message);

    auto dialled = dial_by_id(loop, *ep, acceptor);
    if (!dialled) return fail(21, dialled.error());
    auto& [c, relayed] = *dialled;
    if (with_port(relayed, 0) != SocketAddr::v4(NatLab::TURN_IP, 0))
        return fail(23, "the connection does not go through the relay");

    // 16 MiB each way over the relayed path.
    const Bytes big = pattern(BIG, 7);
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = loop.run(request(c, big, BIG + 1));
    if (!reply) return fail(24, "16 MiB exchange: " + reply.error().message);
    if (reply->size() != BIG + 1 || !std::equal(big.begin(), big.end(), reply->begin()))
        return fail(25, "16 MiB came back altered");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "[lab] 16 MiB each way over the relay in " << secs << " s (" << 2 * 16 / secs << " MiB/s)"
              << std::endl;

    // The relay path leads to the acceptor's key alone.
    const EndpointId other = endpoint_id_from_secret(key(9));
    auto wrong = loop.run(ep->connect(EndpointAddr{other, {RelayUrl{relay_url(relay, relayed)}}}, "test/0"));
    if (wrong) return fail(26, "a dial for another identifier through the acceptor's relay path succeeded");
    if (wrong.error().kind != Error::Kind::HandshakeFailed)
        return fail(27, "wrong refusal: " + wrong.error().message);

    // A record under `forged` that its key did not sign leads nowhere.
    const auto t1 = std::chrono::steady_clock::now();
    auto none = loop.run(ep->connect(EndpointAddr{forged, {}}, "test/0"));
    if (none) return fail(28, "a forged record led to a connection");
    if (none.error().kind != Error::Kind::NoAddress)
        return fail(29, "forged record: " + none.error().message);
    std::cout << "[lab] forged record refused in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1)
                     .count()
              << " ms" << std::endl;
    c.close(0, "");
    loop.run(ep->close());
    return 0;
}

TEST_F(NatLabTest, EndpointsBehindTheTwoNatsFindEachOtherAndConnectThroughTheRelay) {
    ASSERT_NO_FATAL_FAILURE(start_turn());
    ASSERT_NO_FATAL_FAILURE(start_dht());
    // A forger on the public side puts a record under key 3's identifier.
    const auto forged_key = crypto::ed25519_public_from_secret(key(3));
    crypto::Ed25519Secret forger = key(0x66);
    std::promise<std::expected<int, dht::Error>> forged;
    const std::string record = "a 203.0.113.20:9\n";
    dht_nodes[0]->put_signed(
        forged_key, "qel-addr/v1", Bytes(record.begin(), record.end()),
        [forger](ByteView form) { return crypto::ed25519_sign(forger, form); },
        [&](std::expected<int, dht::Error> r) { forged.set_value(r); });
    auto forged_stored = forged.get_future().get();
    ASSERT_TRUE(forged_stored) << forged_stored.error().message;
    EXPECT_EQ(*forged_stored, 0) << "a node stored a forged record";

    // The acceptor behind nat2, whose mappings no punch can reach; the dialler behind nat1.
    play(Site::Host2, "acceptor", Site::Host1, "dialler");
}

TEST_F(NatLabTest, AnAcceptorBehindTheFirewallPunchesAHoleForADiallerThatReachedItThroughTheRelay) {
    ASSERT_NO_FATAL_FAILURE(start_turn());
    ASSERT_NO_FATAL_FAILURE(start_dht());
    // nat1 lets nothing in that its host did not send to first: the acceptor's punch toward the
    // public dialler is what lets the dialler's direct attempt in.
    play(Site::Host1, "acceptor", Site::Wan, "public-dialler");
}

// Whether the DHT gives the record of `id`'s key within a minute, asked by a node of our own.
bool record_found(const std::vector<std::string>& seeds, const crypto::Ed25519Public& id) {
    dht::Config c;
    c.bootstrap = seeds;
    c.private_network = true;
    c.read_only = true;
    auto node = dht::Node::start(c);
    if (!node) return false;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 60s) {
        std::promise<bool> got;
        (*node)->get(id, "qel-addr/v1", 5s,
                     [&](std::expected<dht::Item, dht::Error> r) { got.set_value(r.has_value()); });
        if (got.get_future().get()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// The dialler on the public side, the acceptor behind nat1: the relayed handshake tells the
// acceptor who dials, and the dial ends on the direct path through nat1 that its punch opened.
int dial_punched_in_lab(const SocketAddr& relay, const std::vector<std::string>& seeds,
                        const EndpointId& acceptor) {
    auto fail = [](int code, const std::string& why) {
        std::cerr << "public dialler: " << why << "\n";
        return code;
    };
    Loop loop;
    auto ep = loop.run(Endpoint::bind(
        loop.executor(), lab_endpoint(2, relay, seeds, SocketAddr::v4(NatLab::PUBLIC_HOST_IP, 0))));
    if (!ep) return fail(30, "bind: " + ep.error().message);
    // The acceptor punches toward what our record names: dial once it can find it.
    if (!record_found(seeds, crypto::ed25519_public_from_secret(key(2))))
        return fail(37, "our own record did not appear on the DHT");
    auto dialled = dial_by_id(loop, *ep, acceptor);
    if (!dialled) return fail(31, dialled.error());
    auto& [c, remote] = *dialled;
    if (with_port(remote, 0) != SocketAddr::v4(NatLab::NAT1_WAN_IP, 0))
        return fail(34, "the connection goes to " + to_string(remote) + ", not directly to nat1");
    const Bytes data = pattern(1 << 20, 5);
    auto reply = loop.run(request(c, data, data.size() + 1));
    if (!reply) return fail(35, "exchange over the punched path: " + reply.error().message);
    if (reply->size() != data.size() + 1 || !std::equal(data.begin(), data.end(), reply->begin()))
        return fail(36, "the bytes came back altered");
    c.close(0, "");
    loop.run(ep->close());
    return 0;
}

// One side of the tests above, in a process of its own inside its namespace: it says how it went by
// its exit status and its output, and never returns to the test program.
TEST(NatLabPart, DISABLED_PlayedInTheLab) {
    const char* role = std::getenv("QEL_LAB_PART");
    if (role == nullptr) GTEST_SKIP() << "started by NatLabTest in a namespace only";
    const std::string part = role;
    int code = 2;
    if (part == "acceptor") code = serve_in_lab(1, lab_relay(), lab_seeds());
    if (part == "public-dialler")
        code = dial_punched_in_lab(lab_relay(), lab_seeds(), endpoint_id_from_secret(key(1)));
    if (part == "dialler") {
        code = dial_in_lab(lab_relay(), lab_seeds(), endpoint_id_from_secret(key(1)),
                           endpoint_id_from_secret(key(3)));
    }
    std::cout.flush();
    std::cerr.flush();
    _exit(code);
}

}  // namespace
}  // namespace qel::quic::testing
