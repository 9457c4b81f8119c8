// The TURN client against a real coturn on loopback: two clients allocate on one relay, one lets
// the relay's own addresses in, and the other reaches it knowing only its relayed address.
#include "turn.hpp"

#include <gtest/gtest.h>

#include "turn_testing.hpp"

namespace qel::quic::turn {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;

struct Side : testing::TurnSide {
    Side(const SocketAddr& server, Credentials creds)
        : TurnSide(testing::udp_socket_in("", SocketAddr::v4({127, 0, 0, 1}, 0)), server, std::move(creds)) {}
};

bool pump(Side& a, Side& b, const std::function<bool()>& done) { return testing::pump({&a, &b}, done); }

class TurnCoturnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Coturn::unavailable().empty()) GTEST_SKIP() << Coturn::unavailable();
        server = Coturn::on_loopback();
        ASSERT_EQ(server->failure(), "");
    }
    std::unique_ptr<Coturn> server;
};

TEST_F(TurnCoturnTest, ADialerOnTheSameRelayReachesAnAcceptorThatLetTheRelayIn) {
    Side acceptor(server->address(), {Coturn::USER, Coturn::PASSWORD});
    Side dialer(server->address(), {Coturn::USER, Coturn::PASSWORD});
    acceptor.client->start(acceptor.now());
    dialer.client->start(dialer.now());
    ASSERT_TRUE(pump(acceptor, dialer,
                     [&] {
                         return acceptor.client->state() == Client::State::Allocated &&
                                dialer.client->state() == Client::State::Allocated;
                     }))
        << acceptor.client->error() << " / " << dialer.client->error();
    const SocketAddr a_relayed = *acceptor.client->relayed_addr();
    const SocketAddr d_relayed = *dialer.client->relayed_addr();
    EXPECT_EQ(acceptor.client->mapped_addr()->port(), [&] {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(acceptor.fd, reinterpret_cast<sockaddr*>(&ss), &len);
        return testing::from_sockaddr_storage(ss, len)->port();
    }());

    // The acceptor knows nothing of the dialer: it lets in whatever the relay's own addresses send.
    ASSERT_TRUE(acceptor.client->permit(a_relayed, acceptor.now()));
    const Bytes hello(MAX_RELAYED_PAYLOAD, 0x5A);
    ASSERT_TRUE(pump(acceptor, dialer, [&] {
        if (dialer.got.empty() && acceptor.got.empty()) dialer.client->send(a_relayed, hello, dialer.now());
        return !acceptor.got.empty();
    }));
    EXPECT_EQ(acceptor.got.front().first, d_relayed);
    EXPECT_EQ(acceptor.got.front().second, hello);

    // And answers the address the datagram came from.
    ASSERT_TRUE(acceptor.client->send(d_relayed, Bytes{1, 2, 3}, acceptor.now()));
    ASSERT_TRUE(pump(acceptor, dialer, [&] { return !dialer.got.empty(); }));
    EXPECT_EQ(dialer.got.front(), std::make_pair(a_relayed, Bytes{1, 2, 3}));
    EXPECT_TRUE(pump(acceptor, dialer, [&] {
        return acceptor.client->channel_bound(d_relayed) && dialer.client->channel_bound(a_relayed);
    }));

    // A refresh taken long before its time still goes through, signed and answered.
    acceptor.skew = 541s;
    acceptor.step();
    acceptor.got.clear();
    ASSERT_TRUE(pump(acceptor, dialer, [&] {
        dialer.client->send(a_relayed, Bytes{9}, dialer.now());
        return !acceptor.got.empty();
    }));
    EXPECT_EQ(acceptor.client->state(), Client::State::Allocated) << acceptor.client->error();

    acceptor.client->close(acceptor.now());
    dialer.client->close(dialer.now());
}

TEST_F(TurnCoturnTest, AWrongPasswordIsRefused) {
    Side a(server->address(), {Coturn::USER, "not the password"});
    Side b(server->address(), {Coturn::USER, Coturn::PASSWORD});
    a.client->start(a.now());
    ASSERT_TRUE(pump(a, b, [&] { return a.client->state() == Client::State::Failed; }));
    EXPECT_EQ(a.client->error().rfind("TURN allocate refused: credentials not accepted (401", 0), 0u)
        << a.client->error();
}

}  // namespace
}  // namespace qel::quic::turn
