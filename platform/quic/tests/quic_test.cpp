// Endpoints and connections on loopback: identities, protocols, closing, lookup and robustness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <map>

#include "limits.hpp"
#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using testing::accept_one;
using testing::bind_or_die;
using testing::bytes_of;
using testing::echo_server;
using testing::echo_streams;
using testing::key;
using testing::Loop;
using testing::loopback_config;
using testing::pattern;
using testing::request;

struct Pair {
    Connection client;
    Connection server;
};

// Connects `client` to `server` and returns both ends.
Pair connect_pair(Loop& loop, const Endpoint& client, const Endpoint& server, const std::string& alpn) {
    auto accepted = loop.spawn(accept_one(server));
    auto c = loop.run(client.connect(server.addr(), alpn));
    EXPECT_TRUE(c) << c.error().message;
    if (!c) std::abort();  // nothing would reach accept
    auto s = Loop::get(accepted);
    EXPECT_TRUE(s) << s.error().message;
    if (!s) std::abort();
    return {*c, *s};
}

TEST(QuicTest, ConnectsAuthenticatesBothSidesAndEchoes) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");

    EXPECT_EQ(conn.remote_id(), server.id());
    EXPECT_EQ(sconn.remote_id(), client.id());
    EXPECT_EQ(server.id(), endpoint_id_from_secret(key(1)));
    EXPECT_EQ(conn.alpn(), "test/0");
    EXPECT_EQ(sconn.alpn(), "test/0");

    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    auto reply = loop.run(request(conn, bytes_of("hello")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("hello!"));

    auto paths = conn.paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_FALSE(paths[0].abandoned);
    const auto* remote = std::get_if<SocketAddr>(&paths[0].remote);
    ASSERT_NE(remote, nullptr);
    EXPECT_TRUE(server.addr().addrs.contains(*remote));
}

TEST(QuicTest, RefusesAServerHoldingAnotherKey) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));

    EndpointAddr wrong = server.addr();
    wrong.id = endpoint_id_from_secret(key(9));
    auto c = loop.run(client.connect(wrong, "test/0"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::HandshakeFailed);
    EXPECT_EQ(c.error().message, "server key " + to_string(server.id()) + " is not the dialled identifier " +
                                     to_string(wrong.id));

    // Failed attempts never reach accept(); the next good one does.
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");
    EXPECT_EQ(sconn.remote_id(), client.id());
}

// A UDP relay on loopback in front of a server: it passes the client's first datagram on, drops the
// client's later ones and passes all of the server's back. The server sees an attempt begin but
// never hears how the client ends it.
class FirstDatagramRelay {
  public:
    FirstDatagramRelay(Loop& loop, std::uint16_t server_port)
        : state_(std::make_shared<State>(loop.executor(), server_port)) {
        asio::co_spawn(state_->sock.get_executor(), run(state_), asio::detached);
    }
    ~FirstDatagramRelay() {
        asio::post(state_->sock.get_executor(), [s = state_] { s->sock.close(); });
    }
    FirstDatagramRelay(const FirstDatagramRelay&) = delete;
    FirstDatagramRelay& operator=(const FirstDatagramRelay&) = delete;

    SocketAddr addr() const { return SocketAddr::v4({127, 0, 0, 1}, port_); }

  private:
    using Udp = asio::ip::udp;
    struct State {
        State(asio::any_io_executor ex, std::uint16_t server_port)
            : sock(asio::make_strand(ex), Udp::endpoint(asio::ip::address_v4::loopback(), 0)),
              server(asio::ip::address_v4::loopback(), server_port) {}
        Udp::socket sock;
        Udp::endpoint server;
    };

    static asio::awaitable<void> run(std::shared_ptr<State> s) {
        std::vector<std::uint8_t> buf(65536);
        std::optional<Udp::endpoint> client;
        for (;;) {
            Udp::endpoint from;
            auto [ec, n] = co_await s->sock.async_receive_from(
                asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !s->sock.is_open()) co_return;
            if (ec) continue;
            std::error_code ignored;
            if (from == s->server) {
                if (client) s->sock.send_to(asio::buffer(buf.data(), n), *client, 0, ignored);
            } else if (!client) {
                client = from;
                s->sock.send_to(asio::buffer(buf.data(), n), s->server, 0, ignored);
            }
        }
    }

    std::shared_ptr<State> state_;
    std::uint16_t port_ = state_->sock.local_endpoint().port();
};

TEST(QuicTest, AcceptHandsOutNoAttemptBeforeItsHandshakeCompleted) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto direct = server.addr().direct_addrs();
    auto v4 = std::find_if(direct.begin(), direct.end(), [](const SocketAddr& a) { return a.is_v4(); });
    ASSERT_NE(v4, direct.end());
    FirstDatagramRelay relay(loop, v4->port());

    // The client refuses the server's key, and the server never hears of it: its side of the
    // attempt stays in its handshake.
    auto c =
        loop.run(client.connect(EndpointAddr{endpoint_id_from_secret(key(9)), {relay.addr()}}, "test/0"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::HandshakeFailed);

    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");
    EXPECT_EQ(sconn.remote_id(), client.id());
    EXPECT_EQ(conn.remote_id(), server.id());
}

TEST(QuicTest, NegotiatesTheDialledProtocolAmongTheServersList) {
    for (std::string alpn : {"first/0", "second/0"}) {
        Loop loop;
        Endpoint server = bind_or_die(loop, loopback_config(1, {"first/0", "second/0"}));
        Endpoint client = bind_or_die(loop, loopback_config(2, {}));
        auto [conn, sconn] = connect_pair(loop, client, server, alpn);
        EXPECT_EQ(conn.alpn(), alpn);
        EXPECT_EQ(sconn.alpn(), alpn);
    }
}

TEST(QuicTest, RefusesAProtocolTheServerDoesNotSpeak) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"other/0"}));
    auto c = loop.run(client.connect(server.addr(), "other/0"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::HandshakeFailed);
    EXPECT_EQ(c.error().message, "no application protocol");
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");
    EXPECT_EQ(sconn.alpn(), "test/0");
}

TEST(QuicTest, PeerSeesTheCloseCodeAndReason) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");

    sconn.close(1, "pairing busy");
    CloseReason seen = loop.run(conn.closed());
    EXPECT_EQ(seen, (CloseReason{CloseReason::Kind::PeerApplication, 1, "pairing busy"}));
    EXPECT_EQ(to_string(seen), "connection closed by peer: code 1, reason \"pairing busy\"");

    auto st = loop.run(conn.open_bi());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, Error::Kind::ConnectionLost);
    EXPECT_EQ(st.error().message, "connection closed by peer: code 1, reason \"pairing busy\"");

    CloseReason own = loop.run(sconn.closed());
    EXPECT_EQ(own, (CloseReason{CloseReason::Kind::Local, 1, "pairing busy"}));
}

TEST(QuicTest, DroppingTheLastConnectionHandleClosesIt) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto pair = connect_pair(loop, client, server, "test/0");
    Connection sconn = pair.server;
    pair = {};
    EXPECT_EQ(loop.run(sconn.closed()), (CloseReason{CloseReason::Kind::PeerApplication, 0, ""}));
}

TEST(QuicTest, ClosingTheEndpointClosesItsConnectionsAndEndsAccept) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");

    auto pending_accept = loop.spawn(server.accept());
    loop.run(server.close());
    EXPECT_FALSE(pending_accept.get().has_value());
    EXPECT_FALSE(loop.run(server.accept()).has_value());
    loop.run(server.close());  // a second close completes at once

    EXPECT_EQ(loop.run(sconn.closed()).kind, CloseReason::Kind::EndpointClosed);
    EXPECT_EQ(loop.run(conn.closed()), (CloseReason{CloseReason::Kind::PeerApplication, 0, ""}));

    auto c = loop.run(server.connect(client.addr(), "test/0"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::EndpointClosed);
    EXPECT_EQ(c.error().message, "endpoint closed");
}

TEST(QuicTest, ConnectsByIdentifierAloneThroughTheProcessLookup) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);

    auto c = loop.run(client.connect(EndpointAddr{server.id(), {}}, "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->remote_id(), server.id());
    auto reply = loop.run(request(*c, bytes_of("id")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("id!"));

    loop.run(server.close());
    auto gone = loop.run(client.connect(EndpointAddr{server.id(), {}}, "test/0"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, Error::Kind::NoAddress);
    EXPECT_EQ(gone.error().message, "no address known for endpoint " + to_string(server.id()));
}

TEST(QuicTest, AnEndpointDroppedWithoutCloseWithdrawsFromTheLookup) {
    Loop loop;
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    EndpointId id;
    {
        Endpoint server = bind_or_die(loop, loopback_config(7, {"test/0"}));
        id = server.id();
    }
    // The withdrawal runs on the endpoint's strand; a connect queued behind it sees it done or
    // finds nobody answering, never a live endpoint.
    for (int i = 0; i < 100; ++i) {
        auto c = loop.run(client.connect(EndpointAddr{id, {}}, "test/0"));
        ASSERT_FALSE(c);
        if (c.error().kind == Error::Kind::NoAddress) return;
    }
    FAIL() << "the dropped endpoint stayed published";
}

TEST(QuicTest, ServesManyConcurrentConnections) {
    Loop loop(4);
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    std::vector<Endpoint> clients;
    for (std::uint8_t i = 0; i < 4; ++i)
        clients.push_back(bind_or_die(loop, loopback_config(10 + i, {"test/0"})));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);

    auto one = [](Endpoint client, EndpointAddr to, int n) -> asio::awaitable<std::string> {
        auto c = co_await client.connect(to, "test/0");
        if (!c) co_return "connect: " + c.error().message;
        std::string text = "request " + std::to_string(n);
        auto reply = co_await request(*c, bytes_of(text));
        if (!reply) co_return "request: " + reply.error().message;
        co_return std::string(reply->begin(), reply->end());
    };
    std::vector<std::future<std::string>> results;
    for (int n = 0; n < 64; ++n) {
        results.push_back(
            loop.spawn(one(clients[static_cast<std::size_t>(n) % clients.size()], server.addr(), n)));
    }
    for (int n = 0; n < 64; ++n) {
        EXPECT_EQ(results[static_cast<std::size_t>(n)].get(), "request " + std::to_string(n) + "!");
    }
    loop.run(server.close());  // ends the echo server
}

// Connections of one endpoint run side by side on the loop's threads and share its socket.
TEST(QuicTest, ManyConnectionsMoveTheirBytesAtOnceAndIntact) {
    Loop loop(4);
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);
    constexpr std::uint8_t CONNECTIONS = 12;
    auto one = [](Endpoint from, EndpointAddr to,
                  Bytes data) -> asio::awaitable<std::expected<Bytes, Error>> {
        auto c = co_await from.connect(to, "test/0");
        if (!c) co_return std::unexpected(c.error());
        co_return co_await request(*c, std::move(data));
    };
    std::vector<std::future<std::expected<Bytes, Error>>> replies;
    for (std::uint8_t i = 0; i < CONNECTIONS; ++i)
        replies.push_back(loop.spawn(one(client, server.addr(), pattern(700'000 + i, i))));
    for (std::uint8_t i = 0; i < CONNECTIONS; ++i) {
        auto r = Loop::get(replies[i]);
        ASSERT_TRUE(r) << r.error().message;
        Bytes want = pattern(700'000 + i, i);
        want.push_back('!');
        EXPECT_EQ(*r, want) << "connection " << int(i);
    }
    loop.run(client.close());
    loop.run(server.close());
}

TEST(QuicTest, NoticesAPeerThatVanishes) {
    Loop server_loop;
    Loop loop;
    auto quick = [](std::uint8_t k) {
        auto c = loopback_config(k, {"test/0"});
        c.keep_alive_interval = std::chrono::milliseconds(0);
        c.max_idle_timeout = std::chrono::milliseconds(400);
        return c;
    };
    Endpoint server = bind_or_die(server_loop, quick(1));
    Endpoint client = bind_or_die(loop, quick(2));
    auto accepted = server_loop.spawn(accept_one(server));
    auto c = loop.run(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    auto s = accepted.get();
    ASSERT_TRUE(s);

    server_loop.freeze();  // the server falls silent without closing anything
    EXPECT_EQ(loop.run(c->closed()).kind, CloseReason::Kind::TimedOut);
    auto st = loop.run(c->open_bi());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "timed out");
}

TEST(QuicTest, GivesUpOnAnAddressWhereNobodyAnswers) {
    Loop loop;
    auto config = loopback_config(2, {"test/0"});
    config.max_idle_timeout = std::chrono::milliseconds(300);
    Endpoint client = bind_or_die(loop, config);
    // A bound socket that never answers.
    asio::ip::udp::socket silent(loop.context(),
                                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EndpointAddr to{endpoint_id_from_secret(key(5)),
                    {SocketAddr::v4({127, 0, 0, 1}, silent.local_endpoint().port())}};
    auto c = loop.run(client.connect(to, "test/0"));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Error::Kind::TimedOut);
}

TEST(QuicTest, ReportsItsLoopbackAddresses) {
    Loop loop;
    Endpoint ep = bind_or_die(loop, loopback_config(1, {"test/0"}));
    EndpointAddr a = ep.addr();
    EXPECT_EQ(a.id, ep.id());
    auto direct = a.direct_addrs();
    ASSERT_EQ(direct.size(), 2u);
    EXPECT_EQ(a.addrs.size(), 2u);  // no relay, nothing else
    EXPECT_TRUE(direct[0].is_v4());
    EXPECT_TRUE(direct[0].is_loopback());
    EXPECT_NE(direct[0].port(), 0);
    EXPECT_TRUE(direct[1].is_v6());
    EXPECT_TRUE(direct[1].is_loopback());
    EXPECT_NE(direct[1].port(), 0);
}

TEST(QuicTest, UnspecifiedBindsReportInterfaceAddressesWithTheirPort) {
    // Bound beyond loopback: the test programs keep the DHT off (test-support/quic).
    EXPECT_FALSE(public_discovery().enabled);
    Loop loop;
    EndpointConfig config;
    config.secret_key = key(1);
    config.alpns = {"test/0"};
    config.relay_mode = RelayMode::Disabled;
    Endpoint ep = bind_or_die(loop, config);
    auto direct = ep.addr().direct_addrs();
    ASSERT_FALSE(direct.empty());
    for (const auto& a : direct) {
        EXPECT_FALSE(a.is_unspecified()) << to_string(a);
        EXPECT_NE(a.port(), 0) << to_string(a);
    }
}

TEST(QuicTest, BindFailureCarriesTheSystemMessage) {
    Loop loop;
    Endpoint first = bind_or_die(loop, loopback_config(1, {"test/0"}));
    SocketAddr taken = first.addr().direct_addrs()[0];
    EndpointConfig config = loopback_config(2, {"test/0"});
    config.clear_bind_addrs();
    config.add_bind_addr(taken);
    auto second = loop.run(Endpoint::bind(loop.executor(), config));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, Error::Kind::Bind);
    EXPECT_EQ(second.error().message, "failed to bind " + to_string(taken) + ": Address already in use");
}

TEST(QuicTest, RefusesConfigurationsItCannotServe) {
    Loop loop;
    auto too_long = loopback_config(1, {std::string(32, 'a')});
    auto none = loopback_config(1, {"test/0"});
    none.clear_bind_addrs();
    auto tiny_payload = loopback_config(1, {"test/0"});
    tiny_payload.max_udp_payload = 1199;
    auto huge_payload = loopback_config(1, {"test/0"});
    huge_payload.max_udp_payload = 65528;
    for (const auto& config : {too_long, none, tiny_payload, huge_payload}) {
        auto r = loop.run(Endpoint::bind(loop.executor(), config));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::InvalidConfig);
    }
}

TEST(QuicTest, CarriesStreamsInTheSmallestDatagramsItMayChoose) {
    Loop loop;
    auto small = [](std::uint8_t k) {
        EndpointConfig c = loopback_config(k, {"test/0"});
        c.max_udp_payload = 1200;
        return c;
    };
    Endpoint server = bind_or_die(loop, small(1));
    Endpoint client = bind_or_die(loop, small(2));
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    Bytes data = testing::pattern(300'000, 5);
    auto reply = loop.run(request(conn, data));
    ASSERT_TRUE(reply) << reply.error().message;
    data.push_back('!');
    EXPECT_EQ(*reply, data);
}

TEST(QuicTest, SurvivesGarbageAndAnswersUnknownVersions) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);
    SocketAddr target = server.addr().direct_addrs()[0];
    asio::ip::udp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), target.port());
    asio::ip::udp::socket raw(loop.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));

    std::vector<Bytes> junk = {{0x00}, {0xc0}, Bytes(1200, 0xff), Bytes(1200, 0x40), Bytes(60, 0xc3)};
    for (int i = 0; i < 50; ++i)
        junk.push_back(testing::pattern(static_cast<std::size_t>(1 + i * 37), static_cast<std::uint8_t>(i)));
    Bytes initial_v1(1200, 0);  // a long header claiming QUIC v1 with nonsense inside
    initial_v1[0] = 0xc0;
    initial_v1[4] = 0x01;
    initial_v1[5] = 8;
    junk.push_back(initial_v1);
    for (const auto& d : junk) raw.send_to(asio::buffer(d), to);

    Bytes unknown(1200, 0);  // version 0x1a2a3a4a, 8-byte ids
    unknown[0] = 0xc0;
    unknown[1] = 0x1a;
    unknown[2] = 0x2a;
    unknown[3] = 0x3a;
    unknown[4] = 0x4a;
    unknown[5] = 8;
    unknown[14] = 8;
    raw.send_to(asio::buffer(unknown), to);
    timeval limit{10, 0};  // a missing answer fails the test instead of hanging it
    setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::array<std::uint8_t, 1500> answer{};
    asio::ip::udp::endpoint from;
    std::size_t n = raw.receive_from(asio::buffer(answer), from);
    ASSERT_GE(n, 7u);
    EXPECT_EQ(answer[0] & 0x80, 0x80);
    EXPECT_EQ(os::get_u32_be(std::span(answer).subspan(1, 4)), 0u);  // version negotiation

    auto c = loop.run(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    auto reply = loop.run(request(*c, bytes_of("still here")));
    ASSERT_TRUE(reply) << reply.error().message;
    loop.run(server.close());
}

// A UDP socket on a loopback address of its own (127.0.0.x), for playing the other side of raw
// exchanges with an endpoint.
class RawUdp {
  public:
    explicit RawUdp(std::uint8_t host) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000000u | host);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at_), &len) != 0) {
            ADD_FAILURE() << "cannot bind 127.0.0." << int{host};
            std::abort();
        }
        // Room for the bursts a test takes in (as much as the system allows): on a loaded machine a
        // default buffer overflows while the test is not scheduled, and a lost Retry is never resent.
        const int room = 4 << 20;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    ~RawUdp() { ::close(fd_); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    SocketAddr addr() const {
        return SocketAddr::v4({127, 0, 0, static_cast<std::uint8_t>(ntohl(at_.sin_addr.s_addr) & 0xff)},
                              ntohs(at_.sin_port));
    }
    void send(ByteView d, const sockaddr_in& to) const {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram and its sender; -1 when none came within `wait`.
    ssize_t receive(Bytes& buf, sockaddr_in* from = nullptr,
                    std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
        sockaddr_in sender{};
        socklen_t len = sizeof sender;
        buf.resize(65536);
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
        if (from) *from = sender;
        return n;
    }
    static sockaddr_in v4(const SocketAddr& a) {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(0x7f000000u | a.addr_bytes()[3]);
        s.sin_port = htons(a.port());
        return s;
    }

  private:
    int fd_;
    sockaddr_in at_{};
};

// The id at `at` (a length byte, then the id) of a long header; empty when the packet is too short.
Bytes id_at(const Bytes& p, std::size_t at) {
    if (at >= p.size() || at + 1 + p[at] > p.size()) return {};
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 p.begin() + static_cast<std::ptrdiff_t>(at + 1 + p[at]));
}
bool is_retry(const Bytes& p) { return !p.empty() && (p[0] & 0xf0) == 0xf0; }
bool is_initial(const Bytes& p) { return !p.empty() && (p[0] & 0xf0) == 0xc0; }
// An Initial whose token (after the two ids) is not empty.
bool echoes_a_token(const Bytes& p) {
    if (!is_initial(p) || p.size() <= 6 || 6u + p[5] >= p.size()) return false;
    const std::size_t token_at = 7u + p[5] + p[6u + p[5]];
    return token_at < p.size() && p[token_at] != 0;
}

// Anyone can send Initial packets from addresses that are not theirs, and each would hold one of the
// server's handshake slots until its handshake timed out: a few hundred such packets kept everyone
// out. Once half the slots are held, an attempt must first echo a Retry token sent to its address, and
// one source gets no more than its share of the rest.
TEST(QuicTest, InitialsFromAddressesThatNeverAnswerDoNotKeepOthersOut) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);
    SocketAddr server_addr = server.addr().direct_addrs()[0];
    ASSERT_TRUE(server_addr.is_v4());
    const sockaddr_in server_at = RawUdp::v4(server_addr);
    // Takes in the first packets of many connection attempts and answers none.
    const RawUdp hole(2);
    Bytes buf;

    // Real Initials, each opening an attempt of its own (its own destination id). The attempts start a
    // batch at a time, each batch read before the next: all at once, their first Initials and then their
    // retransmissions arrive together, and on a loaded machine some are lost every time.
    constexpr std::size_t ATTEMPTS = 300;
    constexpr std::size_t BATCH = 20;
    std::map<Bytes, Bytes> initials;
    {
        Endpoint dialler = bind_or_die(loop, loopback_config(2, {"test/0"}));
        const EndpointAddr to{server.id(), {hole.addr()}};
        std::vector<std::future<std::expected<Connection, Error>>> dials;
        while (dials.size() < ATTEMPTS) {
            for (std::size_t i = 0; i < BATCH && dials.size() < ATTEMPTS; ++i)
                dials.push_back(loop.spawn(dialler.connect(to, "test/0")));
            while (initials.size() < dials.size()) {
                const ssize_t n = hole.receive(buf);
                ASSERT_GE(n, 1200) << "after " << initials.size() << " attempts";
                buf.resize(static_cast<std::size_t>(n));
                ASSERT_TRUE(is_initial(buf));
                initials.emplace(id_at(buf, 5), buf);
            }
        }
        loop.run(dialler.close());
        for (auto& d : dials) EXPECT_FALSE(Loop::get(d));
        while (hole.receive(buf, nullptr, std::chrono::milliseconds(0)) >= 0) {  // its retransmissions
        }
    }

    // Sent to the server one by one from the hole: half the server's slots may go to them, and each
    // attempt after that is answered with a Retry, addressed to its source id.
    std::size_t taken_on = 0;
    std::size_t retried = 0;
    for (const auto& [dcid, packet] : initials) {
        hole.send(packet, server_at);
        const Bytes scid = id_at(packet, 6 + dcid.size());
        for (;;) {  // past the retransmissions of attempts taken on earlier
            const ssize_t n = hole.receive(buf);
            ASSERT_GT(n, 6) << "after " << taken_on << " attempts taken on and " << retried << " retried";
            buf.resize(static_cast<std::size_t>(n));
            if ((buf[0] & 0x80) == 0 || id_at(buf, 5) != scid) continue;
            if (is_retry(buf)) {
                EXPECT_LT(n, 200);  // far smaller than what asked for it: forged sources amplify nothing
                ++retried;
            } else {
                ++taken_on;
            }
            break;
        }
    }
    EXPECT_EQ(taken_on, detail::RETRY_ABOVE);
    EXPECT_EQ(retried, ATTEMPTS - detail::RETRY_ABOVE);

    // Someone who answers still gets in, by way of the token; but not from where the attempts that
    // hold those slots came, which has had more than its share: its echoes are dropped until those
    // attempts are done with, and it gives up first (they hold for the 10 s handshake limit).
    Endpoint client = bind_or_die(loop, loopback_config(3, {"test/0"}));
    auto c = loop.run(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    auto reply = loop.run(request(*c, bytes_of("let in")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("let in!"));
    auto beside_the_hole = loopback_config(5, {"test/0"});
    beside_the_hole.max_idle_timeout = std::chrono::milliseconds(300);
    beside_the_hole.clear_bind_addrs();
    beside_the_hole.add_bind_addr(SocketAddr::v4({127, 0, 0, 2}, 0));
    Endpoint neighbour = bind_or_die(loop, beside_the_hole);
    auto kept_out = loop.run(neighbour.connect(server.addr(), "test/0"));
    ASSERT_FALSE(kept_out);
    EXPECT_EQ(kept_out.error().kind, Error::Kind::TimedOut) << kept_out.error().message;

    // A token counts only from the address it was sent to. A proxy passes a dialler's packets on,
    // and sends the dialler's first Initial that echoes a token from another address first.
    const RawUdp proxy(3);
    const RawUdp elsewhere(4);
    Endpoint passed_on = bind_or_die(loop, loopback_config(4, {"test/0"}));
    auto dial = loop.spawn(passed_on.connect({server.id(), {proxy.addr()}}, "test/0"));
    std::optional<sockaddr_in> dialler_at;
    bool tried_elsewhere = false;
    for (int rounds = 0; dial.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++rounds) {
        ASSERT_LT(rounds, 10000) << "the dial through the proxy did not end";
        sockaddr_in sender{};
        const ssize_t n = proxy.receive(buf, &sender, std::chrono::milliseconds(20));
        if (n <= 0) continue;
        buf.resize(static_cast<std::size_t>(n));
        if (sender.sin_port == server_at.sin_port) {
            if (dialler_at) proxy.send(buf, *dialler_at);
            continue;
        }
        dialler_at = sender;
        if (echoes_a_token(buf) && !tried_elsewhere) {
            tried_elsewhere = true;
            const Bytes scid = id_at(buf, 6 + buf[5]);
            elsewhere.send(buf, server_at);
            Bytes answer;
            const ssize_t m = elsewhere.receive(answer);
            ASSERT_GT(m, 6);
            answer.resize(static_cast<std::size_t>(m));
            // A close, not the server's first flight nor another Retry.
            EXPECT_TRUE(is_initial(answer));
            EXPECT_LT(m, 200);
            EXPECT_EQ(id_at(answer, 5), scid);
        }
        proxy.send(buf, server_at);
    }
    EXPECT_TRUE(tried_elsewhere);
    auto through = Loop::get(dial);
    ASSERT_TRUE(through) << through.error().message;
    loop.run(server.close());
}

// Nearly as many attempts at once as the endpoint takes on, all from one host: more than half are
// pending at times, so later ones go through a Retry and past that source's share wait their turn.
// Each gets in; none is refused.
TEST(QuicTest, ABurstOfAttemptsFromOneHostIsSlowedNotRefused) {
    Loop loop(4);
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);
    std::vector<std::future<std::expected<Connection, Error>>> dials;
    for (std::size_t i = 0; i < detail::MAX_PENDING_INCOMING - 6; ++i)
        dials.push_back(loop.spawn(client.connect(server.addr(), "test/0")));
    for (auto& d : dials) {
        auto c = Loop::get(d);
        EXPECT_TRUE(c) << c.error().message;
    }
    loop.run(server.close());
}

TEST(QuicTest, ACancelledWaitLeavesTheConnectionUsable) {
    using namespace asio::experimental::awaitable_operators;
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));
    auto [conn, sconn] = connect_pair(loop, client, server, "test/0");

    auto wait_briefly = [](Connection c) -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto accept = c.accept_bi();
        auto tick = t.async_wait(asio::use_awaitable);
        auto r = co_await (std::move(accept) || std::move(tick));
        co_return r.index() == 1;
    };
    EXPECT_TRUE(loop.run(wait_briefly(sconn)));

    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    auto reply = loop.run(request(conn, bytes_of("after")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("after!"));
}

}  // namespace
}  // namespace qel::quic
