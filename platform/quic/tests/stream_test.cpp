// Bi-directional streams: ends, limits, resets, credit and many streams on one connection.
#include <gtest/gtest.h>

#include <algorithm>

#include "endpoint.hpp"
#include "limits.hpp"
#include "qel/crypto/crypto.hpp"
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

// Each test gets a fresh pair of loopback endpoints, keys 1 and 2, with `conn` the client's
// connection and `sconn` the one the server accepted.
class QuicStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = bind_or_die(loop, loopback_config(1, {"test/0"}));
        client = bind_or_die(loop, loopback_config(2, {"test/0"}));
        // The accept is spawned before the dial, so the server is already waiting when the
        // handshake arrives; its future is read only after connect returns.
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

// Writes all of `data`, then finishes if asked; the first error is returned.
asio::awaitable<std::expected<void, Error>> send_all(SendStream& s, Bytes data, bool finish) {
    if (auto w = co_await s.write_all(data); !w) co_return w;
    if (finish) co_return co_await s.finish();
    co_return std::expected<void, Error>{};
}

// The connection is taken by value so the coroutine keeps its own handle; both halves are returned
// so the caller decides when they are dropped.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_and_send(Connection c,
                                                                                       Bytes data,
                                                                                       bool finish) {
    auto st = co_await c.open_bi();
    if (!st) co_return st;
    // On a failed write the halves go out of scope here and only the error is returned.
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
            // A result is an error, an empty optional at the end of the stream, or a chunk of at
            // most 65536 bytes.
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
    // The writer's result is checked only after the reader has taken every byte.
    ASSERT_TRUE(sent.get());
}

TEST_F(QuicStreamTest, ReadToEndRefusesMoreThanItsLimit) {
    struct Case {
        std::size_t size;
        bool fits;
    };
    // The limit is 4096: exactly 4096 bytes fit, one more is refused.
    for (Case c : {Case{0, true}, Case{4096, true}, Case{4097, false}, Case{100'000, false}}) {
        auto sent = loop.spawn(open_and_send(conn, pattern(c.size), true));
        auto st = loop.run(sconn.accept_bi());
        ASSERT_TRUE(st) << st.error().message;
        // The writer's future is awaited before the next case opens another stream; its result is
        // not checked.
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
    // Only six bytes remain before the end, so asking for ten fails instead of returning six.
    auto rest = loop.run(st->second.read_exact(10));
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().kind, Error::Kind::StreamFinishedEarly);
    EXPECT_EQ(rest.error().message, "stream finished early");
    ASSERT_TRUE(sent.get());
}

TEST_F(QuicStreamTest, CarriesDataBothWaysWithEachSideFinishing) {
    // A stream opened by the server this time, both halves written at once.
    auto server_side = loop.spawn(open_and_send(sconn, pattern(70'000, 1), true));
    // This time the client accepts a stream the server opened.
    auto st = loop.run(conn.accept_bi());
    ASSERT_TRUE(st) << st.error().message;
    // The reply is written while the incoming data is read, so both halves carry data at the same
    // time.
    auto reply = loop.spawn(send_all(st->first, pattern(90'000, 2), true));
    auto got = loop.run(st->second.read_to_end(1 << 20));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, pattern(70'000, 1));
    ASSERT_TRUE(reply.get());
    // The server's halves come back from its future, so it can read the client's reply.
    auto mine = server_side.get();
    ASSERT_TRUE(mine) << mine.error().message;
    auto back = loop.run(mine->second.read_to_end(1 << 20));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, pattern(90'000, 2));
}

TEST_F(QuicStreamTest, WritingAfterFinishIsRefused) {
    auto st = loop.run(open_and_send(conn, bytes_of("x"), true));
    ASSERT_TRUE(st);
    // A second write after the stream was finished.
    auto w = loop.run(st->first.write_all(bytes_of("y")));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Error::Kind::StreamClosed);
    EXPECT_EQ(w.error().message, "stream already finished");
}

TEST_F(QuicStreamTest, DroppingAnUnfinishedSendHalfResetsTheStream) {
    {
        // Both halves are destroyed at the closing brace, the send half unfinished.
        auto st = loop.run(open_and_send(conn, pattern(100), false));
        ASSERT_TRUE(st);
    }  // both halves dropped, the send half unfinished
    auto st = loop.run(sconn.accept_bi());
    ASSERT_TRUE(st);
    auto got = loop.run(st->second.read_to_end(1 << 20));
    ASSERT_FALSE(got);
    // Code 0 is the code a dropped send half resets with.
    EXPECT_EQ(got.error().kind, Error::Kind::StreamReset);
    EXPECT_EQ(got.error().message, "stream reset by peer: code 0");
}

TEST_F(QuicStreamTest, AStoppedOrDroppedReceiverEndsTheWriter) {
    // Up to 10,000 blocks of 65,536 bytes, about 655 MB, so the loop ends only when a write fails.
    auto keep_writing = [](SendStream& s) -> asio::awaitable<std::expected<void, Error>> {
        Bytes block = pattern(64 * 1024);
        for (int i = 0; i < 10'000; ++i) {
            if (auto w = co_await s.write_all(block); !w) co_return w;
        }
        co_return std::expected<void, Error>{};
    };
    // false stops the receive half with code 7; true drops it instead.
    for (bool drop : {false, true}) {
        auto st = loop.run(open_and_send(conn, pattern(10), false));
        ASSERT_TRUE(st);
        auto theirs = loop.run(sconn.accept_bi());
        ASSERT_TRUE(theirs);
        if (drop) {
            // Assigning an empty RecvStream drops the previous handle.
            theirs->second = RecvStream();
        } else {
            theirs->second.stop(7);
        }
        auto w = loop.run(keep_writing(st->first));
        ASSERT_FALSE(w) << drop;
        // A stop and a drop end the writer with the same kind of error.
        EXPECT_EQ(w.error().kind, Error::Kind::StreamStopped) << drop;
    }
}

TEST_F(QuicStreamTest, ServesMoreStreamsThanTheConcurrentLimit) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    auto many = [](Connection c) -> asio::awaitable<std::string> {
        // The 400 requests run one after another, each on a stream of its own, so later streams
        // can open only once earlier ones have been released.
        for (int i = 0; i < 400; ++i) {
            std::string text = std::to_string(i);
            auto reply = co_await request(c, bytes_of(text));
            // The first failing stream is named in the result, so the expectation shows which one.
            if (!reply) co_return "stream " + text + ": " + reply.error().message;
            if (*reply != bytes_of(text + "!")) co_return "stream " + text + ": wrong reply";
        }
        co_return "ok";
    };
    EXPECT_EQ(loop.run(many(conn)), "ok");
}

TEST_F(QuicStreamTest, MovesMegabytesBothWaysWithoutLosingOrder) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    // 6 MiB and 17 bytes, a length that is not a round number.
    Bytes data = pattern(6 * 1024 * 1024 + 17, 3);
    auto reply = loop.run(request(conn, data));
    ASSERT_TRUE(reply) << reply.error().message;
    // The echo appends '!'.
    data.push_back('!');
    EXPECT_EQ(*reply, data);
}

TEST_F(QuicStreamTest, ManyStreamsAtOnceShareTheConnection) {
    asio::co_spawn(loop.executor(), echo_streams(sconn), asio::detached);
    std::vector<std::future<std::expected<Bytes, Error>>> replies;
    // All 32 requests of 300,000 bytes run at once, each with its own pattern seed; their futures
    // are read in order afterwards.
    for (std::uint8_t i = 0; i < 32; ++i) replies.push_back(loop.spawn(request(conn, pattern(300'000, i))));
    for (std::uint8_t i = 0; i < 32; ++i) {
        auto r = replies[i].get();
        ASSERT_TRUE(r) << r.error().message;
        Bytes want = pattern(300'000, i);
        want.push_back('!');
        EXPECT_EQ(*r, want);
    }
}

// Two endpoints without their public handles and a connection between them, for tests that look
// into the connection's own state.
class QuicConnCoreTest : public ::testing::Test {
  protected:
    // The cores are built directly, so the tests can reach state that the public handles do not
    // show.
    void SetUp() override {
        server = bind_core(loopback_config(1, {"test/0"}));
        client = bind_core(loopback_config(2, {"test/0"}));
        // next_incoming runs on the server's strand and is spawned, so it waits while the dial
        // runs on the client's strand.
        auto incoming = loop.spawn(detail::on_strand<std::shared_ptr<detail::ConnCore>>(
            server->strand, [ep = server]() -> asio::awaitable<std::shared_ptr<detail::ConnCore>> {
                co_return co_await ep->next_incoming();
            }));
        auto dialled = loop.run(detail::on_strand<std::expected<std::shared_ptr<detail::ConnCore>, Error>>(
            client->strand,
            [ep = client, to = server->addr()]()
                -> asio::awaitable<std::expected<std::shared_ptr<detail::ConnCore>, Error>> {
                co_return co_await ep->dial(to, "test/0");
            }));
        ASSERT_TRUE(dialled) << dialled.error().message;
        c = *dialled;
        s = Loop::get(incoming);
        ASSERT_TRUE(s);
    }
    void TearDown() override {
        // Each core is shut down on its own strand and awaited until released; a core left unset
        // because SetUp stopped early is skipped.
        for (const auto& ep : {client, server}) {
            if (!ep) continue;
            loop.run(detail::on_strand<void>(ep->strand, [ep]() -> asio::awaitable<void> {
                ep->shutdown();
                co_await ep->released();
            }));
        }
    }

    std::shared_ptr<detail::EndpointCore> bind_core(EndpointConfig config) {
        // The shared state is assembled by hand: the id from the secret key, a TLS context for
        // that key and id, the config, and random reset and retry secrets. Any failure aborts.
        auto shared = std::make_shared<detail::EndpointShared>();
        shared->id = endpoint_id_from_secret(config.secret_key);
        auto tls = detail::TlsContext::create(config.secret_key, shared->id);
        if (!tls) std::abort();
        shared->tls = std::move(*tls);
        shared->config = std::move(config);
        crypto::random_bytes(shared->reset_secret);
        crypto::random_bytes(shared->retry_secret);
        auto core = std::make_shared<detail::EndpointCore>(loop.executor(), std::move(shared));
        // Sockets must open before start is called.
        if (!core->open_sockets()) std::abort();
        core->start();
        return core;
    }

    // Runs `f` (returning T) on the strand of `conn`, and again every millisecond until `done` of its
    // result holds (generously bounded).
    template <class T, class F, class D>
    T on_until(const std::shared_ptr<detail::ConnCore>& conn, F f, D done) {
        return loop.run(detail::on_strand<T>(conn->strand, [conn, f, done]() -> asio::awaitable<T> {
            T r = f();
            // At most 20,000 retries one millisecond apart, so at least 20 seconds before the last
            // result is returned whatever `done` says.
            for (int i = 0; i < 20000 && !done(r); ++i) {
                asio::steady_timer t(conn->strand, std::chrono::milliseconds(1));
                co_await t.async_wait(detail::use_tuple);
                r = f();
            }
            co_return r;
        }));
    }
    template <class F>
    auto on(const std::shared_ptr<detail::ConnCore>& conn, F f) {
        // With `done` always true, `f` runs just once.
        return on_until<decltype(f())>(conn, f, [](const auto&) { return true; });
    }

    Loop loop;
    std::shared_ptr<detail::EndpointCore> server, client;
    std::shared_ptr<detail::ConnCore> c, s;  // the client's connection and the server's
};

// A peer may open a stream, end it at once and ask us to stop sending on it: the stream is then done
// with before the application ever takes it up. Were its credit handed back then, a peer could heap up
// such streams without end while the application accepts none.
TEST_F(QuicConnCoreTest, APeerOpensNoMoreStreamsThanTheApplicationHasTakenUp) {
    // Streams opened (as many as `wait` says, waiting for credit; else as many as there is credit for),
    // each ended and stopped at once.
    const auto open_and_end = [&](std::size_t most, bool wait) {
        return loop.run(
            detail::on_strand<std::size_t>(c->strand, [c = c, most, wait]() -> asio::awaitable<std::size_t> {
                std::size_t n = 0;
                // A failed open_stream ends the loop; an empty result means no credit is left, so
                // the loop either stops or waits on open_waiters for more.
                while (n < most && c->is_open()) {
                    auto st = c->open_stream();
                    if (!st) break;
                    if (!*st) {
                        if (!wait) break;
                        co_await c->open_waiters.wait(c->strand);
                        continue;
                    }
                    (*st)->finish();
                    (*st)->stop(0);
                    ++n;
                }
                co_return n;
            }));
    };
    // The streams the server holds for the application once each of them is done with.
    const auto server_holds_all_ended = [&] {
        return on_until<std::size_t>(
            s,
            [s = s] {
                // Reports the queue's size only when every stream in it is closed, otherwise 0, so
                // waiting goes on until MAX_STREAMS_BIDI closed streams are held.
                const auto& q = s->accept_queue;
                return std::all_of(q.begin(), q.end(), [](const auto& st) { return st->closed(); }) ? q.size()
                                                                                                    : 0;
            },
            [](std::size_t n) { return n >= detail::MAX_STREAMS_BIDI; });
    };
    // A stream from the server, heard by the client: what the server sent before it has come too.
    const auto server_speaks = [&] {
        on(s, [s = s] {
            auto st = s->open_stream();
            if (st && *st) (*st)->finish();
            // The value is ignored; `on` needs the function to return one.
            return 0;
        });
        return loop.run(detail::on_strand<bool>(c->strand, [c = c]() -> asio::awaitable<bool> {
            // Takes accepted streams until one is there, and answers false if the connection
            // closes first.
            while (c->take_accepted() == nullptr) {
                if (!c->is_open()) co_return false;
                co_await c->accept_waiters.wait(c->strand);
            }
            co_return true;
        }));
    };

    // Asked for 1000 without waiting, the client can open only MAX_STREAMS_BIDI streams.
    ASSERT_EQ(open_and_end(1000, false), detail::MAX_STREAMS_BIDI);
    ASSERT_EQ(server_holds_all_ended(), detail::MAX_STREAMS_BIDI);
    ASSERT_TRUE(server_speaks());
    // Any credit the server sent before its stream would have reached the client by now, so
    // opening none shows that none was given.
    EXPECT_EQ(open_and_end(1, false), 0u);

    // Each stream the application takes up lets the peer open another.
    on(s, [s = s] {
        // The application takes up every held stream, emptying the accept queue.
        while (s->take_accepted() != nullptr) {
        }
        return 0;
    });
    // With waiting, another MAX_STREAMS_BIDI streams open as credit comes back.
    EXPECT_EQ(open_and_end(detail::MAX_STREAMS_BIDI, true), detail::MAX_STREAMS_BIDI);
    ASSERT_EQ(server_holds_all_ended(), detail::MAX_STREAMS_BIDI);
    ASSERT_TRUE(server_speaks());
    EXPECT_EQ(open_and_end(1, false), 0u);
}

// Under load a dial's waiter may resume only after the peer, done with its handshake, has closed the
// connection again (a responder that is busy does so at once). The handshake completed, so the dial
// gives the connection and the caller reads the peer's reason from it; were it taken for a failed
// connect, a busy responder would read as one that cannot be reached.
TEST_F(QuicConnCoreTest, AHandshakeThatCompletedIsASuccessEvenOnceThePeerHasClosed) {
    loop.run(detail::on_strand<void>(s->strand, [s = s]() -> asio::awaitable<void> {
        // The server closes the connection locally with code 1 and the reason "pairing busy".
        s->close_local(CloseReason::Kind::Local, 1, "pairing busy", true);
        co_return;
    }));
    // Waits until the client sees the connection closed.
    ASSERT_FALSE(on_until<bool>(
        c, [c = c] { return c->is_open(); }, [](bool open) { return !open; }));

    const auto settled = loop.run(detail::on_strand<std::optional<Error>>(
        c->strand, [c = c]() -> asio::awaitable<std::optional<Error>> { co_return co_await c->settled(); }));
    // settled gives no error: the completed handshake counts as a success.
    EXPECT_FALSE(settled) << settled->message;
    const auto failure = on(c, [c = c] { return c->failure(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, Error::Kind::ConnectionLost);
    // The peer's code and reason come back as a PeerApplication close.
    EXPECT_EQ(failure->close, (CloseReason{CloseReason::Kind::PeerApplication, 1, "pairing busy"}));
}

}  // namespace
}  // namespace qel::quic
