// Two machines on one link (network namespaces joined by a veth pair): an endpoint of one is dialled
// from the other by its identifier alone, found by local-network discovery.
#include <gtest/gtest.h>

#include "mdns_testing.hpp"
#include "netns_testing.hpp"
#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using testing::Loop;
using testing::NetnsPair;

EndpointConfig any_address_config(std::uint8_t key_byte) {
    EndpointConfig c;
    c.secret_key = testing::key(key_byte);
    c.alpns = {"test/0"};
    c.keep_alive_interval = 15s;
    c.max_idle_timeout = 60s;
    c.discovery = true;  // on 0.0.0.0:0 and [::]:0, the defaults: every interface
    return c;
}

TEST(NetnsTest, AnEndpointOnAnotherMachineIsDialledByItsIdentifierAlone) {
    NetnsPair net;
    if (!net.unavailable().empty()) GTEST_SKIP() << "two namespaces on one link: " << net.unavailable();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t server = NetnsPair::spawn_in(net.a(), [&] {
        close(ready[0]);
        close(done[1]);
        Loop loop;
        auto ep = loop.run(Endpoint::bind(loop.executor(), any_address_config(1)));
        if (!ep) return false;
        asio::co_spawn(loop.executor(), testing::echo_server(*ep), asio::detached);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);  // until the other side is through
        loop.run(ep->close());
        return true;
    });
    close(ready[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "the endpoint in the first namespace did not bind";

    pid_t client = NetnsPair::spawn_in(net.b(), [&] {
        Loop loop;
        auto ep = loop.run(Endpoint::bind(loop.executor(), any_address_config(2)));
        if (!ep) return false;
        EndpointId target = endpoint_id_from_secret(testing::key(1));
        // The first lookup may come before the link is fully up: ask again as a caller would.
        std::expected<Connection, Error> conn = std::unexpected(Error(Error::Kind::NoAddress, "not tried"));
        for (int attempt = 0; attempt < 10 && !conn; ++attempt)
            conn = loop.run(ep->connect(EndpointAddr{target, {}}, "test/0"));
        EXPECT_TRUE(conn) << conn.error().message;
        if (!conn) return false;
        EXPECT_EQ(conn->remote_id(), target);
        auto remote = std::get<SocketAddr>(conn->paths().at(0).remote);
        EXPECT_FALSE(remote.is_loopback()) << to_string(remote);
        auto reply = loop.run(testing::request(*conn, testing::bytes_of("across")));
        EXPECT_TRUE(reply && *reply == testing::bytes_of("across!"));
        loop.run(ep->close());
        return !::testing::Test::HasFailure();
    });
    auto client_status = testing::wait_child(client, 120s);
    close(done[1]);
    EXPECT_EQ(testing::wait_child(server, 60s), 0);
    EXPECT_EQ(client_status, 0) << "the joiner side did not reach the endpoint (see above)";
}

}  // namespace
}  // namespace qel::quic
