// A whole join against a running responder service on loopback (connect, the ceremony, both sides'
// bookkeeping and saves), beside what the same facility costs for a bare connect and for a connect with
// three request/response round trips, the shape of the ceremony without its cryptography and stores.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/temp_home.hpp"

namespace {

using namespace qel;

constexpr std::string_view ECHO_ALPN = "qel-bench/echo/0";
constexpr std::size_t MESSAGE_LEN = 64;
constexpr int ROUND_TRIPS = 3;
const std::string SUBNET = "duetlink";
const store::Seed SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

using test::identity_of;

// Answers each message of a stream with the same bytes until the peer finishes it.
rt::Task<void> echo(quic::Connection connection) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto& [send, recv] = *stream;
    for (;;) {
        auto message = co_await recv.read_exact(MESSAGE_LEN);
        if (!message) break;
        if (!co_await send.write_all(*message)) break;
    }
    (void)co_await send.finish();
    (void)co_await connection.closed();
}

rt::Task<void> serve(quic::Incoming incoming, proto::PublicKey key,
                     std::shared_ptr<daemon::PairingSlot> slot) {
    auto connection = co_await net::accept_connection(std::move(incoming));
    if (!connection) co_return;
    if (connection->alpn() == daemon::PAIR_ALPN) {
        co_await daemon::serve_pairing_connection(std::move(*connection), key, std::move(slot));
    } else {
        co_await echo(std::move(*connection));
    }
}

rt::Task<void> accept_all(net::NetEndpoint ep, proto::PublicKey key,
                          std::shared_ptr<daemon::PairingSlot> slot) {
    while (auto incoming = co_await net::accept(ep)) rt::spawn(serve(std::move(*incoming), key, slot));
}

// A temporary home with the subnet, a responder endpoint serving pairing and echo connections, and a
// joiner endpoint. Standard error goes to /dev/null meanwhile: every pairing prints its status line.
class Loopback {
  public:
    Loopback() : home_({.ntp_server = "off", .computer_name = std::nullopt}) {
        store::SubnetStore subnets;
        if (!subnets.add(SUBNET, SEED, 1) || !subnets.save()) throw std::runtime_error("seed subnet");
        runtime_ = rt::Runtime::create(2, "join-bench").value();
        const std::vector<std::string> alpns = {std::string(daemon::PAIR_ALPN), std::string(ECHO_ALPN)};
        responder = bind(identity_of(0x22), alpns);
        joiner = bind(identity_of(0x11), alpns);
        runtime_->spawn(accept_all(responder, net::endpoint_public_key(responder), slot));
        saved_stderr_ = dup(STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    ~Loopback() {
        dup2(saved_stderr_, STDERR_FILENO);
        close(saved_stderr_);
        runtime_->block_on(net::close(joiner));
        runtime_->block_on(net::close(responder));
        joiner.reset();
        responder.reset();
        runtime_.reset();
    }

    template <class T>
    T run(rt::Task<T> task) {
        return runtime_->block_on(std::move(task));
    }

    net::NetEndpoint responder;
    net::NetEndpoint joiner;
    std::shared_ptr<daemon::PairingSlot> slot = daemon::make_pairing_slot();

  private:
    net::NetEndpoint bind(const proto::Identity& identity, std::vector<std::string> alpns) {
        auto bound = runtime_->block_on(net::bind_endpoint(identity, net::RelayChoice::disabled(), true,
                                                           std::move(alpns), net::BindMode::loopback()));
        if (!bound) throw std::runtime_error(net::to_string(bound.error()));
        return *bound;
    }

    test::TempHome home_;
    std::unique_ptr<rt::Runtime> runtime_;
    int saved_stderr_ = -1;
};

rt::Task<void> joins(benchmark::State& state, Loopback& loop) {
    for (auto _ : state) {
        const std::string code = net::pairing::totp_code(SEED, daemon::ceremony_clock());
        std::optional<net::PeerAddress> hint = net::endpoint_addr(loop.responder);
        auto joined = co_await daemon::join_subnet(loop.joiner, SUBNET, code, std::move(hint));
        if (!joined) {
            state.SkipWithError(daemon::debug_string(joined).c_str());
            break;
        }
        // The responder lets go of its slot after its own saves, which may end after the joiner's.
        (void)co_await loop.slot->lock();
    }
}

rt::Task<std::optional<quic::Connection>> dial_echo(Loopback& loop) {
    auto connection =
        co_await net::connect(loop.joiner, net::endpoint_addr(loop.responder), std::string(ECHO_ALPN));
    if (!connection) co_return std::nullopt;
    co_return std::move(*connection);
}

rt::Task<void> connects(benchmark::State& state, Loopback& loop, int round_trips) {
    const os::Bytes message(MESSAGE_LEN, 0x5a);
    for (auto _ : state) {
        auto connection = co_await dial_echo(loop);
        if (!connection) {
            state.SkipWithError("connect failed");
            break;
        }
        if (round_trips == 0) continue;
        auto stream = co_await connection->open_bi();
        if (!stream) {
            state.SkipWithError("open_bi failed");
            break;
        }
        auto& [send, recv] = *stream;
        for (int i = 0; i < round_trips; ++i) {
            if (!co_await send.write_all(message) || !co_await recv.read_exact(MESSAGE_LEN)) {
                state.SkipWithError("round trip failed");
                co_return;
            }
        }
        (void)co_await send.finish();
    }
}

void BM_JoinSubnet(benchmark::State& state) {
    Loopback loop;
    loop.run(joins(state, loop));
}
BENCHMARK(BM_JoinSubnet)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareConnect(benchmark::State& state) {
    Loopback loop;
    loop.run(connects(state, loop, 0));
}
BENCHMARK(BM_BareConnect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ConnectAndThreeRoundTrips(benchmark::State& state) {
    Loopback loop;
    loop.run(connects(state, loop, ROUND_TRIPS));
}
BENCHMARK(BM_ConnectAndThreeRoundTrips)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
