// A whole join against a running responder service on loopback (connect, the ceremony, both sides'
// bookkeeping and saves), beside what the same facility costs for a bare connect and for a connect with
// three request/response round trips, the shape of the ceremony without its cryptography and stores.
// A join is timed twice: with both sides in this process and its home until the responder saved as
// well, and as two machines see it, with the responder in a child process and a home of its own.
//
// And handshakes of one host while it pairs without pause, on a quiet disk and beside a writer that
// syncs every block (`dd oflag=sync`) on the same disk: the pairings' saves must not hold the workers
// that the handshakes need.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/pairhost.hpp"
#include "qel/net/endpoint.hpp"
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

// `served` runs after each pairing connection, the responder's saves done.
rt::Task<void> serve(quic::Incoming incoming, proto::PublicKey key, std::shared_ptr<daemon::PairingSlot> slot,
                     std::function<void()> served) {
    auto connection = co_await net::accept_connection(std::move(incoming));
    if (!connection) co_return;
    if (connection->alpn() == daemon::PAIR_ALPN) {
        co_await daemon::serve_pairing_connection(std::move(*connection), key, std::move(slot));
        if (served) served();
    } else {
        co_await echo(std::move(*connection));
    }
}

rt::Task<void> accept_all(net::NetEndpoint ep, proto::PublicKey key,
                          std::shared_ptr<daemon::PairingSlot> slot, std::function<void()> served) {
    while (auto incoming = co_await net::accept(ep))
        rt::spawn(serve(std::move(*incoming), key, slot, served));
}

// A temporary home with the subnet, a responder endpoint serving pairing and echo connections, and a
// joiner endpoint. Standard error goes to /dev/null meanwhile: every pairing prints its status line.
class Loopback {
  public:
    explicit Loopback(std::function<void()> served = {})
        : home_({.ntp_server = "off", .computer_name = std::nullopt}) {
        store::SubnetStore subnets;
        if (!subnets.add(SUBNET, SEED, 1) || !subnets.save()) throw std::runtime_error("seed subnet");
        runtime_ = rt::Runtime::create(2, "join-bench").value();
        const std::vector<std::string> alpns = {std::string(daemon::PAIR_ALPN), std::string(ECHO_ALPN)};
        responder = bind(identity_of(0x22), alpns);
        joiner = bind(identity_of(0x11), alpns);
        runtime_->spawn(accept_all(responder, net::endpoint_public_key(responder), slot, std::move(served)));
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

    const std::filesystem::path& home() const { return home_.path(); }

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

// One join, until the responder is free again; false (and the benchmark skipped) when it failed.
rt::Task<bool> join_once(benchmark::State& state, Loopback& loop) {
    const std::string code = net::pairing::totp_code(SEED, daemon::ceremony_clock());
    std::optional<net::PeerAddress> hint = net::endpoint_addr(loop.responder);
    auto joined = co_await daemon::join_subnet(loop.joiner, SUBNET, code, std::move(hint));
    if (!joined) {
        state.SkipWithError(daemon::debug_string(joined).c_str());
        co_return false;
    }
    // The responder lets go of its slot after its own saves, which may end after the joiner's.
    (void)co_await loop.slot->lock();
    co_return true;
}

rt::Task<void> joins(benchmark::State& state, Loopback& loop) {
    for (auto _ : state) {
        if (!co_await join_once(state, loop)) break;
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

// Handshakes at once from the joiner's endpoint to the host, each with one round trip.
constexpr int CONCURRENT_HANDSHAKES = 8;

rt::Task<bool> handshake(Loopback& loop) {
    auto connection = co_await dial_echo(loop);
    if (!connection) co_return false;
    auto stream = co_await connection->open_bi();
    if (!stream) co_return false;
    auto& [send, recv] = *stream;
    const os::Bytes message(MESSAGE_LEN, 0x5a);
    const bool echoed = co_await send.write_all(message) && co_await recv.read_exact(MESSAGE_LEN);
    (void)co_await send.finish();
    co_return echoed;
}

rt::Task<void> handshakes(benchmark::State& state, Loopback& loop, std::atomic<bool>& done) {
    for (auto _ : state) {
        rt::TaskSet<bool> set;
        for (int i = 0; i < CONCURRENT_HANDSHAKES; ++i) set.spawn(handshake(loop));
        bool ok = true;
        while (auto finished = co_await set.join_next()) ok = ok && *finished && **finished;
        if (!ok) {
            state.SkipWithError("a handshake failed");
            break;
        }
    }
    done = true;
}

// Joins the host again and again until `done`: each pairing saves on both sides.
rt::Task<void> keep_pairing(benchmark::State& state, Loopback& loop, std::atomic<bool>& done) {
    std::uint64_t pairings = 0;
    while (!done) {
        if (!co_await join_once(state, loop)) co_return;
        ++pairings;
    }
    state.counters["pairings"] = static_cast<double>(pairings);
}

rt::Task<void> handshakes_while_pairing(benchmark::State& state, Loopback& loop) {
    using namespace asio::experimental::awaitable_operators;
    std::atomic<bool> done{false};
    co_await (handshakes(state, loop, done) && keep_pairing(state, loop, done));
}

// A process that writes the disk beneath `dir` one synced block after another until it is stopped.
class SyncedWriter {
  public:
    explicit SyncedWriter(const std::filesystem::path& dir) {
        const std::string out = "of=" + (dir / "busy.bin").string();
        std::vector<std::string> args = {"dd",         "if=/dev/zero", out, "bs=4k", "count=10000000",
                                         "oflag=sync", "status=none"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "dd", nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start dd");
        }
    }
    ~SyncedWriter() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Argument 0: a quiet disk; 1: beside a synced writer.
void BM_ConcurrentHandshakesWhilePairing(benchmark::State& state) {
    Loopback loop;
    std::optional<SyncedWriter> writer;
    if (state.range(0) == 1) writer.emplace(loop.home());
    loop.run(handshakes_while_pairing(state, loop));
}
BENCHMARK(BM_ConcurrentHandshakesWhilePairing)
    ->ArgName("busy_disk")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_JoinSubnet(benchmark::State& state) {
    Loopback loop;
    loop.run(joins(state, loop));
}
BENCHMARK(BM_JoinSubnet)->UseRealTime()->Unit(benchmark::kMillisecond);

// The responder's side of BM_JoinSubnetResponderApart, in a process and a home of its own, as on
// another machine. It writes its address and then one '.' after each pairing it served (its saves
// done) to descriptor 3, and ends when its standard input closes.
constexpr int REPORT_FD = 3;

void BM_ResponderApart(benchmark::State& state) {
    if (std::getenv("JOIN_BENCH_RESPONDER") == nullptr) {
        return state.SkipWithError("started by BM_JoinSubnetResponderApart only");
    }
    for (auto _ : state) {
        Loopback loop([] { (void)!write(REPORT_FD, ".", 1); });
        const std::string address =
            net::peer_address_to_text(net::endpoint_addr(loop.responder)).value() + "\n";
        (void)!write(REPORT_FD, address.data(), address.size());
        char c = 0;
        while (read(STDIN_FILENO, &c, 1) > 0) {
        }
    }
}
BENCHMARK(BM_ResponderApart)->Iterations(1);

// That child, seen from the joiner's process.
class ApartResponder {
  public:
    ApartResponder() {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from[1], REPORT_FD);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> env = {"JOIN_BENCH_RESPONDER=1"};
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = "/proc/self/exe", filter = "--benchmark_filter=^BM_ResponderApart/";
        char* argv[] = {exe.data(), filter.data(), nullptr};
        const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        to_child_ = to[1];
        from_child_ = from[0];
        if (spawned != 0) throw std::runtime_error("cannot start the responder");
        std::string line;
        char c = 0;
        while (read(from_child_, &c, 1) == 1 && c != '\n') line += c;
        auto parsed = net::peer_address_from_text(line);
        if (!parsed) throw std::runtime_error("the responder said no address: " + line);
        address = std::move(*parsed);
    }
    ~ApartResponder() {
        close(to_child_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(from_child_);
    }
    // Until the responder has served one more pairing.
    bool served() const {
        char c = 0;
        return read(from_child_, &c, 1) == 1;
    }

    net::PeerAddress address;

  private:
    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
};

rt::Task<void> joins_apart(benchmark::State& state, Loopback& loop, const ApartResponder& responder) {
    for (auto _ : state) {
        const std::string code = net::pairing::totp_code(SEED, daemon::ceremony_clock());
        const auto t0 = std::chrono::steady_clock::now();
        auto joined = co_await daemon::join_subnet(loop.joiner, SUBNET, code, responder.address);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!joined) {
            state.SkipWithError(daemon::debug_string(joined).c_str());
            co_return;
        }
        // The next join would find the responder busy while it still saves this one.
        if (!co_await rt::run_blocking([&] { return responder.served(); })) {
            state.SkipWithError("the responder ended");
            co_return;
        }
    }
}

// A join as two machines see it: only join_subnet is timed, and the responder saves in its own home,
// so neither side's syncs wait for the other's locks.
void BM_JoinSubnetResponderApart(benchmark::State& state) {
    Loopback loop;
    ApartResponder responder;
    loop.run(joins_apart(state, loop, responder));
}
BENCHMARK(BM_JoinSubnetResponderApart)->UseManualTime()->Unit(benchmark::kMillisecond);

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
