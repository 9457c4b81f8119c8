// Endpoints and connections on loopback: identities, protocols, closing, lookup and robustness.
#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <map>
#include <set>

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

// Anyone can send Initial packets from addresses that are not theirs, and each would hold one of the
// server's handshake slots until its handshake timed out: a few hundred such packets kept everyone
// out. Once half the slots are held, an attempt must first echo a Retry token sent to its address.
TEST(QuicTest, InitialsFromAddressesThatNeverAnswerDoNotKeepOthersOut) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    asio::co_spawn(loop.executor(), echo_server(server), asio::detached);
    // A socket that takes in the first packets of many connection attempts and answers none.
    asio::ip::udp::socket hole(loop.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    timeval limit{10, 0};  // a missing packet fails the test instead of hanging it
    setsockopt(hole.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> buf(65536);
    const auto receive = [&](int flags = 0) {
        return ::recv(hole.native_handle(), buf.data(), buf.size(), flags);
    };
    // The id at `at` (a length byte, then the id) of a long header.
    const auto id_at = [](const std::uint8_t* p, std::size_t at) {
        return Bytes(p + at + 1, p + at + 1 + p[at]);
    };

    // Real Initials, each opening an attempt of its own (its own destination id).
    constexpr std::size_t ATTEMPTS = 300;
    std::map<Bytes, Bytes> initials;
    {
        Endpoint dialler = bind_or_die(loop, loopback_config(2, {"test/0"}));
        const EndpointAddr to{server.id(), {SocketAddr::v4({127, 0, 0, 1}, hole.local_endpoint().port())}};
        std::vector<std::future<std::expected<Connection, Error>>> dials;
        for (std::size_t i = 0; i < ATTEMPTS; ++i) dials.push_back(loop.spawn(dialler.connect(to, "test/0")));
        while (initials.size() < ATTEMPTS) {
            const ssize_t n = receive();
            ASSERT_GE(n, 1200) << "after " << initials.size() << " attempts";
            ASSERT_EQ(buf[0] & 0xf0, 0xc0);  // a long header, an Initial
            initials.emplace(id_at(buf.data(), 5), Bytes(buf.begin(), buf.begin() + n));
        }
        loop.run(dialler.close());
        for (auto& d : dials) EXPECT_FALSE(Loop::get(d));
        while (receive(MSG_DONTWAIT) >= 0) {  // its retransmissions and closes
        }
    }

    // Sent to the server one by one from the hole, which never answers: half the server's slots may
    // go to them, and each attempt after that is answered with a Retry, addressed to its source id.
    const SocketAddr target = server.addr().direct_addrs()[0];
    const asio::ip::udp::endpoint server_at(asio::ip::make_address_v4("127.0.0.1"), target.port());
    std::size_t taken_on = 0;
    std::size_t retried = 0;
    for (const auto& [dcid, packet] : initials) {
        hole.send_to(asio::buffer(packet), server_at);
        const Bytes scid = id_at(packet.data(), 6 + dcid.size());
        for (;;) {  // past the retransmissions of attempts taken on earlier
            const ssize_t n = receive();
            ASSERT_GT(n, 6) << "after " << taken_on << " attempts taken on and " << retried << " retried";
            if ((buf[0] & 0x80) == 0 || id_at(buf.data(), 5) != scid) continue;
            if ((buf[0] & 0xf0) == 0xf0) {
                // Far smaller than what asked for it, so forged sources amplify nothing.
                EXPECT_LT(n, 200);
                ++retried;
            } else {
                ++taken_on;
            }
            break;
        }
    }
    EXPECT_EQ(taken_on, detail::RETRY_ABOVE);
    EXPECT_EQ(retried, ATTEMPTS - detail::RETRY_ABOVE);

    // Someone who answers still gets in, by way of the token.
    Endpoint client = bind_or_die(loop, loopback_config(3, {"test/0"}));
    auto c = loop.run(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(c) << c.error().message;
    auto reply = loop.run(request(*c, bytes_of("let in")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("let in!"));

    // A token counts only from the address it was sent to. The hole now passes a dialler's packets
    // on, so the dialler's Initial that echoes the token can be sent from another address first.
    Endpoint passed_on = bind_or_die(loop, loopback_config(4, {"test/0"}));
    auto dial = loop.spawn(passed_on.connect(
        {server.id(), {SocketAddr::v4({127, 0, 0, 1}, hole.local_endpoint().port())}}, "test/0"));
    asio::ip::udp::socket other(loop.context(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    setsockopt(other.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::ip::udp::endpoint dialler_at;
    bool tried_elsewhere = false;
    while (dial.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::ip::udp::endpoint sender;
        const std::size_t n = hole.receive_from(asio::buffer(buf), sender);
        if (sender == server_at) {
            if (dialler_at.port() != 0) hole.send_to(asio::buffer(buf.data(), n), dialler_at);
            continue;
        }
        dialler_at = sender;
        // An Initial whose token length (after the two ids) is not zero.
        const std::size_t token_at = 7u + buf[5] + buf[6u + buf[5]];
        const bool echoes = (buf[0] & 0xf0) == 0xc0 && n > token_at && buf[token_at] != 0;
        if (echoes && !tried_elsewhere) {
            tried_elsewhere = true;
            other.send_to(asio::buffer(buf.data(), n), server_at);
            const ssize_t refused = ::recv(other.native_handle(), buf.data(), buf.size(), 0);
            ASSERT_GT(refused, 0);
            EXPECT_LT(refused, 200);  // a close, not the server's first flight
        }
        hole.send_to(asio::buffer(buf.data(), n), server_at);
    }
    EXPECT_TRUE(tried_elsewhere);
    auto through = Loop::get(dial);
    ASSERT_TRUE(through) << through.error().message;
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
