// QUIC endpoints on loopback: handshake latency, a small request on an open connection, one stream's
// bulk throughput, directly and through a TURN relay (a coturn on loopback, when installed); and, for
// scale, ngtcp2's own example client and server (gtlsclient/gtlsserver, HTTP/3 over the same ngtcp2
// and GnuTLS) on the same machine in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "qel/quic/quic.hpp"

extern char** environ;

namespace {

using namespace qel::quic;
using qel::os::Bytes;

constexpr std::size_t BULK_BYTES = 64 * 1024 * 1024;
constexpr std::size_t SMALL_BYTES = 32;
// Worker threads of the endpoints (QUIC_BENCH_THREADS, default 2 like the net host).
const int THREADS = std::getenv("QUIC_BENCH_THREADS") ? std::atoi(std::getenv("QUIC_BENCH_THREADS")) : 2;

// Two endpoints on one io_context with two threads: a server that echoes ("echo/0") or swallows a
// stream and answers with its length ("sink/0"), and a client.
class World {
  public:
    // With `relays`, both endpoints use them (RelayMode::Custom).
    explicit World(std::shared_ptr<const RelayMap> relays = nullptr)
        : relays_(std::move(relays)), work_(asio::make_work_guard(ctx_)) {
        for (int i = 0; i < THREADS; ++i) threads_.emplace_back([this] { ctx_.run(); });
        server_ = bind(1);
        client_ = bind(2);
        asio::co_spawn(ctx_, serve(server_), asio::detached);
    }
    ~World() {
        run(server_.close());
        run(client_.close());
        work_.reset();
        for (auto& t : threads_) t.join();
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        std::promise<T> p;
        auto f = p.get_future();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(asio::make_strand(ctx_), std::move(task),
                           [&p](std::exception_ptr) { p.set_value(); });
        } else {
            asio::co_spawn(asio::make_strand(ctx_), std::move(task),
                           [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
        }
        return f.get();
    }

    const Endpoint& client() const { return client_; }
    const Endpoint& server() const { return server_; }

  private:
    Endpoint bind(std::uint8_t k) {
        EndpointConfig c;
        c.secret_key.fill(k);
        c.alpns = {"echo/0", "sink/0"};
        c.clear_bind_addrs();
        c.add_bind_addr(SocketAddr::v4({127, 0, 0, 1}, 0));
        if (relays_) {
            c.relay_mode = RelayMode::Custom;
            c.relay_map = relays_;
        }
        auto r = run(Endpoint::bind(ctx_.get_executor(), c));
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    static asio::awaitable<void> stream(SendStream send, RecvStream recv, bool echo) {
        std::uint64_t total = 0;
        Bytes all;
        for (;;) {
            auto chunk = co_await recv.read_chunk(65536);
            if (!chunk) co_return;
            if (!*chunk) break;
            total += (*chunk)->size();
            if (echo) all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
        }
        if (!echo) qel::os::put_u64_be(all, total);
        if (auto w = co_await send.write_all(all); !w) co_return;
        (void)co_await send.finish();
    }

    static asio::awaitable<void> connection(Incoming in) {
        auto connecting = co_await in.accept();
        if (!connecting) co_return;
        auto c = co_await connecting->handshake();
        if (!c) co_return;
        bool echo = c->alpn() == "echo/0";
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto st = co_await c->accept_bi();
            if (!st) co_return;
            asio::co_spawn(ex, stream(std::move(st->first), std::move(st->second), echo), asio::detached);
        }
    }

    static asio::awaitable<void> serve(Endpoint ep) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto in = co_await ep.accept();
            if (!in) co_return;
            asio::co_spawn(asio::make_strand(ex), connection(std::move(*in)), asio::detached);
        }
    }

    std::shared_ptr<const RelayMap> relays_;
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    Endpoint server_;
    Endpoint client_;
};

World& world() {
    static World w;
    return w;
}

asio::awaitable<std::expected<Bytes, Error>> request(Connection c, Bytes data) {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    if (auto w = co_await st->first.write_all(data); !w) co_return std::unexpected(w.error());
    if (auto f = co_await st->first.finish(); !f) co_return std::unexpected(f.error());
    co_return co_await st->second.read_to_end(1 << 20);
}

asio::awaitable<std::expected<std::uint64_t, Error>> bulk(Connection c, std::size_t bytes) {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    Bytes block(65536, 0x5a);
    for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
        if (auto w = co_await st->first.write_all(block); !w) co_return std::unexpected(w.error());
    }
    if (auto f = co_await st->first.finish(); !f) co_return std::unexpected(f.error());
    auto reply = co_await st->second.read_to_end(8);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->size() != 8) co_return std::unexpected(Error(Error::Kind::StreamFinishedEarly, "short reply"));
    co_return qel::os::get_u64_be(*reply);
}

// ---- this facility -------------------------------------------------------------------------------

std::optional<Connection> open_connection(benchmark::State& state, World& w, const char* alpn) {
    auto c = w.run(w.client().connect(w.server().addr(), alpn));
    if (!c) {
        state.SkipWithError(c.error().message.c_str());
        return std::nullopt;
    }
    return *c;
}

// Dial, authenticate both keys, complete the handshake.
void BM_QuicConnectHandshake(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto c = w.run(w.client().connect(w.server().addr(), "echo/0"));
        if (!c) state.SkipWithError(c.error().message.c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_QuicConnectHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A fresh connection carrying one small request: what one run of the example client does.
void BM_QuicFreshConnectionSmallRequest(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto c = w.run(w.client().connect(w.server().addr(), "echo/0"));
        if (!c) state.SkipWithError(c.error().message.c_str());
        auto r = w.run(request(*c, Bytes(SMALL_BYTES, 1)));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_QuicFreshConnectionSmallRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Open a stream, send 32 bytes, finish, read the 33-byte answer to its end.
void BM_QuicRequestResponse(benchmark::State& state) {
    World& w = world();
    auto c = open_connection(state, w, "echo/0");
    if (!c) return;
    for (auto _ : state) {
        auto r = w.run(request(*c, Bytes(SMALL_BYTES, 1)));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_QuicRequestResponse)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One stream, 64 MiB from client to server.
void BM_QuicBulkOneStream(benchmark::State& state) {
    World& w = world();
    auto c = open_connection(state, w, "sink/0");
    if (!c) return;
    for (auto _ : state) {
        auto n = w.run(bulk(*c, BULK_BYTES));
        if (!n || *n != BULK_BYTES) state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_QuicBulkOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// A program that serves for the life of the process, with a temporary directory of its own.
class HelperProcess {
  public:
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

  protected:
    HelperProcess() = default;
    ~HelperProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    // Makes the directory; false when it cannot.
    bool make_dir(const std::string& prefix) {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) return false;
        dir_ = tmpl;
        return true;
    }

    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

// ---- through a relay -------------------------------------------------------------------------------

pid_t spawn_quiet(const std::vector<std::string>& args);
std::uint16_t free_udp_port();

// A coturn on loopback for the life of the process (long-term credentials, peers on loopback let in),
// and two endpoints that use it; the client dials the server by its relay URL alone.
class RelayWorld : HelperProcess {
  public:
    static RelayWorld& get() {
        static RelayWorld w;
        return w;
    }
    const std::string& error() const { return error_; }
    World& world() { return *world_; }
    EndpointAddr relayed_server() const { return EndpointAddr{world_->server().id(), {RelayUrl{url_}}}; }

  private:
    RelayWorld() {
        if (access(SERVER, X_OK) != 0) {
            error_ = "coturn is not installed";
            return;
        }
        if (!make_dir("relay-bench")) {
            error_ = "no temporary directory";
            return;
        }
        const std::uint16_t port = free_udp_port();
        std::ofstream(dir_ / "turnserver.conf")
            << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port
            << "\nmin-port=49152\nmax-port=65535\nlt-cred-mech\nuser=bench:bench\nrealm=qel.bench\nno-"
               "tcp\nno-tls\n"
            << "no-dtls\nno-tcp-relay\nno-cli\nallow-loopback-peers\nno-multicast-peers\nuserdb="
            << (dir_ / "turndb").string() << "\npidfile=" << (dir_ / "turnserver.pid").string()
            << "\nlog-file=" << (dir_ / "turn.log").string() << "\n";
        pid_ = spawn_quiet({SERVER, "-c", (dir_ / "turnserver.conf").string()});
        if (pid_ == 0) {
            error_ = "coturn did not start";
            return;
        }
        auto map = std::make_shared<RelayMap>();
        map->servers.push_back({SocketAddr::v4({127, 0, 0, 1}, port), "bench", "bench"});
        // The server endpoint allocates once coturn answers; its relay URL appears in its address.
        for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
            world_ = std::make_unique<World>(map);
            for (int i = 0; i < 500 && url_.empty(); ++i) {
                for (const auto& a : world_->server().addr().addrs) {
                    if (const auto* u = std::get_if<RelayUrl>(&a)) url_ = u->url;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (url_.empty()) error_ = "no allocation on the relay";
    }

    static constexpr const char* SERVER = "/usr/bin/turnserver";
    std::unique_ptr<World> world_;  // goes before the relay does
    std::string url_;
    std::string error_;
};

// Dial through the relay (its channel already bound after the first), authenticate, handshake.
void BM_RelayedConnectHandshake(benchmark::State& state) {
    RelayWorld& r = RelayWorld::get();
    if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
    for (auto _ : state) {
        auto c = r.world().run(r.world().client().connect(r.relayed_server(), "echo/0"));
        if (!c) state.SkipWithError(c.error().message.c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_RelayedConnectHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One stream of 16 MiB through the relay, in 1200-byte datagrams.
void BM_RelayedBulkOneStream(benchmark::State& state) {
    constexpr std::size_t RELAYED_BYTES = 16 * 1024 * 1024;
    RelayWorld& r = RelayWorld::get();
    if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
    auto c = r.world().run(r.world().client().connect(r.relayed_server(), "sink/0"));
    if (!c) return state.SkipWithError(c.error().message.c_str());
    for (auto _ : state) {
        auto n = r.world().run(bulk(*c, RELAYED_BYTES));
        if (!n || *n != RELAYED_BYTES) state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RELAYED_BYTES));
}
BENCHMARK(BM_RelayedBulkOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ngtcp2's example client and server ----------------------------------------------------------

// Starts a program with its output discarded; 0 when it could not start.
pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

int run_process(const std::vector<std::string>& args) {
    pid_t pid = spawn_quiet(args);
    if (pid == 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// gtlsserver with a throw-away certificate and two files to fetch, for the life of the process.
class ExampleServer : HelperProcess {
  public:
    // `tuned`: both programs with a 10 ms initial RTT in place of their 333 ms default, which
    // otherwise paces the handshake's second flight.
    static ExampleServer& get(bool tuned) {
        static ExampleServer plain(false);
        static ExampleServer low_rtt(true);
        return tuned ? low_rtt : plain;
    }
    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    std::string url(const char* file) const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/" + file;
    }
    std::string port() const { return std::to_string(port_); }

  private:
    explicit ExampleServer(bool tuned) : tuned_(tuned) {
        if (access(SERVER, X_OK) != 0 || access(CLIENT, X_OK) != 0) {
            error_ = "gtlsserver/gtlsclient (Debian's ngtcp2-server/ngtcp2-client) are not installed";
            return;
        }
        if (!make_dir("quic-bench")) {
            error_ = "no temporary directory";
            return;
        }
        std::filesystem::create_directories(dir_ / "htdocs");
        {
            std::ofstream(dir_ / "htdocs" / "small") << std::string(SMALL_BYTES, 'x');
            std::ofstream big(dir_ / "htdocs" / "bulk", std::ios::binary);
            std::string block(1 << 20, 'y');
            for (std::size_t i = 0; i < BULK_BYTES / block.size(); ++i) big << block;
        }
        std::string key = (dir_ / "key.pem").string(), cert = (dir_ / "cert.pem").string();
        if (run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                         "-subj", "/CN=localhost"}) != 0) {
            error_ = "openssl could not make a certificate";
            return;
        }
        port_ = free_udp_port();
        pid_ = spawn_quiet({SERVER, "-q", "--no-quic-dump", "--no-http-dump", "-d",
                            (dir_ / "htdocs").string(), "127.0.0.1", std::to_string(port_), key, cert});
        if (pid_ == 0) error_ = "gtlsserver did not start";
        // Wait until it answers.
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (fetch("small") == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "gtlsserver does not answer";
    }

  public:
    int fetch(const char* file) const {
        std::vector<std::string> args = {CLIENT, "-q", "--no-quic-dump", "--no-http-dump",
                                         "--exit-on-all-streams-close"};
        if (tuned_) args.push_back("--initial-rtt=10ms");
        args.insert(args.end(), {"127.0.0.1", port(), url(file)});
        return run_process(args);
    }

  private:
    static constexpr const char* SERVER = "/usr/sbin/gtlsserver";
    static constexpr const char* CLIENT = "/usr/bin/gtlsclient";
    bool tuned_;
    std::uint16_t port_ = 0;
    std::string error_;
};

// The cost of starting a process, to read the example figures against.
void BM_ProcessSpawnBaseline(benchmark::State& state) {
    for (auto _ : state) {
        if (run_process({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
    }
}
BENCHMARK(BM_ProcessSpawnBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One client process: start, handshake (certificate, HTTP/3), fetch 32 bytes, close, exit.
void BM_Ngtcp2ExampleFreshConnectionSmallRequest(benchmark::State& state) {
    auto& server = ExampleServer::get(state.range(0) != 0);
    if (!server.ok()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (server.fetch("small") != 0) state.SkipWithError("gtlsclient failed");
    }
}
BENCHMARK(BM_Ngtcp2ExampleFreshConnectionSmallRequest)
    ->ArgName("initial_rtt_10ms")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// One client process fetching 64 MiB on one stream (process start and handshake included).
void BM_Ngtcp2ExampleBulkOneStream(benchmark::State& state) {
    auto& server = ExampleServer::get(state.range(0) != 0);
    if (!server.ok()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    for (auto _ : state) {
        if (server.fetch("bulk") != 0) state.SkipWithError("gtlsclient failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_Ngtcp2ExampleBulkOneStream)
    ->ArgName("initial_rtt_10ms")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
