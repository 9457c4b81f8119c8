// Bi-directional streams: ends, limits, resets, credit and many streams on one connection.
#include <gtest/gtest.h>

#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using testing::accept_one;
using testing::bind_or_die;
using testing::bytes_of;
using testing::echo_streams;
using testing::Loop;
using testing::loopback_config;
using testing::pattern;
using testing::request;

class QuicStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = bind_or_die(loop, loopback_config(1, {"test/0"}));
        client = bind_or_die(loop, loopback_config(2, {"test/0"}));
        auto accepted = loop.spawn(accept_one(server));
        auto c = loop.run(client.connect(server.addr(), "test/0"));
        ASSERT_TRUE(c) << c.error().message;
        auto s = accepted.get();
        ASSERT_TRUE(s) << s.error().message;
        conn = *c;
        sconn = *s;
    }

    Loop loop;
    Endpoint server;
    Endpoint client;
    Connection conn;
    Connection sconn;
};

asio::awaitable<std::expected<void, Error>> send_all(SendStream& s, Bytes data, bool finish) {
    if (auto w = co_await s.write_all(data); !w) co_return w;
    if (finish) co_return co_await s.finish();
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_and_send(Connection c,
                                                                                       Bytes data,
                                                                                       bool finish) {
    auto st = co_await c.open_bi();
    if (!st) co_return st;
    if (auto r = co_await send_all(st->first, std::move(data), finish); !r)
        co_return std::unexpected(r.error());
    co_return st;
}

TEST_F(QuicStreamTest, DeliversTwoHundredThousandBytesInChunksOfAtMost65536) {
    Bytes data = pattern(200'000);
    auto sent = loop.spawn(open_and_send(conn, data, true));
    auto st = loop.run(sconn.accept_bi());
    ASSERT_TRUE(st) << st.error().message;
    auto read_all = [](RecvStream& r) -> asio::awaitable<std::expected<std::vector<Bytes>, Error>> {
        std::vector<Bytes> chunks;
        for (;;) {
            auto chunk = co_await r.read_chunk(65536);
            if (!chunk) co_return std::unexpected(chunk.error());
            if (!*chunk) co_return chunks;
            chunks.push_back(std::move(**chunk));
        }
    };
    auto chunks = loop.run(read_all(st->second));
    ASSERT_TRUE(chunks) << chunks.error().message;
    Bytes joined;
    for (const auto& c : *chunks) {
        EXPECT_GT(c.size(), 0u);
        EXPECT_LE(c.size(), 65536u);
        joined.insert(joined.end(), c.begin(), c.end());
    }
    EXPECT_EQ(joined, data);
    auto after = loop.run(st->second.read_chunk(65536));
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());  // the end stays the end
    ASSERT_TRUE(sent.get());
}

TEST_F(QuicStreamTest, ReadToEndRefusesMoreThanItsLimit) {
    struct Case {
        std::size_t size;
        bool fits;
    };
    for (Case c : {Case{0, true}, Case{4096, true}, Case{4097, false}, Case{100'000, false}}) {
        auto sent = loop.spawn(open_and_send(conn, pattern(c.size), true));
        auto st = loop.run(sconn.accept_bi());
        ASSERT_TRUE(st) << st.error().message;
        auto got = loop.run(st->second.read_to_end(4096));
        if (c.fits) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, pattern(c.size));
        } else {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error().kind, Error::Kind::ReadLimitExceeded);
            EXPECT_EQ(got.error().message, "read limit exceeded");
        }
        (void)sent.get();
    }
}

TEST_F(QuicStreamTest, ReadExactStopsAtTheEndOfTheStream) {
    auto sent = loop.spawn(open_and_send(conn, bytes_of("0123456789"), true));
    auto st = loop.run(sconn.accept_bi());
    ASSERT_TRUE(st);
    auto first = loop.run(st->second.read_exact(4));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, bytes_of("0123"));
    auto rest = loop.run(st->second.read_exact(10));
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, Error::Kind::StreamFinishedEarly);
    EXPECT_EQ(rest.error().message, "stream finished early");
    ASSERT_TRUE(sent.get());
}

TEST_F(QuicStreamTest, CarriesDataBothWaysWithEachSideFinishing) {
    // A stream opened by the server this time, both halves written at once.
    auto server_side = loop.spawn(open_and_send(sconn, pattern(70'000, 1), true));
    auto st = loop.run(conn.accept_bi());
    ASSERT_TRUE(st) << st.error().message;
    auto reply = loop.spawn(send_all(st->first, pattern(90'000, 2), true));
    auto got = loop.run(st->second.read_to_end(1 << 20));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, pattern(70'000, 1));
    ASSERT_TRUE(reply.get());
    auto mine = server_side.get();
    ASSERT_TRUE(mine) << mine.error().message;
    auto back = loop.run(mine->second.read_to_end(1 << 20));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, pattern(90'000, 2));
}

TEST_F(QuicStreamTest, WritingAfterFinishIsRefused) {
    auto st = loop.run(open_and_send(conn, bytes_of("x"), true));
    ASSERT_TRUE(st);
    auto w = loop.run(st->first.write_all(bytes_of("y")));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Error::Kind::StreamClosed);
    EXPECT_EQ(w.error().message, "stream already finished");
}

TEST_F(QuicStreamTest, DroppingAnUnfinishedSendHalfResetsTheStream) {
    {
        auto st = loop.run(open_and_send(conn, pattern(100), false));
        ASSERT_TRUE(st);
    }  // both halves dropped, the send half unfinished
    auto st = loop.run(sconn.accept_bi());
    ASSERT_TRUE(st);
    auto got = loop.run(st->second.read_to_end(1 << 20));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Error::Kind::StreamReset);
    EXPECT_EQ(got.error().message, "stream reset by peer: code 0");
}

TEST_F(QuicStreamTest, AStoppedOrDroppedReceiverEndsTheWriter) {
    auto keep_writing = [](SendStream& s) -> asio::awaitable<std::expected<void, Error>> {
        Bytes block = pattern(64 * 1024);
        for (int i = 0; i < 10'000; ++i) {
            if (auto w = co_await s.write_all(block); !w) co_return w;
        }
        co_return std::expected<void, Error>{};
    };
    for (bool drop : {false, true}) {
        auto st = loop.run(open_and_send(conn, pattern(10), false));
        ASSERT_TRUE(st);
        auto theirs = loop.run(sconn.accept_bi());
        ASSERT_TRUE(theirs);
        if (drop) {
            theirs->second = RecvStream();
        } else {
            theirs->second.stop(7);
        }
        auto w = loop.run(keep_writing(st->first));
        ASSERT_FALSE(w) << drop;
        EXPECT_EQ(w.error().kind, Error::Kind::StreamStopped) << drop;
    }
}

TEST_F(QuicStreamTest, ServesMoreStreamsThanTheConcurrentLimit) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    auto many = [](Connection c) -> asio::awaitable<std::string> {
        for (int i = 0; i < 400; ++i) {
            std::string text = std::to_string(i);
            auto reply = co_await request(c, bytes_of(text));
            if (!reply) co_return "stream " + text + ": " + reply.error().message;
            if (*reply != bytes_of(text + "!")) co_return "stream " + text + ": wrong reply";
        }
        co_return "ok";
    };
    EXPECT_EQ(loop.run(many(conn)), "ok");
}

TEST_F(QuicStreamTest, MovesMegabytesBothWaysWithoutLosingOrder) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    Bytes data = pattern(6 * 1024 * 1024 + 17, 3);
    auto reply = loop.run(request(conn, data));
    ASSERT_TRUE(reply) << reply.error().message;
    data.push_back('!');
    EXPECT_EQ(*reply, data);
}

TEST_F(QuicStreamTest, ManyStreamsAtOnceShareTheConnection) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    std::vector<std::future<std::expected<Bytes, Error>>> replies;
    for (std::uint8_t i = 0; i < 32; ++i) replies.push_back(loop.spawn(request(conn, pattern(300'000, i))));
    for (std::uint8_t i = 0; i < 32; ++i) {
        auto r = replies[i].get();
        ASSERT_TRUE(r) << r.error().message;
        Bytes want = pattern(300'000, i);
        want.push_back('!');
        EXPECT_EQ(*r, want);
    }
}

}  // namespace
}  // namespace qel::quic
