// Endpoints on the runtime, dropped in the order the net host drops them: the runtime first.
#include <gtest/gtest.h>

#include "qel/rt/rt.hpp"
#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using testing::accept_one;
using testing::bytes_of;
using testing::echo_streams;
using testing::loopback_config;
using testing::request;

std::unique_ptr<rt::Runtime> runtime(const char* name) {
    auto r = rt::Runtime::create(2, name);
    // Aborts the process if the runtime cannot be created, so every test below may assume it holds
    // one.
    if (!r) std::abort();
    return std::move(*r);
}

Endpoint bind_on(rt::Runtime& r, EndpointConfig config) {
    // The endpoint is bound on the runtime's executor and given its keep_alive handle; block_on
    // waits for the bind. A failed bind aborts, like a failed runtime.
    auto ep = r.block_on(Endpoint::bind(r.executor(), std::move(config), r.keep_alive()));
    if (!ep) std::abort();
    return std::move(*ep);
}

TEST(QuicRuntimeTest, EndpointsOutliveTheirRuntimeAndCleanUpWhenDropped) {
    auto server_rt = runtime("quic-server");
    auto client_rt = runtime("quic-client");
    Endpoint server = bind_on(*server_rt, loopback_config(1, {"test/0"}));
    Endpoint client = bind_on(*client_rt, loopback_config(2, {"test/0"}));

    // The task takes the endpoint by value, so its copy lives on with the task; it accepts one
    // connection and echoes on it.
    auto serve = [](Endpoint ep) -> asio::awaitable<void> {
        auto c = co_await accept_one(ep);
        if (c) co_await echo_streams(*c);
    };
    server_rt->spawn(serve(server));
    // The client's runtime is driven by block_on here, while the serving task runs on the server's
    // runtime.
    auto conn = client_rt->block_on(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(conn) << conn.error().message;
    auto reply = client_rt->block_on(request(*conn, bytes_of("ping")));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, bytes_of("ping!"));

    // The server's runtime goes first, its tasks cancelled mid-wait; its endpoint handle later.
    server_rt.reset();
    // The handle is dropped only after its runtime has been reset, the order this test exists to
    // survive.
    server = Endpoint();

    // The client still closes in order.
    conn = std::unexpected(Error(Error::Kind::EndpointClosed, "dropped"));
    client_rt->block_on(client.close());
    client = Endpoint();
    client_rt.reset();
}

TEST(QuicRuntimeTest, AbortedTasksLeaveTheirOperationsCleanly) {
    auto r = runtime("quic-abort");
    Endpoint server = bind_on(*r, loopback_config(1, {"test/0"}));
    Endpoint client = bind_on(*r, loopback_config(2, {"test/0"}));
    // The promise is shared with the serving task, which sets it once a connection is accepted;
    // get() below blocks the test thread until then.
    auto accepted = std::make_shared<std::promise<Connection>>();
    auto serve = [](Endpoint ep, std::shared_ptr<std::promise<Connection>> out) -> asio::awaitable<void> {
        auto c = co_await accept_one(ep);
        if (c) out->set_value(*c);
    };
    r->spawn(serve(server, accepted));
    auto conn = r->block_on(client.connect(server.addr(), "test/0"));
    ASSERT_TRUE(conn);
    Connection sconn = accepted->get_future().get();

    // A task parked in accept_bi, aborted: it ends, and the connection goes on serving.
    auto parked =
        r->spawn([](Connection c) -> asio::awaitable<void> { (void)co_await c.accept_bi(); }(sconn));
    parked.abort();
    while (!parked.is_finished()) std::this_thread::yield();
    r->spawn(echo_streams(sconn));
    auto reply = r->block_on(request(*conn, bytes_of("after abort")));
    ASSERT_TRUE(reply) << reply.error().message;
    // The "!" reply shows that the echo task, not the aborted one, took the new stream.
    EXPECT_EQ(*reply, bytes_of("after abort!"));
    r->block_on(server.close());
    r->block_on(client.close());
}

}  // namespace
}  // namespace qel::quic
