// Local-network discovery on a network of the test's own (a network namespace whose loopback
// interface carries IPv4 multicast): lookups, goodbyes, silence without discovery, hostile packets,
// and an endpoint of another process found by its identifier alone.
#include "mdns.hpp"

#include <gtest/gtest.h>

#include "mdns_testing.hpp"
#include "quic_testing.hpp"

namespace qel::quic {
namespace {

using namespace std::chrono_literals;
using detail::mdns::Responder;
using testing::bind_or_die;
using testing::Listener;
using testing::Loop;
using testing::loopback_config;

// True when any answer carries the instance name of `id`.
bool names_instance(const dns::Message& m, const EndpointId& id) {
    return std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& r) {
        return dns::same_name(r.name, detail::mdns::instance_name(id));
    });
}

// A response with an SRV record for `port` and a nonzero TTL: one of the responder's, not ours.
bool serves(const dns::Message& m, std::uint16_t port) {
    return std::any_of(m.answers.begin(), m.answers.end(), [&](const dns::Record& r) {
        const auto* srv = std::get_if<dns::SrvData>(&r.data);
        return srv != nullptr && srv->port == port && r.ttl != 0;
    });
}

// A goodbye is a response about `id`'s instance in which every answer has TTL 0; a single live
// record makes it an ordinary announcement.
bool is_goodbye(const dns::Message& m, const EndpointId& id) {
    return m.is_response() && names_instance(m, id) &&
           std::all_of(m.answers.begin(), m.answers.end(), [](const dns::Record& r) { return r.ttl == 0; });
}

TEST(MdnsTest, FindsAnEndpointOnTheLinkAndHearsItsGoodbye) {
    // The body runs in a forked child alone in a fresh network namespace, so port 5353 and the
    // group belong to this test.
    QEL_IN_PRIVATE_NETWORK([] {
        // The listener joins the group before the responders start, so it hears all they send, the
        // goodbye included.
        Listener listener;
        Loop loop;
        EndpointId a = endpoint_id_from_secret(testing::key(1));
        EndpointId b = endpoint_id_from_secret(testing::key(2));
        auto ra = std::make_shared<Responder>(loop.executor());
        auto rb = std::make_shared<Responder>(loop.executor());
        ra->publish(a, {SocketAddr::v4({127, 0, 0, 1}, 4000), SocketAddr::v4({0, 0, 0, 0}, 0)});
        rb->publish(b, {SocketAddr::v4({127, 0, 0, 1}, 4001)});

        // rb asks on the link and returns what ra answered; loop.run drives the resolve to its
        // end.
        auto found = loop.run(rb->resolve(a));
        EXPECT_EQ(found, std::vector<SocketAddr>{SocketAddr::v4({127, 0, 0, 1}, 4000)});
        // Nobody publishes key 3's identifier, so the resolve ends with an empty list rather than
        // an error.
        EXPECT_TRUE(loop.run(rb->resolve(endpoint_id_from_secret(testing::key(3)))).empty());

        // Withdrawing sends the goodbye for `a` that the listener waits for.
        ra->withdraw();
        EXPECT_TRUE(listener.next_matching([&](const dns::Message& m) { return is_goodbye(m, a); }));
        // Closed, it neither answers nor asks.
        EXPECT_TRUE(loop.run(ra->resolve(b)).empty());
        rb->withdraw();
    });
}

TEST(MdnsTest, AnEndpointWithoutDiscoverySendsNothing) {
    QEL_IN_PRIVATE_NETWORK([] {
        Listener listener;
        Loop loop;
        {
            // Bound, asked for an identifier nobody knows, closed: all without discovery.
            Endpoint quiet = bind_or_die(loop, loopback_config(1, {"test/0"}));
            // With no address given and no discovery, the dial ends with NoAddress.
            auto c =
                loop.run(quiet.connect(EndpointAddr{endpoint_id_from_secret(testing::key(9)), {}}, "test/0"));
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().kind, Error::Kind::NoAddress);
            // Closed before the loud endpoint binds, so anything it had sent would reach the
            // listener first.
            loop.run(quiet.close());
        }
        // Whatever the quiet endpoint had sent would come first on this link.
        auto config = loopback_config(2, {"test/0"});
        config.discovery = true;
        Endpoint loud = bind_or_die(loop, config);
        // Waits up to 20 s for the first datagram on the group; nothing is returned once the limit
        // passes.
        auto first = listener.next(20s);
        ASSERT_TRUE(first) << "the endpoint with discovery was not heard";
        auto m = dns::decode(*first);
        ASSERT_TRUE(m) << m.error().message;
        EXPECT_TRUE(m->is_response());
        // The first packet must be a response naming loud's instance, which is its announcement.
        EXPECT_TRUE(names_instance(*m, loud.id())) << "the first packet is not the announcement";
        loop.run(loud.close());
    });
}

TEST(MdnsTest, HostilePacketsChangeNothingAndQueriesCannotMakeItChatter) {
    QEL_IN_PRIVATE_NETWORK([] {
        Listener listener;
        Loop loop;
        EndpointId a = endpoint_id_from_secret(testing::key(1));
        EndpointId b = endpoint_id_from_secret(testing::key(2));
        EndpointId forged = endpoint_id_from_secret(testing::key(3));
        auto ra = std::make_shared<Responder>(loop.executor());
        auto rb = std::make_shared<Responder>(loop.executor());
        ra->publish(a, {SocketAddr::v4({127, 0, 0, 1}, 4000)});
        rb->publish(b, {SocketAddr::v4({127, 0, 0, 1}, 4001)});
        // Both announcements of `a` are out before the flood.
        for (int i = 0; i < 2; ++i) {
            // Each wait consumes the next matching response, so two waits mean two separate
            // announcements of `a`.
            ASSERT_TRUE(listener.next_matching(
                [&](const dns::Message& m) { return m.is_response() && names_instance(m, a); }));
        }

        // Garbage, loops, lies about `forged` under `a`'s name, and many queries for `a`.
        // The forged endpoint's records, with `a`'s instance name pointing at them.
        dns::Message lie =
            detail::mdns::response(detail::mdns::records_for(forged, {SocketAddr::v4({127, 0, 0, 9}, 9)}));
        // The PTR is pointed at a's instance, and the SRV and TXT, whose names are not host names,
        // are renamed to it. The address records keep the forged host name, whose label claims the
        // forged identifier.
        for (auto& r : lie.answers) {
            if (auto* p = std::get_if<dns::PtrData>(&r.data)) {
                p->target = detail::mdns::instance_name(a);
            } else if (!detail::mdns::parse_host_name(r.name)) {
                r.name = detail::mdns::instance_name(a);
            }
        }
        auto lie_wire = *dns::encode(lie);
        auto query = *dns::encode(detail::mdns::query_for(a));
        const Bytes loop_packet{0, 0, 0x84, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1};
        const Bytes counts{0, 0, 0x84, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
        // 200 rounds of five datagrams each: 1000 packets, 200 of them queries for `a`.
        for (int i = 0; i < 200; ++i) {
            listener.send(loop_packet);
            listener.send(counts);
            // The lie cut three bytes short of its encoded length.
            listener.send(ByteView(lie_wire.data(), lie_wire.size() - 3));
            listener.send(lie_wire);
            listener.send(query);
        }
        // Only ra's address comes back, because the forged address is filed under the identifier
        // its own host name claims.
        EXPECT_EQ(loop.run(rb->resolve(a)), std::vector<SocketAddr>{SocketAddr::v4({127, 0, 0, 1}, 4000)})
            << "the true address, and no forged one";

        // Two hundred queries within moments: at most one answer a second (counted over two seconds,
        // the bound holds however slowly this runs).
        int answers = 0;
        auto until = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // At least 1 ms, because a zero receive timeout on the socket would mean waiting
            // forever.
            auto p = listener.next(std::max(left, 1ms));
            if (!p) break;
            auto m = dns::decode(*p);
            // Only live responses with an SRV for port 4000 count, that is ra's answers: the
            // forged records use port 9, and goodbyes have TTL 0.
            if (m && m->is_response() && serves(*m, 4000)) ++answers;
        }
        EXPECT_LE(answers, 3);
        ra->withdraw();
        rb->withdraw();
    });
}

TEST(MdnsTest, AnEndpointOfAnotherProcessIsDialledByItsIdentifierAlone) {
    QEL_IN_PRIVATE_NETWORK([] {
        // `ready` tells the parent the server is bound; `done` holds the server until the parent
        // closes its end.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // Each side closes the ends it does not use; otherwise the server's read on `done`
            // could never see end of file.
            close(ready[0]);
            close(done[1]);
            Loop loop;
            auto config = loopback_config(1, {"test/0"});
            config.discovery = true;
            Endpoint ep = bind_or_die(loop, config);
            asio::co_spawn(loop.executor(), testing::echo_server(ep), asio::detached);
            char c = 1;
            (void)!write(ready[1], &c, 1);
            (void)!read(done[0], &c, 1);  // until the test is through
            // Reached once the parent closes done[1] and the read returns at end of file.
            loop.run(ep.close());
            // _exit leaves the forked copy without running the program's exit handlers.
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char c = 0;
        // Blocks until the server has bound and its echo server is spawned.
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        {
            Loop loop;
            auto config = loopback_config(2, {"test/0"});
            config.discovery = true;
            Endpoint client = bind_or_die(loop, config);
            EndpointId target = endpoint_id_from_secret(testing::key(1));
            // No address is given, so the dial succeeds only if discovery on the link finds key
            // 1's endpoint.
            auto conn = loop.run(client.connect(EndpointAddr{target, {}}, "test/0"));
            ASSERT_TRUE(conn) << conn.error().message;
            EXPECT_EQ(conn->remote_id(), target);
            auto reply = loop.run(testing::request(*conn, testing::bytes_of("found")));
            ASSERT_TRUE(reply) << reply.error().message;
            // The expected reply is the request with "!" appended.
            EXPECT_EQ(*reply, testing::bytes_of("found!"));
            loop.run(client.close());
        }
        // Closing the write end releases the server's read, so it closes its endpoint and exits
        // with 0.
        close(done[1]);
        // Waits up to 60 s for the server's exit status.
        EXPECT_EQ(testing::wait_child(server, 60s), 0);
    });
}

}  // namespace
}  // namespace qel::quic
