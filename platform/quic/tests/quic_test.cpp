#include <gtest/gtest.h>

#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using testing::bind_or_die;
using testing::loopback_config;
using testing::Loop;
using testing::pattern;

// A server that accepts one connection and hands it out.
asio::awaitable<std::expected<Connection, Error>> accept_one(Endpoint ep) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return std::unexpected(Error(Error::Kind::EndpointClosed, "no incoming"));
    auto connecting = co_await incoming->accept();
    if (!connecting) co_return std::unexpected(connecting.error());
    co_return co_await connecting->handshake();
}

TEST(QuicTest, ConnectsAuthenticatesBothSidesAndEchoes) {
    Loop loop;
    Endpoint server = bind_or_die(loop, loopback_config(1, {"test/0"}));
    Endpoint client = bind_or_die(loop, loopback_config(2, {"test/0"}));

    auto accepted = loop.spawn(accept_one(server));
    auto conn = loop.run(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(conn) << conn.error().message;
    auto sconn = accepted.get();
    ASSERT_TRUE(sconn) << sconn.error().message;

    EXPECT_EQ(conn->remote_id(), server.id());
    EXPECT_EQ(sconn->remote_id(), client.id());
    EXPECT_EQ(conn->alpn(), "test/0");
    EXPECT_EQ(sconn->alpn(), "test/0");

    auto server_side = loop.spawn([](Connection c) -> asio::awaitable<std::string> {
        auto st = co_await c.accept_bi();
        if (!st) co_return "accept_bi: " + st.error().message;
        auto& [send, recv] = *st;
        auto got = co_await recv.read_to_end(1000);
        if (!got) co_return "read: " + got.error().message;
        Bytes reply(got->begin(), got->end());
        reply.insert(reply.end(), {'!', '!'});
        if (auto w = co_await send.write_all(reply); !w) co_return "write: " + w.error().message;
        if (auto f = co_await send.finish(); !f) co_return "finish: " + f.error().message;
        co_return std::string(got->begin(), got->end());
    }(*sconn));

    auto reply = loop.run([](Connection c) -> asio::awaitable<std::string> {
        auto st = co_await c.open_bi();
        if (!st) co_return "open_bi: " + st.error().message;
        auto& [send, recv] = *st;
        std::string hello = "hello";
        if (auto w = co_await send.write_all(os::as_bytes(hello)); !w) co_return "write: " + w.error().message;
        if (auto f = co_await send.finish(); !f) co_return "finish: " + f.error().message;
        auto got = co_await recv.read_to_end(1000);
        if (!got) co_return "read: " + got.error().message;
        co_return std::string(got->begin(), got->end());
    }(*conn));
    EXPECT_EQ(reply, "hello!!");
    EXPECT_EQ(server_side.get(), "hello");
}

}  // namespace
}  // namespace qel::quic
