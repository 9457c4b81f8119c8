// What the fault, load and hostile-peer tests share: a temporary home, identities, bounded polling, peers
// on runtimes of their own, and a pairing host whose limits and clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon::faults {

using namespace std::chrono_literals;

// Only a broken host takes this long; no test waits for it otherwise.
inline constexpr auto LIMIT = 60s;

inline const std::string SUBNET = "duetlink";
inline const store::Seed SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Five seconds into a time step.
inline constexpr std::uint64_t BASE = 56'666'667ull * 30 + 5;

inline proto::Identity identity_of(std::uint8_t fill, std::uint8_t second = 0) {
    proto::KeyBytes secret;
    secret.fill(fill);
    secret[0] = second;
    return proto::Identity::from_secret_bytes(secret);
}

// Polls `ready` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::steady_clock::duration limit = LIMIT) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::unique_ptr<rt::Runtime> make_runtime(std::string name) {
    auto runtime = rt::Runtime::create(2, std::move(name));
    if (!runtime) os::fatal("runtime: " + os::to_string(runtime.error()));
    return std::move(*runtime);
}

// Runs `task` on `runtime` for at most LIMIT; a task that hangs fails the test instead of the run.
template <class T>
T run_bounded(rt::Runtime& runtime, rt::Task<T> task) {
    auto out = runtime.block_on(rt::timeout(LIMIT, std::move(task)));
    if (!out) throw std::runtime_error("the test's task did not end within its limit");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// A data directory of its own holding SUBNET, no SNTP server asked, a fixed host label.
class TempHome {
  public:
    TempHome()
        : dir_(*os::TempDir::create()),
          home_("QEL_HOME", dir_.path().string()),
          ntp_("QEL_NTP_SERVER", "off"),
          label_("COMPUTERNAME", "fault-box") {
        store::SubnetStore subnets;
        if (!subnets.add(SUBNET, SEED, 1) || !subnets.save()) os::fatal("seeding the test's subnet");
    }

  private:
    os::TempDir dir_;
    os::ScopedEnv home_;
    os::ScopedEnv ntp_;
    os::ScopedEnv label_;
};

// Endpoints on loopback, on a runtime of their own.
struct Peers {
    std::unique_ptr<rt::Runtime> runtime = make_runtime("fault-peer");
    std::vector<net::NetEndpoint> endpoints;

    // `count` endpoints, the i-th keyed by identity_of(fill, i), accepting `alpns`.
    Peers(std::uint8_t fill, std::size_t count, std::vector<std::string> alpns) {
        for (std::size_t i = 0; i < count; ++i) {
            auto bound = runtime->block_on(net::bind_endpoint(identity_of(fill, static_cast<std::uint8_t>(i)),
                                                              net::RelayChoice::disabled(), true, alpns,
                                                              net::BindMode::loopback()));
            if (!bound) os::fatal("peer bind: " + net::to_string(bound.error()));
            endpoints.push_back(std::move(*bound));
        }
    }
    ~Peers() {
        for (auto& ep : endpoints) runtime->block_on(net::close(ep));
        endpoints.clear();
    }
};

// A net host on loopback with the identity of `fill`, without a subnet source.
inline NetHostConfig net_host_config(std::uint8_t fill) {
    return NetHostConfig{.relay = net::RelayChoice::disabled(),
                         .host_identity = identity_of(fill),
                         .subnet_source = nullptr,
                         .bind = net::BindMode::loopback(),
                         .no_publish = true};
}
inline NetHost start_net_host(NetHostConfig config) {
    auto host = NetHost::start(std::move(config));
    if (!host) os::fatal("net host start: " + os::to_string(host.error()));
    return std::move(*host);
}
inline NetHost start_net_host(std::uint8_t fill) { return start_net_host(net_host_config(fill)); }

// `all` with its first direct address alone: a dial then makes one connection attempt, not a staggered
// race of several that the host would each see when the machine is slow.
inline net::PeerAddress single_path(const net::PeerAddress& all) {
    net::PeerAddress one{all.id, {}};
    one.addrs.insert(all.direct_addrs().at(0));
    return one;
}
inline net::PeerAddress single_path_addr(const NetHost& host) { return single_path(host.endpoint_addr()); }

inline std::size_t connection_count(const NetHost& host) { return host.shared()->connections.lock()->size(); }
inline std::size_t stream_count(const NetHost& host) { return host.shared()->streams.lock()->size(); }
// Streams registered since the start, ended or not (ids are never reused).
inline std::size_t streams_registered(const NetHost& host) {
    return host.shared()->next_stream_id.load() - 1;
}
inline std::vector<NetPresenceEvent> events_of(const NetHost& host) {
    auto log = host.shared()->events.lock();
    return {log->events.begin(), log->events.end()};
}
// Whether every stream the host registered has ended and its reader is gone (the table's copy of its
// state is the only one left).
inline bool streams_ended(const NetHost& host) {
    auto streams = host.shared()->streams.lock();
    for (const auto& [id, entry] : *streams) {
        if (!entry.state->lock()->eof || entry.state.use_count() != 1) return false;
    }
    return true;
}

// Counts tasks that began and ended, so that a test can wait for all to end and see none left.
struct TaskCount {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};

    bool all_ended() const { return started.load() == ended.load(); }
};

// A host endpoint that serves pairing connections as the net host does, with the limits and the clock
// the test gives, and answers net connections by holding them until the peer closes.
class PairingHost {
  public:
    explicit PairingHost(ResponderOptions options, std::uint8_t fill = 0x70)
        : identity_(identity_of(fill)), options_(std::move(options)) {
        auto bound = runtime_->block_on(net::bind_endpoint(identity_, net::RelayChoice::disabled(), true,
                                                           {std::string(NET_ALPN), std::string(PAIR_ALPN)},
                                                           net::BindMode::loopback()));
        if (!bound) os::fatal("host bind: " + net::to_string(bound.error()));
        endpoint_ = std::move(*bound);
        runtime_->spawn(
            serve_all(endpoint_, identity_.public_key(), slot_, options_, tasks_, net_handshakes_));
    }
    ~PairingHost() {
        runtime_->block_on(net::close(endpoint_));
        endpoint_.reset();
        runtime_.reset();
    }

    net::PeerAddress addr() const { return single_path(net::endpoint_addr(endpoint_)); }
    std::string key_hex() const { return identity_.public_key().to_hex(); }
    const net::NetEndpoint& endpoint() const { return endpoint_; }
    const TaskCount& tasks() const { return *tasks_; }
    int net_handshakes() const { return net_handshakes_->load(); }
    const std::shared_ptr<PairingSlot>& slot() const { return slot_; }
    // The limiter's entry of SUBNET, once no ceremony holds the slot.
    net::pairing::LimiterEntry limiter_entry() {
        std::optional<net::pairing::LimiterEntry> entry;
        const bool free = eventually([&] {
            auto held = slot_->try_lock();
            if (!held) return false;
            auto it = (*held)->entries().find(SUBNET);
            entry = it == (*held)->entries().end() ? net::pairing::LimiterEntry{} : it->second;
            return true;
        });
        if (!free) throw std::runtime_error("the pairing slot stayed taken");
        return *entry;
    }

  private:
    static rt::Task<void> serve_one(quic::Incoming incoming, proto::PublicKey key,
                                    std::shared_ptr<PairingSlot> slot, ResponderOptions options,
                                    std::shared_ptr<TaskCount> tasks, std::shared_ptr<std::atomic<int>> net) {
        ++tasks->started;
        struct Ended {
            TaskCount& tasks;
            ~Ended() { ++tasks.ended; }
        } ended{*tasks};
        auto connection = co_await net::accept_connection(std::move(incoming));
        if (!connection) co_return;
        if (connection->alpn() == NET_ALPN) {
            ++*net;
            (void)co_await connection->closed();
            co_return;
        }
        co_await serve_pairing_connection(std::move(*connection), key, slot, std::move(options));
    }
    static rt::Task<void> serve_all(net::NetEndpoint ep, proto::PublicKey key,
                                    std::shared_ptr<PairingSlot> slot, ResponderOptions options,
                                    std::shared_ptr<TaskCount> tasks, std::shared_ptr<std::atomic<int>> net) {
        while (auto incoming = co_await net::accept(ep)) {
            rt::spawn(serve_one(std::move(*incoming), key, slot, options, tasks, net));
        }
    }

    std::unique_ptr<rt::Runtime> runtime_ = make_runtime("fault-host");
    proto::Identity identity_;
    ResponderOptions options_;
    net::NetEndpoint endpoint_;
    std::shared_ptr<PairingSlot> slot_ = make_pairing_slot();
    std::shared_ptr<TaskCount> tasks_ = std::make_shared<TaskCount>();
    std::shared_ptr<std::atomic<int>> net_handshakes_ = std::make_shared<std::atomic<int>>(0);
};

// A settable ceremony clock shared by the host and the joiners.
struct TestClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(BASE);

    CeremonyClock clock() const {
        return [now = now] { return now->load(); };
    }
    void set(std::uint64_t t) const { now->store(t); }
    std::uint64_t get() const { return now->load(); }
};

// A six-digit code that is the code of none of the steps around `step`.
inline std::string wrong_code(std::uint64_t step) {
    for (int candidate = 0;; ++candidate) {
        std::string code = std::to_string(1'000'000 + candidate).substr(1);
        bool right = false;
        for (std::uint64_t s = step - 1; s <= step + 1; ++s)
            right |= net::pairing::code_for_step(SEED, s) == code;
        if (!right) return code;
    }
}

// Waits until no ceremony holds `slot`.
inline rt::Task<void> until_free(std::shared_ptr<PairingSlot> slot) { (void)co_await slot->lock(); }

// The joiner's options: `clock` for its steps, and in place of the pause before the retry a wait until
// the host has let go of its slot (so that the retry is never turned away busy by the attempt before).
inline JoinOptions join_options(CeremonyClock clock, std::shared_ptr<PairingSlot> host_slot) {
    JoinOptions options;
    options.clock = std::move(clock);
    options.sleep = [slot = std::move(host_slot)](rt::Duration) { return until_free(slot); };
    return options;
}

}  // namespace qel::daemon::faults
