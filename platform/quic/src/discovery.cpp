// Publishing and looking up endpoint addresses: the chain and the process-wide table.
#include "discovery.hpp"

#include <map>
#include <mutex>

namespace qel::quic::detail {

Discovery::~Discovery() = default;

// Every link gets the same addresses. Publishing reports nothing back, so one link cannot stop the
// later ones from publishing.
void DiscoveryChain::publish(const EndpointAddr& self) {
    for (auto& d : links_) d->publish(self);
}

void DiscoveryChain::withdraw() {
    for (auto& d : links_) d->withdraw();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): every caller awaits at once
asio::awaitable<std::vector<TransportAddr>> DiscoveryChain::resolve(const EndpointId& id) {
    // Links are asked one at a time, each awaited before the next. A later link, such as the DHT,
    // is only asked when every earlier one knew nothing. The first non-empty answer is returned as
    // it stands, with no merging across links.
    for (auto& d : links_) {
        auto found = co_await d->resolve(id);
        if (!found.empty()) co_return found;
    }
    co_return std::vector<TransportAddr>{};
}

namespace {

// A single table for the whole process, made on first use. Endpoints on different strands call it,
// so each member takes the mutex. Entries are keyed by a token, and std::map iterates tokens in
// ascending order, so lookups return addresses in the order the tokens were handed out.
class ProcessTable {
  public:
    static ProcessTable& get() {
        static ProcessTable table;
        return table;
    }

    // Only hands out a token and inserts nothing. Tokens count up and are never reused.
    std::uint64_t add() {
        std::lock_guard lock(mutex_);
        return next_++;
    }
    // Replaces the whole entry, so a republish with fewer addresses drops the old ones.
    void put(std::uint64_t token, const EndpointAddr& addr) {
        std::lock_guard lock(mutex_);
        entries_[token] = addr;
    }
    void erase(std::uint64_t token) {
        std::lock_guard lock(mutex_);
        entries_.erase(token);
    }
    // Every endpoint of the process with this identifier counts, in the order they were bound.
    std::vector<TransportAddr> find(const EndpointId& id) const {
        std::lock_guard lock(mutex_);
        std::vector<TransportAddr> out;
        // Several endpoints may share one identifier: their addresses are concatenated, and
        // duplicates are kept.
        for (const auto& [token, addr] : entries_) {
            if (addr.id == id) out.insert(out.end(), addr.addrs.begin(), addr.addrs.end());
        }
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, EndpointAddr> entries_;
    // Starts at 1 because ProcessDiscovery uses token 0 to mean it has no entry.
    std::uint64_t next_ = 1;
};

// The token is taken on the first publish and kept across later ones, so an address change
// overwrites the same entry. Withdrawing resets it to 0, so a second withdraw does nothing and a
// later publish gets a fresh token.
class ProcessDiscovery final : public Discovery {
  public:
    // Withdraws so that a dropped endpoint leaves no entry behind.
    ~ProcessDiscovery() override { withdraw(); }
    void publish(const EndpointAddr& self) override {
        if (token_ == 0) token_ = ProcessTable::get().add();
        ProcessTable::get().put(token_, self);
    }
    void withdraw() override {
        if (token_ == 0) return;
        ProcessTable::get().erase(token_);
        token_ = 0;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): awaited at once
    asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId& id) override {
        // Answers from the table at once, without waiting on any network.
        co_return ProcessTable::get().find(id);
    }

  private:
    std::uint64_t token_ = 0;
};

}  // namespace

std::unique_ptr<Discovery> process_discovery() { return std::make_unique<ProcessDiscovery>(); }

std::unique_ptr<Discovery> make_discovery(const EndpointConfig& config, const asio::any_io_executor& executor,
                                          bool beyond_loopback, bool public_interface) {
    std::vector<std::unique_ptr<Discovery>> links;
    // Asked in this order: the process table, the local network, then the DHT.
    links.push_back(process_discovery());
    // Multicast DNS only when the configuration asks for discovery.
    if (config.discovery) links.push_back(local_network_discovery(executor));
    // The DHT node answers nobody (read_only) when the endpoint has no public interface.
    if (beyond_loopback && !config.loopback_option && public_discovery().enabled)
        links.push_back(dht_discovery(config, executor, !public_interface));
    return std::make_unique<DiscoveryChain>(std::move(links));
}

}  // namespace qel::quic::detail
