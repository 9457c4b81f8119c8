// The TURN client against a real coturn on loopback: two clients allocate on one relay, one lets
// the relay's own addresses in, and the other reaches it knowing only its relayed address.
#include "turn.hpp"

#include <gtest/gtest.h>

#include "natlab_testing.hpp"

namespace qel::quic::turn {
namespace {

using namespace std::chrono_literals;
using testing::Coturn;

// One client on a plain UDP socket of its own.
struct Side {
    int fd = -1;
    SocketAddr server;
    std::vector<std::pair<SocketAddr, Bytes>> got;
    std::unique_ptr<Client> client;
    Clock::duration skew{};  // added to the clock, to reach refresh times at once

    Side(const SocketAddr& server_addr, Credentials creds) : server(server_addr) {
        fd = testing::udp_socket_in("", SocketAddr::v4({127, 0, 0, 1}, 0));
        client = std::make_unique<Client>(
            std::move(creds), Client::Hooks{[this](ByteView d) { testing::send_to(fd, d, server); },
                                            [this](const SocketAddr& p, ByteView d) {
                                                got.emplace_back(p, Bytes(d.begin(), d.end()));
                                            },
                                            {}});
    }
    ~Side() {
        if (fd >= 0) close(fd);
    }
    TimePoint now() const { return Clock::now() + skew; }
    void step() {
        while (auto d = testing::receive(fd, 0ms)) {
            if (d->second == server) client->on_datagram(d->first, now());
        }
        const auto deadline = client->next_deadline();
        if (deadline && *deadline <= now()) client->on_timer(now());
    }
};

// Steps both sides until `done` holds, for at most 10 s.
bool pump(Side& a, Side& b, const std::function<bool()>& done) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        a.step();
        b.step();
        if (done()) return true;
        pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        poll(fds, 2, 5);
    }
    return false;
}

class TurnCoturnTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Coturn::unavailable().empty()) GTEST_SKIP() << Coturn::unavailable();
        server = std::make_unique<Coturn>("", SocketAddr::v4({127, 0, 0, 1}, 0),
                                          std::vector<std::string>{"allow-loopback-peers"});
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
