// Signed items on a private DHT of five nodes on loopback, bootstrapped only to each other.
#include "dht.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

namespace qel::quic::dht {
namespace {

using namespace std::chrono_literals;

crypto::Ed25519Secret secret_of(std::uint8_t b) {
    crypto::Ed25519Secret s{};
    s.fill(b);
    return s;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class T>
T wait(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << "no answer from the DHT node";
    return f.get();
}

std::expected<int, Error> put(Node& n, const crypto::Ed25519Secret& secret, const Bytes& value) {
    std::promise<std::expected<int, Error>> p;
    auto f = p.get_future();
    n.put(secret, "qel-addr/v1", value, [&p](std::expected<int, Error> r) { p.set_value(std::move(r)); });
    return wait(f);
}

std::expected<Item, Error> get(Node& n, const crypto::Ed25519Public& key, std::string salt = "qel-addr/v1") {
    std::promise<std::expected<Item, Error>> p;
    auto f = p.get_future();
    n.get(key, std::move(salt), 20s, [&p](std::expected<Item, Error> r) { p.set_value(std::move(r)); });
    return wait(f);
}

std::uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// The address of a node listening at `where` ("127.0.0.1:port").
sockaddr_in loopback_at(const std::string& where) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1))));
    return a;
}

// Whether a DHT ping sent to `where` ("127.0.0.1:port") is answered within `limit`.
bool answers_ping(const std::string& where, std::chrono::milliseconds limit) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback_at(where);
    const std::string ping = "d1:ad2:id20:qel-test-node-000000e1:q4:ping1:t2:aa1:y1:qe";
    sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    const bool answered = poll(&p, 1, static_cast<int>(limit.count())) == 1;
    close(fd);
    return answered;
}

// Five nodes, each joining through the four others.
class DhtTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Ports chosen first, so that every node can join through all the others.
        std::vector<std::string> all;
        for (int i = 0; i < 5; ++i) all.push_back("127.0.0.1:" + std::to_string(free_port()));
        for (int i = 0; i < 5; ++i) {
            Config c;
            for (int j = 0; j < 5; ++j) {
                if (j != i) c.bootstrap.push_back(all[j]);
            }
            c.listen = all[i];
            c.private_network = true;
            auto n = Node::start(c);
            ASSERT_TRUE(n) << n.error().message;
            nodes().push_back(std::move(*n));
        }
        // Everyone knows everyone else before the tests ask anything.
        for (auto& n : nodes()) {
            std::size_t seen = 0;
            for (int tries = 0; tries < 300 && (seen = n->routing_nodes(1s)) < 4; ++tries)
                std::this_thread::sleep_for(20ms);
            ASSERT_GE(seen, 4u) << "a node did not learn the others";
        }
    }
    static void TearDownTestSuite() { nodes().clear(); }
    static std::vector<std::unique_ptr<Node>>& nodes() {
        static std::vector<std::unique_ptr<Node>> n;
        return n;
    }
    void SetUp() override {
        if (nodes().size() != 5) GTEST_SKIP() << "the private DHT did not come up";
    }
};

TEST(DhtItemTest, SignedFormIsTheCanonicalOneAndOnlyTheKeysSignatureHolds) {
    EXPECT_EQ(signed_form("foobar", 1, bytes_of("Hello World!")),
              bytes_of("4:salt6:foobar3:seqi1e1:v12:Hello World!"));
    EXPECT_EQ(signed_form("", 42, bytes_of("")), bytes_of("3:seqi42e1:v0:"));
    const auto secret = secret_of(7);
    const auto key = crypto::ed25519_public_from_secret(secret);
    const Bytes v = bytes_of("value");
    const auto sig = crypto::ed25519_sign(secret, signed_form("s", 5, v));
    EXPECT_TRUE(verify_item(key, "s", 5, v, sig));
    EXPECT_FALSE(verify_item(key, "s", 6, v, sig)) << "another sequence number";
    EXPECT_FALSE(verify_item(key, "t", 5, v, sig)) << "another salt";
    EXPECT_FALSE(verify_item(key, "s", 5, bytes_of("valuf"), sig)) << "another value";
    EXPECT_FALSE(verify_item(crypto::ed25519_public_from_secret(secret_of(8)), "s", 5, v, sig))
        << "another key";
}

TEST_F(DhtTest, AValuePutThroughOneNodeIsFoundThroughAnother) {
    const auto secret = secret_of(1);
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto stored = put(*nodes()[0], secret, bytes_of("203.0.113.101:4433"));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_GT(*stored, 0) << "no node took the item";
    auto found = get(*nodes()[4], crypto::ed25519_public_from_secret(secret));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->value, bytes_of("203.0.113.101:4433"));
    EXPECT_GE(found->seq, before) << "the sequence number comes from the clock";

    // Under another salt there is nothing.
    auto other = get(*nodes()[3], crypto::ed25519_public_from_secret(secret), "another/v1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, Error::Kind::NotFound) << other.error().message;
}

TEST_F(DhtTest, AValueNotSignedByTheKeyIsNeitherStoredNorFound) {
    const auto victim = crypto::ed25519_public_from_secret(secret_of(2));
    const auto forger = secret_of(3);
    std::promise<std::expected<int, Error>> p;
    auto f = p.get_future();
    nodes()[1]->put_signed(
        victim, "qel-addr/v1", bytes_of("198.51.100.66:1"),
        [forger](ByteView form) { return crypto::ed25519_sign(forger, form); },
        [&p](std::expected<int, Error> r) { p.set_value(std::move(r)); });
    auto stored = wait(f);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, 0) << "a node stored a forged item";
    auto found = get(*nodes()[2], victim);
    ASSERT_FALSE(found) << "a forged value was handed out";
    EXPECT_EQ(found.error().kind, Error::Kind::NotFound) << found.error().message;
}

TEST_F(DhtTest, AReadOnlyNodePublishesAndLooksUpButIsNotKept) {
    Config c;
    c.bootstrap = {*nodes()[0]->local_addr(), *nodes()[1]->local_addr()};
    c.listen = "127.0.0.1:0";
    c.private_network = true;
    c.read_only = true;
    auto ro = Node::start(c);
    ASSERT_TRUE(ro) << ro.error().message;
    std::size_t seen = 0;
    for (int tries = 0; tries < 300 && (seen = (*ro)->routing_nodes(1s)) < 2; ++tries)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(seen, 2u);
    const auto secret = secret_of(4);
    auto stored = put(**ro, secret, bytes_of("from behind a NAT"));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_GT(*stored, 0);
    auto found = get(*nodes()[2], crypto::ed25519_public_from_secret(secret));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->value, bytes_of("from behind a NAT"));
    // It answers nobody, where an ordinary node does.
    EXPECT_TRUE(answers_ping(*nodes()[0]->local_addr(), 10s));
    EXPECT_FALSE(answers_ping(*(*ro)->local_addr(), 2s));
}

// The nodes of a private DHT answer each other far more than a stranger's budget allows: with the
// library's default (8 KB/s of answers) a few lookups at once went unanswered, and every lookup and
// put then waited out its timeouts (a record took 15 s or more to appear in the namespace lab).
TEST_F(DhtTest, ANodeOfAPrivateDhtAnswersABurstOfRequests) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in a = loopback_at(*nodes()[3]->local_addr());
    constexpr int PINGS = 1000;
    constexpr int AT_ONCE = 50;  // well within what the node's socket holds
    int answers = 0;
    std::array<char, 1500> buf{};
    pollfd p{fd, POLLIN, 0};
    for (int i = 0; i < PINGS; i += AT_ONCE) {
        for (int k = i; k < i + AT_ONCE; ++k) {
            // Transaction ids of their own, so that no answer stands for another.
            const char t[3] = {static_cast<char>('a' + k / 676 % 26), static_cast<char>('a' + k / 26 % 26),
                               static_cast<char>('a' + k % 26)};
            const std::string ping =
                "d1:ad2:id20:qel-test-node-000000e1:q4:ping1:t3:" + std::string(t, 3) + "1:y1:qe";
            sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        // The answers to these, each within milliseconds; one that does not come in half a second is
        // not coming.
        for (int got = 0; got < AT_ONCE && poll(&p, 1, 500) == 1 && recv(fd, buf.data(), buf.size(), 0) > 0;
             ++got)
            ++answers;
    }
    close(fd);
    EXPECT_GE(answers, PINGS * 99 / 100);
}

TEST_F(DhtTest, TooLargeValuesAreRefusedAtOnce) {
    auto r = put(*nodes()[0], secret_of(5), Bytes(MAX_VALUE + 1, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);
}

}  // namespace
}  // namespace qel::quic::dht
