// Public addresses on the DHT: an endpoint publishes a record signed with its own key under its
// identifier, and an identifier found nowhere else is looked up there.
#include <map>
#include <mutex>

#include "dht.hpp"
#include "discovery.hpp"
#include "limits.hpp"
#include "strand.hpp"

namespace qel::quic::detail {

namespace {

constexpr const char* SALT = "qel-addr/v1";
constexpr std::size_t MAX_RECORD_ADDRS = 16;

// One DHT node serves every endpoint of the process; it goes with the last of them.
std::shared_ptr<dht::Node> shared_node(bool read_only) {
    static std::mutex mutex;
    static std::weak_ptr<dht::Node> current;
    std::lock_guard lock(mutex);
    if (auto n = current.lock()) return n;
    const PublicDiscovery settings = public_discovery();
    dht::Config c;
    c.bootstrap = settings.bootstrap.empty() ? dht::mainline_bootstrap() : settings.bootstrap;
    c.private_network = settings.private_network;
    c.read_only = read_only;
    auto n = dht::Node::start(std::move(c));
    if (!n) return nullptr;
    std::shared_ptr<dht::Node> shared(std::move(*n));
    current = shared;
    return shared;
}

}  // namespace

// A record: one address a line, "a <ip:port>" or "r <relay URL>".
Bytes encode_record(const std::vector<TransportAddr>& addrs) {
    std::string out;
    for (const auto& a : addrs) {
        std::string line;
        if (const auto* ip = std::get_if<SocketAddr>(&a)) line = "a " + to_string(*ip) + "\n";
        if (const auto* url = std::get_if<RelayUrl>(&a)) line = "r " + url->url + "\n";
        if (line.empty() || out.size() + line.size() > dht::MAX_VALUE) continue;
        out += line;
    }
    return Bytes(out.begin(), out.end());
}

// What a record names that we can use; anything else in it is skipped.
std::vector<TransportAddr> decode_record(ByteView value) {
    std::vector<TransportAddr> out;
    std::string_view rest = os::as_text(value);
    while (!rest.empty() && out.size() < MAX_RECORD_ADDRS) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.size() < 3 || line[1] != ' ') continue;
        const std::string_view body = line.substr(2);
        if (line[0] == 'a') {
            if (auto ip = SocketAddr::parse(body); ip && is_public(*ip)) out.emplace_back(*ip);
        } else if (line[0] == 'r' && parse_relay_url(body)) {
            out.emplace_back(RelayUrl{std::string(body)});
        }
    }
    return out;
}

namespace {

class DhtDiscovery final : public Discovery {
  public:
    DhtDiscovery(const std::array<std::uint8_t, 32>& secret, asio::any_io_executor executor, bool read_only)
        : secret_(secret),
          executor_(std::move(executor)),
          read_only_(read_only),
          republish_(std::make_shared<asio::steady_timer>(executor_)),
          retry_(std::make_shared<asio::steady_timer>(executor_)) {}
    ~DhtDiscovery() override { withdraw(); }

    void publish(const EndpointAddr& self) override {
        std::vector<TransportAddr> addrs;
        for (const auto& a : self.addrs) {
            if (const auto* ip = std::get_if<SocketAddr>(&a); ip && is_public(*ip)) addrs.push_back(a);
            if (const auto* url = std::get_if<RelayUrl>(&a); url && parse_relay_url(url->url))
                addrs.push_back(a);
        }
        // Nothing public to say: a record of private addresses would help nobody.
        if (addrs.empty()) return;
        if (!node()) return;
        publishing_ = true;
        if (addrs == last_) return;
        last_ = std::move(addrs);
        put_backoff_ = DHT_PUT_RETRY;
        put();
        arm_republish();
    }

    void withdraw() override {
        // A signed record cannot be taken back; it ages out of the DHT once no longer put again.
        publishing_ = false;
        republish_->cancel();
        retry_->cancel();
    }

    asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId& id) override {
        const auto now = std::chrono::steady_clock::now();
        if (auto it = cache_.find(id); it != cache_.end()) {
            if (it->second.until > now) co_return it->second.addrs;
            cache_.erase(it);
        }
        auto node_ptr = node();
        if (!node_ptr) co_return std::vector<TransportAddr>{};
        crypto::Ed25519Public key{};
        std::copy(id.bytes.begin(), id.bytes.end(), key.begin());
        // A lookup that ends without an answer soon after the node started may only have found an
        // empty routing table: ask again until the time is up.
        const auto deadline = now + DHT_LOOKUP_LIMIT;
        std::optional<Bytes> value;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0)) break;
            auto got = co_await get_once(*node_ptr, key, left);
            if (got) {
                value = std::move(got->value);
                break;
            }
            if (got.error().kind != dht::Error::Kind::NotFound) break;
            asio::steady_timer pause(executor_, DHT_LOOKUP_RETRY);
            co_await pause.async_wait(use_tuple);
        }
        if (!value) co_return std::vector<TransportAddr>{};
        auto addrs = decode_record(*value);
        if (!addrs.empty()) {
            if (cache_.size() >= DHT_CACHE_ENTRIES) cache_.erase(cache_.begin());
            cache_[id] = Cached{addrs, std::chrono::steady_clock::now() + DHT_CACHE_TIME};
        }
        co_return addrs;
    }

  private:
    struct Cached {
        std::vector<TransportAddr> addrs;
        std::chrono::steady_clock::time_point until;
    };

    std::shared_ptr<dht::Node> node() {
        if (!node_) node_ = shared_node(read_only_);
        return node_;
    }

    // One get, its answer back on the executor.
    asio::awaitable<std::expected<dht::Item, dht::Error>> get_once(dht::Node& node,
                                                                   const crypto::Ed25519Public& key,
                                                                   std::chrono::milliseconds limit) {
        struct Lookup {
            explicit Lookup(const asio::any_io_executor& ex) : timer(ex) {}
            asio::steady_timer timer;
            std::optional<std::expected<dht::Item, dht::Error>> result;
        };
        auto lookup = std::make_shared<Lookup>(executor_);
        lookup->timer.expires_after(limit + std::chrono::seconds(1));
        node.get(key, SALT, limit, [lookup, ex = executor_](std::expected<dht::Item, dht::Error> r) {
            asio::post(ex, [lookup, r = std::move(r)]() mutable {
                lookup->result = std::move(r);
                lookup->timer.cancel();
            });
        });
        co_await lookup->timer.async_wait(use_tuple);
        if (!lookup->result) co_return std::unexpected(dht::Error{dht::Error::Kind::TimedOut, "no answer"});
        co_return std::move(*lookup->result);
    }

    // Puts the record; while no node takes it (the routing table still filling), again a little later.
    void put() {
        if (!node_ || last_.empty()) return;
        const Bytes record = encode_record(last_);
        node_->put(secret_.array(), SALT, record,
                   [alive = std::weak_ptr<void>(alive_), this, ex = executor_,
                    record](std::expected<int, dht::Error> r) {
                       if (r && *r > 0) return;
                       asio::post(ex, [alive, this, record] {
                           if (alive.expired() || !publishing_ || encode_record(last_) != record) return;
                           retry_->expires_after(put_backoff_);
                           // A node that knows no other yet (it is still joining) only came too
                           // early: it tries again as soon, and backs off once it knows some.
                           if (node_->routing_nodes(std::chrono::milliseconds(0)) > 0)
                               put_backoff_ = std::min(put_backoff_ * 2, DHT_PUT_RETRY_MAX);
                           retry_->async_wait([alive, this](std::error_code ec) {
                               if (!ec && !alive.expired() && publishing_) put();
                           });
                       });
                   });
    }

    void arm_republish() {
        republish_->expires_after(REPUBLISH_INTERVAL);
        republish_->async_wait([this, timer = republish_](std::error_code ec) {
            // Cancelled when withdrawn or gone: `this` is then not touched.
            if (ec || !publishing_) return;
            put();
            arm_republish();
        });
    }

    crypto::SecretBytes<32> secret_;
    asio::any_io_executor executor_;
    bool read_only_;
    std::shared_ptr<dht::Node> node_;
    std::shared_ptr<asio::steady_timer> republish_, retry_;
    std::chrono::milliseconds put_backoff_ = DHT_PUT_RETRY;
    // Gone with this object: what the DHT's threads call back checks it on the executor.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    bool publishing_ = false;
    std::vector<TransportAddr> last_;
    std::map<EndpointId, Cached> cache_;
};

}  // namespace

std::unique_ptr<Discovery> dht_discovery(const EndpointConfig& config, const asio::any_io_executor& executor,
                                         bool read_only) {
    return std::make_unique<DhtDiscovery>(config.secret_key, executor, read_only);
}

}  // namespace qel::quic::detail
