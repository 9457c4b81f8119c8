// Discovery services chained: who is told of an endpoint, and who is asked for one.
#include "discovery.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

namespace qel::quic::detail {
namespace {

// Shared by every fake, so the calls on all links land in one list in the order they were made.
struct Log {
    std::vector<std::string> lines;
};

// Answers every lookup with `known`, and logs what it is asked.
class FakeDiscovery final : public Discovery {
  public:
    FakeDiscovery(std::string name, std::vector<TransportAddr> known, Log& log)
        : name_(std::move(name)), known_(std::move(known)), log_(log) {}
    void publish(const EndpointAddr& self) override {
        log_.lines.push_back(name_ + " publish " + std::to_string(self.addrs.size()));
    }
    void withdraw() override { log_.lines.push_back(name_ + " withdraw"); }
    asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId&) override {
        log_.lines.push_back(name_ + " resolve");
        co_return known_;
    }

  private:
    std::string name_;
    std::vector<TransportAddr> known_;
    Log& log_;
};

// Runs resolve on an io_context of its own until no work remains; the handler drops any exception,
// which leaves the result empty.
std::vector<TransportAddr> run_resolve(Discovery& d, const EndpointId& id) {
    asio::io_context io;
    std::vector<TransportAddr> out;
    asio::co_spawn(io, d.resolve(id), [&](std::exception_ptr, std::vector<TransportAddr> r) { out = r; });
    io.run();
    return out;
}

// Publish and withdraw reach all three links in order; resolve asks empty, which knows nothing,
// then second, and stops there, so third is never asked and its b is not added.
TEST(QuicDiscoveryTest, AChainTellsEveryLinkAndAsksUntilOneKnows) {
    const SocketAddr a = SocketAddr::v4({127, 0, 0, 1}, 1);
    const SocketAddr b = SocketAddr::v4({10, 0, 0, 2}, 2);
    Log log;
    std::vector<std::unique_ptr<Discovery>> links;
    links.push_back(std::make_unique<FakeDiscovery>("empty", std::vector<TransportAddr>{}, log));
    links.push_back(std::make_unique<FakeDiscovery>("second", std::vector<TransportAddr>{a, b}, log));
    links.push_back(std::make_unique<FakeDiscovery>("third", std::vector<TransportAddr>{b}, log));
    DiscoveryChain chain(std::move(links));

    chain.publish(EndpointAddr{EndpointId{}, {a}});
    EXPECT_EQ(run_resolve(chain, EndpointId{}), (std::vector<TransportAddr>{a, b}));
    chain.withdraw();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"empty publish 1", "second publish 1", "third publish 1",
                                                   "empty resolve", "second resolve", "empty withdraw",
                                                   "second withdraw", "third withdraw"}));
}

TEST(QuicDiscoveryTest, TheProcessTableKnowsAnEndpointFromPublishToWithdraw) {
    EndpointId id{};
    id.bytes[0] = 0xd1;  // an identifier no endpoint of the other tests has
    const SocketAddr a = SocketAddr::v4({127, 0, 0, 1}, 4001);
    const SocketAddr b = SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4002);
    // Three separate handles on one table for the process: the addresses each handle publishes are
    // found through any other.
    auto first = process_discovery();
    auto second = process_discovery();
    auto lookup = process_discovery();
    EXPECT_TRUE(run_resolve(*lookup, id).empty());

    first->publish(EndpointAddr{id, {a}});
    second->publish(EndpointAddr{id, {b}});
    // The lookup returns what every handle published, here first's a, then second's b.
    EXPECT_EQ(run_resolve(*lookup, id), (std::vector<TransportAddr>{a, b}));
    first->publish(EndpointAddr{id, {b}});  // a new address replaces the old one
    // Each handle keeps its own entry, so b from first and b from second both come back and are
    // not merged.
    EXPECT_EQ(run_resolve(*lookup, id), (std::vector<TransportAddr>{b, b}));

    first->withdraw();
    // A second withdraw through the same handle changes nothing and leaves second's entry in
    // place.
    first->withdraw();
    EXPECT_EQ(run_resolve(*lookup, id), (std::vector<TransportAddr>{b}));
    second.reset();  // dropping withdraws
    EXPECT_TRUE(run_resolve(*lookup, id).empty());
}

}  // namespace
}  // namespace qel::quic::detail
