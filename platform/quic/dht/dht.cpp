// The only file that sees the DHT library (libtorrent, on Boost.Asio): see src/dht.hpp.
#include "dht.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/disabled_disk_io.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <mutex>
#include <thread>

namespace qel::quic::dht {

namespace lt = libtorrent;

namespace {

using Clock = std::chrono::steady_clock;
// A put whose completion never comes is reported as timed out after this.
constexpr auto PUT_LIMIT = std::chrono::seconds(60);

// Copies the public key's bytes into the 32-char array that the library's put and get calls take
// as a key; the copy length is the key's own size, so it must not exceed 32.
std::array<char, 32> lt_key(const crypto::Ed25519Public& key) {
    std::array<char, 32> out{};
    std::memcpy(out.data(), key.data(), key.size());
    return out;
}

std::string endpoint_text(const lt::address& a, int port) {
    if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
    return a.to_string() + ":" + std::to_string(port);
}

// Wall-clock milliseconds since the epoch are used as a sequence number, so a later put under the
// same key normally carries a higher number even after a restart; `fill` still forces it above
// what the network holds.
std::int64_t clock_sequence() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Given as "host:port" text, the form that `start` passes on as router names or splits into seeds.
std::vector<std::string> mainline_bootstrap() {
    return {"router.bittorrent.com:6881", "router.utorrent.com:6881", "dht.transmissionbt.com:6881",
            "dht.libtorrent.org:25401"};
}

// Builds the bencoded bytes a mutable item is signed over: the salt entry only when the salt is
// non-empty, then seq and v. For salt "a", seq 5 and value "hi" the result is
// "4:salt1:a3:seqi5e1:v2:hi".
Bytes signed_form(std::string_view salt, std::int64_t seq, ByteView value) {
    std::string out;
    if (!salt.empty()) out += "4:salt" + std::to_string(salt.size()) + ":" + std::string(salt);
    out += "3:seqi" + std::to_string(seq) + "e1:v";
    // The value is one bencoded byte string.
    out += std::to_string(value.size()) + ":";
    // The value is length-prefixed, so any bytes, zeros included, are copied as they are.
    out.append(reinterpret_cast<const char*>(value.data()), value.size());
    return Bytes(out.begin(), out.end());
}

// Rebuilds the signed bytes from key, salt, seq and value, so a signature made for another salt or
// sequence number fails.
bool verify_item(const crypto::Ed25519Public& key, std::string_view salt, std::int64_t seq, ByteView value,
                 const crypto::Ed25519Signature& signature) {
    return crypto::ed25519_verify(key, signed_form(salt, seq, value), signature);
}

// State shared by caller threads, the pump thread and the library's notify callback; `mutex`
// guards the pending lists, the addresses, the counters and the wake flags, while `session`,
// `seeds` and `next_stats` are used without it.
struct Node::Impl {
    // A pending lookup, matched to results by key and salt; `done` is called exactly once, with an
    // item, NotFound, TimedOut or Stopped.
    struct Get {
        crypto::Ed25519Public key;
        std::string salt;
        Clock::time_point deadline;
        std::function<void(std::expected<Item, Error>)> done;
    };
    // A pending put, matched to the library's put alert by key and salt; with several puts under
    // one key and salt, each alert completes the oldest.
    struct Put {
        crypto::Ed25519Public key;
        std::string salt;
        Clock::time_point deadline;
        std::function<void(std::expected<int, Error>)> done;
    };

    std::unique_ptr<lt::session> session;
    std::thread pump;

    mutable std::mutex mutex;
    std::condition_variable wake, stats_cv;
    // Set under the lock by `notify`, so a notification that comes while `run` is busy is not lost
    // before its next wait.
    bool woken = false;
    bool stopping = false;
    std::vector<Get> gets;
    std::vector<Put> puts;
    std::optional<std::string> local, external;
    std::size_t nodes = 0;
    // Counts stats alerts, so `routing_nodes` can tell a fresh answer from one that came before it
    // asked.
    std::uint64_t stats_seen = 0;
    // On a private network the nodes to join through; pinged again while the table lacks them.
    std::vector<std::pair<std::string, int>> seeds;
    Clock::time_point next_stats{};

    // Adds every seed to the routing table; called once at start and again whenever a stats alert
    // shows fewer nodes than seeds.
    void seed() {
        for (const auto& n : seeds) session->add_dht_node(n);
    }

    // Called from the library's alert notification and from `get`; it only sets the flag and
    // signals, leaving all work to the pump thread.
    void notify() {
        std::lock_guard lock(mutex);
        woken = true;
        wake.notify_one();
    }

    // Hands out what the library found; callbacks run here, outside the lock.
    void run() {
        // Callbacks are collected under the lock and run only after it is released, so a callback
        // may itself call `put` or `get`, which take the same mutex.
        std::vector<std::function<void()>> calls;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // Sleeps at most 1 s, or until the earliest deadline: a get with 300 ms left wakes
                // the thread after 300 ms even when no alert arrives.
                auto until = Clock::now() + std::chrono::seconds(1);
                for (const auto& g : gets) until = std::min(until, g.deadline);
                for (const auto& p : puts) until = std::min(until, p.deadline);
                wake.wait_until(lock, until, [&] { return woken || stopping; });
                woken = false;
                if (stopping) break;
            }
            // Only on a private network are stats polled, every 2 s, so that seeds dropped from
            // the table are added back.
            if (!seeds.empty() && Clock::now() >= next_stats) {
                next_stats = Clock::now() + std::chrono::seconds(2);
                session->post_dht_stats();
            }
            std::vector<lt::alert*> alerts;
            // Alerts are popped without the lock; each one is handled in this pass, before this
            // thread pops again.
            session->pop_alerts(&alerts);
            std::unique_lock lock(mutex);
            for (lt::alert* a : alerts) handle(a, calls);
            const auto now = Clock::now();
            // Deadlines are checked after the alerts, so a result that arrived in the same batch
            // wins over the timeout.
            std::erase_if(gets, [&](Get& g) {
                if (g.deadline > now) return false;
                calls.push_back([done = std::move(g.done)] {
                    done(std::unexpected(Error{Error::Kind::TimedOut, "no signed value found in time"}));
                });
                return true;
            });
            std::erase_if(puts, [&](Put& p) {
                if (p.deadline > now) return false;
                calls.push_back([done = std::move(p.done)] {
                    done(std::unexpected(Error{Error::Kind::TimedOut, "the put did not complete"}));
                });
                return true;
            });
            lock.unlock();
            for (auto& c : calls) c();
            calls.clear();
        }
        // Once stopping, every get and put still pending is failed with Stopped, outside the lock.
        std::unique_lock lock(mutex);
        for (auto& g : gets)
            calls.push_back([done = std::move(g.done)] {
                done(std::unexpected(Error{Error::Kind::Stopped, "the DHT node stopped"}));
            });
        for (auto& p : puts)
            calls.push_back([done = std::move(p.done)] {
                done(std::unexpected(Error{Error::Kind::Stopped, "the DHT node stopped"}));
            });
        gets.clear();
        puts.clear();
        lock.unlock();
        for (auto& c : calls) c();
    }

    // Under the lock.
    void handle(lt::alert* a, std::vector<std::function<void()>>& calls) {
        if (auto* m = lt::alert_cast<lt::dht_mutable_item_alert>(a)) {
            crypto::Ed25519Public key{};
            std::memcpy(key.data(), m->key.data(), key.size());
            std::optional<Item> found;
            if (m->item.type() == lt::entry::string_t) {
                const std::string& v = m->item.string();
                Bytes value(v.begin(), v.end());
                crypto::Ed25519Signature sig{};
                std::memcpy(sig.data(), m->signature.data(), sig.size());
                // The library checks it too; a value from the network is believed only once we have.
                if (value.size() <= MAX_VALUE && verify_item(key, m->salt, m->seq, value, sig))
                    found = Item{std::move(value), m->seq};
            }
            // A value that is missing or fails verification ends the lookup only when the alert is
            // authoritative; otherwise the gets keep waiting for later alerts or their deadline.
            if (!found && !m->authoritative) return;
            // One alert answers every pending get with the same key and salt, and each receives
            // its own copy of the result.
            std::erase_if(gets, [&](Get& g) {
                if (g.key != key || g.salt != m->salt) return false;
                std::expected<Item, Error> r =
                    found ? std::expected<Item, Error>(*found)
                          : std::unexpected(Error{Error::Kind::NotFound, "no signed value under that key"});
                calls.push_back([done = std::move(g.done), r = std::move(r)] { done(r); });
                return true;
            });
        } else if (auto* p = lt::alert_cast<lt::dht_put_alert>(a)) {
            crypto::Ed25519Public key{};
            std::memcpy(key.data(), p->public_key.data(), key.size());
            // The number of nodes that stored the item; a put that reached none still completes
            // with 0, not an error.
            const int stored = p->num_success;
            auto it = std::find_if(puts.begin(), puts.end(),
                                   [&](const Put& q) { return q.key == key && q.salt == p->salt; });
            if (it == puts.end()) return;
            calls.push_back([done = std::move(it->done), stored] { done(stored); });
            puts.erase(it);
        } else if (auto* l = lt::alert_cast<lt::listen_succeeded_alert>(a)) {
            // The DHT shares the UDP socket that the library names after uTP.
            if (l->socket_type == lt::socket_type_t::utp) local = endpoint_text(l->address, l->port);
        } else if (auto* e = lt::alert_cast<lt::external_ip_alert>(a)) {
            external = e->external_address.to_string();
        } else if (auto* s = lt::alert_cast<lt::dht_stats_alert>(a)) {
            std::size_t n = 0;
            // Bucket counts are summed and a negative count is counted as 0.
            for (const auto& b : s->routing_table) n += static_cast<std::size_t>(std::max(b.num_nodes, 0));
            nodes = n;
            ++stats_seen;
            if (n < seeds.size()) seed();
            stats_cv.notify_all();
        }
    }
};

std::expected<std::unique_ptr<Node>, Error> Node::start(Config config) {
    lt::settings_pack sp;
    // Only DHT, status and error alerts are delivered; these are the categories `handle` reads.
    sp.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(static_cast<std::uint32_t>(
                   lt::alert_category::dht | lt::alert_category::status | lt::alert_category::error)));
    sp.set_str(lt::settings_pack::listen_interfaces, config.listen);
    sp.set_bool(lt::settings_pack::enable_dht, true);
    // Local discovery, port mapping and the IP notifier are off, so the session only listens and
    // speaks DHT.
    sp.set_bool(lt::settings_pack::enable_lsd, false);
    sp.set_bool(lt::settings_pack::enable_upnp, false);
    sp.set_bool(lt::settings_pack::enable_natpmp, false);
    sp.set_bool(lt::settings_pack::enable_ip_notifier, false);
    // Only the DHT: no peer connections of any kind.
    sp.set_bool(lt::settings_pack::enable_incoming_tcp, false);
    sp.set_bool(lt::settings_pack::enable_outgoing_tcp, false);
    sp.set_bool(lt::settings_pack::enable_incoming_utp, false);
    sp.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    // Bootstrap nodes are routers to the library, never kept in its routing table: on a private network,
    // where they are all there is, they are added as ordinary nodes instead.
    std::string routers;
    std::vector<std::pair<std::string, int>> seeds;
    for (const auto& n : config.bootstrap) {
        if (!config.private_network) {
            routers += (routers.empty() ? "" : ",") + n;
            continue;
        }
        // `rfind` splits at the last colon, so "[::1]:6881" gives host "::1" after the brackets
        // are stripped, and port 6881.
        const auto colon = n.rfind(':');
        if (colon == std::string::npos) return std::unexpected(Error{Error::Kind::Start, "no port in " + n});
        std::string host = n.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // `atoi` reads the leading digits and gives 0 when there are none, so "host:abc" is
        // rejected as a bad port by the range check.
        const int port = std::atoi(n.c_str() + colon + 1);
        if (port <= 0 || port > 65535) return std::unexpected(Error{Error::Kind::Start, "bad port in " + n});
        seeds.emplace_back(host, port);
    }
    // On a private network this stays empty, so the library is given no router.
    sp.set_str(lt::settings_pack::dht_bootstrap_nodes, routers);
    sp.set_bool(lt::settings_pack::dht_read_only, config.read_only);
    if (config.private_network) {
        // These settings turn off checks that tie a node's identity or table slot to its IP
        // address, which a handful of private nodes, possibly on one host, would not pass.
        sp.set_bool(lt::settings_pack::dht_restrict_routing_ips, false);
        sp.set_bool(lt::settings_pack::dht_restrict_search_ips, false);
        sp.set_bool(lt::settings_pack::dht_enforce_node_id, false);
        sp.set_bool(lt::settings_pack::dht_prefer_verified_node_ids, false);
        sp.set_bool(lt::settings_pack::dht_ignore_dark_internet, false);
        // A handful of nodes talk to each other far more often than strangers would: neither the
        // per-sender limit nor the budget for answers (8 KB/s by default, which a few lookups at once
        // use up, so that requests go unanswered and every lookup and put waits out their timeouts)
        // may hold them back.
        sp.set_int(lt::settings_pack::dht_block_ratelimit, 10000);
        // 1 MiB/s for answers.
        sp.set_int(lt::settings_pack::dht_upload_rate_limit, 1 << 20);
    }
    auto impl = std::make_unique<Impl>();
    try {
        lt::session_params params(std::move(sp));
        // No torrents are ever added, so no disk I/O is needed.
        params.disk_io_constructor = lt::disabled_disk_io_constructor;
        impl->session = std::make_unique<lt::session>(std::move(params));
    } catch (const std::exception& e) {
        return std::unexpected(Error{Error::Kind::Start, std::string("DHT node did not start: ") + e.what()});
    }
    impl->seeds = std::move(seeds);
    // The raw pointer is safe to capture because the destructor joins the pump and replaces the
    // notify callback before the Impl is freed.
    Impl* raw = impl.get();
    impl->session->set_alert_notify([raw] { raw->notify(); });
    impl->seed();
    impl->pump = std::thread([raw] { raw->run(); });
    return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: stop and join the pump, which fails pending requests with Stopped, then
// detach the notify callback from Impl, and only then destroy the session.
Node::~Node() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->pump.join();
    impl_->session->set_alert_notify([] {});
    impl_->session.reset();
}

void Node::put(const crypto::Ed25519Secret& secret, std::string salt, Bytes value,
               std::function<void(std::expected<int, Error>)> done) {
    // The secret is copied into a shared holder because the signer runs later on the library's
    // thread, after this call has returned.
    auto held = std::make_shared<crypto::SecretBytes<32>>(secret);
    put_signed(
        crypto::ed25519_public_from_secret(secret), std::move(salt), std::move(value),
        [held](ByteView form) { return crypto::ed25519_sign(held->array(), form); }, std::move(done));
}

void Node::put_signed(const crypto::Ed25519Public& key, std::string salt, Bytes value, Signer sign,
                      std::function<void(std::expected<int, Error>)> done) {
    // An oversized value fails at once on the caller's thread, before anything is queued.
    if (value.size() > MAX_VALUE) {
        done(std::unexpected(Error{Error::Kind::TooLarge, "DHT value of " + std::to_string(value.size()) +
                                                              " bytes, above " + std::to_string(MAX_VALUE)}));
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        // The put is registered before the library is asked, so its completion alert cannot arrive
        // while nothing is pending to match it.
        impl_->puts.push_back({key, salt, Clock::now() + PUT_LIMIT, std::move(done)});
    }
    // Runs on the library's network thread once it knows the sequence number the network holds.
    auto fill = [value = std::move(value), sign = std::move(sign)](lt::entry& e, std::array<char, 64>& sig,
                                                                   std::int64_t& seq, const std::string& s) {
        // The sequence number is the larger of the clock and one above the network's: with the
        // network holding 50 and the clock giving 40, it is 51.
        seq = std::max(clock_sequence(), seq + 1);
        e = lt::entry(std::string(value.begin(), value.end()));
        // Signs with the salt the library passes in, so the signature covers the same salt as the
        // stored item.
        const auto signature = sign(signed_form(s, seq, value));
        std::memcpy(sig.data(), signature.data(), sig.size());
    };
    try {
        impl_->session->dht_put_item(lt_key(key), std::move(fill), std::move(salt));
    } catch (const std::exception&) {
        // Reported by the put's time limit; the library throws only when it is going away.
    }
}

void Node::get(const crypto::Ed25519Public& key, std::string salt, std::chrono::milliseconds limit,
               std::function<void(std::expected<Item, Error>)> done) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->gets.push_back({key, salt, Clock::now() + limit, std::move(done)});
    }
    impl_->notify();  // so that the deadline is seen
    try {
        // A throw here leaves the get pending until its deadline or until the node stops.
        impl_->session->dht_get_item(lt_key(key), std::move(salt));
    } catch (const std::exception&) {
    }
}

// Empty until the library reports its uTP socket listening.
std::optional<std::string> Node::local_addr() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->local;
}

std::optional<std::string> Node::external_ip() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->external;
}

// Requests fresh stats and waits up to `limit` for the counter to change; on timeout it returns
// the last known count, which is 0 if no stats have come yet.
std::size_t Node::routing_nodes(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    const std::uint64_t seen = impl_->stats_seen;
    lock.unlock();
    impl_->session->post_dht_stats();
    lock.lock();
    impl_->stats_cv.wait_for(lock, limit, [&] { return impl_->stats_seen != seen; });
    return impl_->nodes;
}

}  // namespace qel::quic::dht
