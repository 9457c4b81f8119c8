// QUIC endpoints on loopback next to Debian's ngtcp2 example client and server (gtlsclient and
// gtlsserver: HTTP/3 over the same ngtcp2 and GnuTLS) and next to two limits of the machine, TCP over
// loopback and a UDP blast, in the same run. Each pair of figures is the same work on both sides:
//
// - handshake: a fresh connection in a running process, timed from inside. Ours from the connect call
//   to its completion on the client; the example's from its first Initial to its "QUIC handshake has
//   completed", both lines of its own log read off a pipe as they are written (its set-up before the
//   first packet is not counted, ours is).
// - bulk: 64 MiB from server to client on one stream of a fresh connection, the handshake not
//   counted: ours timed from opening the stream to its end; the example's as one fetch of the file
//   less one fetch of 32 bytes (the same start, handshake, request and exit). Both at the example's
//   own datagram size (1444 bytes) and at ours (16 KiB), both example sides with the same options.
// - the first connection of a process against later ones, and the scenario process.
// - through a TURN relay (a coturn on loopback, when installed): a handshake to an identifier dialled
//   by its relay URL alone, and one stream through the relay in 1200-byte datagrams, next to the same
//   upload over a direct path of 1200-byte datagrams.
// - the DHT: a put and the lookup of an address record in a private DHT of five nodes on loopback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "dht.hpp"  // the facility's DHT node (bench/CMakeLists.txt)
#include "qel/quic/quic.hpp"

extern char** environ;

namespace {

using namespace qel::quic;
using qel::os::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BULK_BYTES = 64 * 1024 * 1024;
constexpr std::size_t SMALL_BYTES = 32;
constexpr std::size_t OUR_PAYLOAD = 16384;     // what the endpoints send on loopback
constexpr std::size_t EXAMPLE_PAYLOAD = 1444;  // what the examples settle on here by themselves
constexpr std::size_t RELAYED_PAYLOAD = 1200;  // what a relayed path carries
// Worker threads of the endpoints (QUIC_BENCH_THREADS, default 2 like the net host).
const int THREADS = std::getenv("QUIC_BENCH_THREADS") ? std::atoi(std::getenv("QUIC_BENCH_THREADS")) : 2;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Two endpoints on one io_context with THREADS threads (or, `apart`, each on one of its own, as two
// machines would run them): a server that echoes ("echo/0"), swallows a stream and answers with its
// length ("sink/0") or sends as many bytes as asked ("source/0"), and a client. `payload` 0 is the
// endpoints' own choice; with `relays`, both endpoints use them.
class World {
  public:
    explicit World(std::size_t payload = 0, std::shared_ptr<const RelayMap> relays = nullptr,
                   bool apart = false)
        : payload_(payload),
          relays_(std::move(relays)),
          work_(asio::make_work_guard(ctx_)),
          server_work_(asio::make_work_guard(server_ctx_)) {
        for (int i = 0; i < THREADS; ++i) {
            threads_.emplace_back([this] { ctx_.run(); });
            if (apart) threads_.emplace_back([this] { server_ctx_.run(); });
        }
        asio::io_context& server_ctx = apart ? server_ctx_ : ctx_;
        server_ = bind(1, server_ctx);
        client_ = bind(2, ctx_);
        asio::co_spawn(server_ctx, serve(server_), asio::detached);
    }
    ~World() {
        run(server_.close());
        run(client_.close());
        work_.reset();
        server_work_.reset();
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

    std::expected<Connection, Error> connect(const char* alpn) {
        return run(client_.connect(server_.addr(), alpn));
    }
    asio::io_context& context() { return ctx_; }  // the client's
    const Endpoint& server() const { return server_; }
    const Endpoint& client() const { return client_; }

  private:
    Endpoint bind(std::uint8_t k, asio::io_context& ctx) {
        EndpointConfig c;
        c.secret_key.fill(k);
        c.alpns = {"echo/0", "sink/0", "source/0"};
        c.max_udp_payload = payload_;
        c.clear_bind_addrs();
        c.add_bind_addr(SocketAddr::v4({127, 0, 0, 1}, 0));
        if (relays_) {
            c.relay_mode = RelayMode::Custom;
            c.relay_map = relays_;
        }
        auto r = run(Endpoint::bind(ctx.get_executor(), c));
        if (!r) throw std::runtime_error(r.error().message);
        return *r;
    }

    static asio::awaitable<void> stream(SendStream send, RecvStream recv, std::string alpn) {
        if (alpn == "source/0") {
            auto asked = co_await recv.read_to_end(8);
            if (!asked || asked->size() != 8) co_return;
            const Bytes block(65536, 0x5a);
            for (std::uint64_t left = qel::os::get_u64_be(*asked); left > 0;) {
                std::size_t n = std::min<std::uint64_t>(left, block.size());
                if (auto w = co_await send.write_all(qel::os::ByteView(block).first(n)); !w) co_return;
                left -= n;
            }
            (void)co_await send.finish();
            co_return;
        }
        std::uint64_t total = 0;
        Bytes all;
        for (;;) {
            auto chunk = co_await recv.read_chunk(65536);
            if (!chunk) co_return;
            if (!*chunk) break;
            total += (*chunk)->size();
            if (alpn == "echo/0") all.insert(all.end(), (*chunk)->begin(), (*chunk)->end());
        }
        if (alpn == "sink/0") qel::os::put_u64_be(all, total);
        if (auto w = co_await send.write_all(all); !w) co_return;
        (void)co_await send.finish();
    }

    static asio::awaitable<void> connection(Incoming in) {
        auto connecting = co_await in.accept();
        if (!connecting) co_return;
        auto c = co_await connecting->handshake();
        if (!c) co_return;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto st = co_await c->accept_bi();
            if (!st) co_return;
            asio::co_spawn(ex, stream(std::move(st->first), std::move(st->second), c->alpn()),
                           asio::detached);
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

    std::size_t payload_;
    std::shared_ptr<const RelayMap> relays_;
    asio::io_context ctx_;  // the client's, the server's too unless apart, and where run() runs its tasks
    asio::io_context server_ctx_;  // the server's when apart
    asio::executor_work_guard<asio::io_context::executor_type> work_, server_work_;
    std::vector<std::thread> threads_;
    Endpoint server_;
    Endpoint client_;
};

bool g_world_made = false;
// world(APART): the endpoints' own payload, each endpoint on its own THREADS threads.
constexpr std::size_t APART = SIZE_MAX;

// Each made on first use and so gone before what its making set up.
World& world(std::size_t payload = 0) {
    g_world_made = true;
    if (payload == APART) {
        static World apart(0, nullptr, true);
        return apart;
    }
    if (payload == EXAMPLE_PAYLOAD) {
        static World small(EXAMPLE_PAYLOAD);
        return small;
    }
    if (payload == OUR_PAYLOAD) {
        static World ours(OUR_PAYLOAD);
        return ours;
    }
    if (payload == RELAYED_PAYLOAD) {
        static World relayed_size(RELAYED_PAYLOAD);
        return relayed_size;
    }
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

// Asks a "source/0" connection for `bytes` and reads them to the end; the count read.
asio::awaitable<std::expected<std::uint64_t, Error>> download(Connection c, std::uint64_t bytes) {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    Bytes ask;
    qel::os::put_u64_be(ask, bytes);
    if (auto w = co_await st->first.write_all(ask); !w) co_return std::unexpected(w.error());
    if (auto f = co_await st->first.finish(); !f) co_return std::unexpected(f.error());
    std::uint64_t got = 0;
    for (;;) {
        auto chunk = co_await st->second.read_chunk(65536);
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) break;
        got += (*chunk)->size();
    }
    co_return got;
}

// ---- this facility -------------------------------------------------------------------------------

// A fresh connection in a running process: dial, authenticate both keys, complete the handshake.
void BM_QuicHandshake(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto c = w.connect("echo/0");
        if (!c) state.SkipWithError(c.error().message.c_str());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Open a stream, send 32 bytes, finish, read the 33-byte answer to its end.
void BM_QuicRequestResponse(benchmark::State& state) {
    World& w = world();
    auto c = w.connect("echo/0");
    if (!c) return state.SkipWithError(c.error().message.c_str());
    for (auto _ : state) {
        auto r = w.run(request(*c, Bytes(SMALL_BYTES, 1)));
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_QuicRequestResponse)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 64 MiB from server to client on a fresh connection, datagrams of at most `payload` bytes.
void BM_QuicBulkFreshConnection(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto c = w.connect("source/0");
        if (!c) return state.SkipWithError(c.error().message.c_str());
        auto t0 = Clock::now();
        auto n = w.run(download(*c, BULK_BYTES));
        state.SetIterationTime(seconds_since(t0));
        if (!n || *n != BULK_BYTES) return state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_QuicBulkFreshConnection)
    ->ArgName("payload")
    ->Arg(EXAMPLE_PAYLOAD)
    ->Arg(OUR_PAYLOAD)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 64 MiB on one connection used before (its window and congestion state warm).
void BM_QuicBulkWarmConnection(benchmark::State& state) {
    World& w = world();
    auto c = w.connect("source/0");
    if (!c) return state.SkipWithError(c.error().message.c_str());
    for (auto _ : state) {
        auto n = w.run(download(*c, BULK_BYTES));
        if (!n || *n != BULK_BYTES) return state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_QuicBulkWarmConnection)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sends `bytes` to a "sink/0" connection; the count the server says it got.
asio::awaitable<std::expected<std::uint64_t, Error>> upload(Connection c, std::size_t bytes) {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    const Bytes block(65536, 0x5a);
    for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
        if (auto w = co_await st->first.write_all(block); !w) co_return std::unexpected(w.error());
    }
    if (auto f = co_await st->first.finish(); !f) co_return std::unexpected(f.error());
    auto reply = co_await st->second.read_to_end(8);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->size() != 8) co_return std::unexpected(Error(Error::Kind::StreamFinishedEarly, "short reply"));
    co_return qel::os::get_u64_be(*reply);
}

// 64 MiB from client to server on one warm connection, datagrams of at most `payload` bytes (0: the
// endpoints' own choice).
void BM_QuicBulkWarmUpload(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    auto c = w.connect("sink/0");
    if (!c) return state.SkipWithError(c.error().message.c_str());
    for (auto _ : state) {
        auto n = w.run(upload(*c, BULK_BYTES));
        if (!n || *n != BULK_BYTES) return state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_QuicBulkWarmUpload)
    ->ArgName("payload")
    ->Arg(0)
    ->Arg(RELAYED_PAYLOAD)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

asio::awaitable<void> download_into(Connection c, std::uint64_t bytes, std::atomic<std::uint64_t>& got) {
    auto n = co_await download(std::move(c), bytes);
    got += n ? *n : 0;
}

// 64 MiB in all from server to client over `connections` fresh connections at once, one stream each.
void aggregate_bulk(benchmark::State& state, World& w) {
    const auto n = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<Connection> conns;
        for (std::size_t i = 0; i < n; ++i) {
            auto c = w.connect("source/0");
            if (!c) return state.SkipWithError(c.error().message.c_str());
            conns.push_back(*c);
        }
        std::atomic<std::uint64_t> got{0};
        std::vector<std::future<void>> done;
        auto t0 = Clock::now();
        for (auto& c : conns) {
            auto task = download_into(c, BULK_BYTES / n, got);
            done.push_back(asio::co_spawn(asio::make_strand(w.context()), std::move(task), asio::use_future));
        }
        for (auto& d : done) d.get();
        state.SetIterationTime(seconds_since(t0));
        if (got != BULK_BYTES / n * n) return state.SkipWithError("wrong count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (BULK_BYTES / n * n)));
}
void connection_counts(benchmark::internal::Benchmark* b) {
    b->ArgName("connections")->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseManualTime();
}

void BM_QuicAggregateBulk(benchmark::State& state) { aggregate_bulk(state, world()); }
BENCHMARK(BM_QuicAggregateBulk)->Apply(connection_counts);

// The same with each endpoint on threads of its own, as the two sides of real connections are: one
// connection then keeps one thread of each side busy, and more connections can use the rest.
void BM_QuicAggregateBulkApart(benchmark::State& state) { aggregate_bulk(state, world(APART)); }
BENCHMARK(BM_QuicAggregateBulkApart)->Apply(connection_counts);

// ---- the first connection of a process -----------------------------------------------------------

// Starts a program; its standard output goes to `out_fd` (or nowhere), its errors to `err_fd` (or
// nowhere). 0 when it could not start.
pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, int err_fd = -1,
            const std::vector<std::string>& extra_env = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for `pid`; its exit status (-1 unless it exited) and what it used.
int wait_for(pid_t pid, rusage* ru = nullptr) {
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    if (ru) *ru = r;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_process(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    return pid == 0 ? -1 : wait_for(pid);
}

std::uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

constexpr int LATER_HANDSHAKES = 20;

// Only as the first thing of its process (BM_QuicFirstHandshakeOfAProcess starts it so): the first
// handshake and later ones, with the page faults of each, printed as one line for the parent.
void BM_QuicHandshakesOfThisProcess(benchmark::State& state) {
    if (g_world_made || std::getenv("QUIC_BENCH_CHILD") == nullptr) {
        return state.SkipWithError("started by BM_QuicFirstHandshakeOfAProcess only");
    }
    for (auto _ : state) {
        World w;
        std::vector<double> times, faults;
        for (int i = 0; i <= LATER_HANDSHAKES; ++i) {
            long f0 = minor_faults();
            auto t0 = Clock::now();
            auto c = w.connect("echo/0");
            times.push_back(seconds_since(t0) * 1e6);
            faults.push_back(static_cast<double>(minor_faults() - f0));
            if (!c) return state.SkipWithError(c.error().message.c_str());
        }
        const double first = times[0], first_faults = faults[0];
        times.erase(times.begin());
        faults.erase(faults.begin());
        std::fprintf(stderr, "\nhandshakes: %.1f %.1f %.0f %.1f\n", first, median(times), first_faults,
                     median(faults));
    }
}
BENCHMARK(BM_QuicHandshakesOfThisProcess)->Iterations(1);

// Fresh processes, each timing its first handshake and later ones from inside.
void BM_QuicFirstHandshakeOfAProcess(benchmark::State& state) {
    std::vector<double> first, later, first_faults, later_faults;
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        pid_t pid = spawn({"/proc/self/exe", "--benchmark_filter=^BM_QuicHandshakesOfThisProcess/"}, -1,
                          fds[1], {"QUIC_BENCH_CHILD=1"});
        close(fds[1]);
        std::string out = read_all(fds[0]);
        close(fds[0]);
        if (pid == 0 || wait_for(pid) != 0) return state.SkipWithError("the child failed");
        double f = 0, l = 0, ff = 0, lf = 0;
        auto at = out.find("\nhandshakes: ");
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "\nhandshakes: %lf %lf %lf %lf", &f, &l, &ff, &lf) != 4) {
            return state.SkipWithError("the child said nothing");
        }
        first.push_back(f);
        later.push_back(l);
        first_faults.push_back(ff);
        later_faults.push_back(lf);
    }
    state.counters["first_us"] = median(first);
    state.counters["later_us"] = median(later);
    state.counters["first_faults"] = median(first_faults);
    state.counters["later_faults"] = median(later_faults);
}
BENCHMARK(BM_QuicFirstHandshakeOfAProcess)->Iterations(15)->Unit(benchmark::kMillisecond)->UseRealTime();

// What first touching fresh memory costs here, per page (to read the page-fault counts against).
void BM_PageFirstTouch(benchmark::State& state) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), pages = 4096;
    for (auto _ : state) {
        void* mem = mmap(nullptr, page * pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return state.SkipWithError("mmap");
        madvise(mem, page * pages, MADV_NOHUGEPAGE);  // one fault a page, as small allocations see
        for (std::size_t i = 0; i < pages; ++i) static_cast<volatile char*>(mem)[i * page] = 1;
        munmap(mem, page * pages);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pages));
}
BENCHMARK(BM_PageFirstTouch)->Unit(benchmark::kMicrosecond);

// The pairing scenario as one process (the duetlink executable built beside this one): its time,
// its CPU time and its page faults, next to the same process only listing its test.
void BM_ScenarioProcess(benchmark::State& state) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    const auto scenario = (exe.parent_path().parent_path() / "qel-daemon" / "duetlink").string();
    if (access(scenario.c_str(), X_OK) != 0) return state.SkipWithError("duetlink is not built");
    std::vector<double> cpu, faults, bare_faults;
    for (auto _ : state) {
        rusage ru{};
        auto t0 = Clock::now();
        pid_t pid = spawn({scenario});
        if (pid == 0 || wait_for(pid, &ru) != 0) return state.SkipWithError("the scenario failed");
        state.SetIterationTime(seconds_since(t0));
        cpu.push_back((static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec)) /
                      1e3);
        faults.push_back(static_cast<double>(ru.ru_minflt));
        pid = spawn({scenario, "--gtest_list_tests"});
        if (pid == 0 || wait_for(pid, &ru) != 0) return state.SkipWithError("the scenario failed");
        bare_faults.push_back(static_cast<double>(ru.ru_minflt));
    }
    state.counters["cpu_ms"] = median(cpu);
    state.counters["faults"] = median(faults);
    state.counters["bare_faults"] = median(bare_faults);
}
BENCHMARK(BM_ScenarioProcess)->Iterations(9)->Unit(benchmark::kMillisecond)->UseManualTime();

// ---- ngtcp2's example client and server ----------------------------------------------------------

// gtlsserver with a throw-away certificate and two files to fetch, for the life of the process. Both
// programs run with a 10 ms initial RTT (ours) in place of their 333 ms default, and with the same
// largest UDP payload where one is set.
class ExampleServer {
  public:
    // At our datagram size, or at the one the examples choose.
    static ExampleServer& get(bool our_payload) {
        if (our_payload) {
            static ExampleServer ours(OUR_PAYLOAD);
            return ours;
        }
        static ExampleServer own(0);
        return own;
    }
    bool ok() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }

    ~ExampleServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::vector<std::string> client_args(const char* file, bool quiet) const {
        std::vector<std::string> args = {CLIENT, "--no-quic-dump", "--no-http-dump",
                                         "--exit-on-all-streams-close"};
        if (quiet) args.push_back("-q");
        args.insert(args.end(), tuning_.begin(), tuning_.end());
        args.insert(args.end(), {"127.0.0.1", std::to_string(port_),
                                 "https://127.0.0.1:" + std::to_string(port_) + "/" + file});
        return args;
    }
    int fetch(const char* file) const { return run_process(client_args(file, true)); }

  private:
    explicit ExampleServer(std::size_t payload) {
        tuning_ = {"--initial-rtt=10ms"};
        if (payload != 0) tuning_.push_back("--max-udp-payload-size=" + std::to_string(payload));
        if (access(SERVER, X_OK) != 0 || access(CLIENT, X_OK) != 0) {
            error_ = "gtlsserver/gtlsclient (Debian's ngtcp2-server/ngtcp2-client) are not installed";
            return;
        }
        char tmpl[] = "/tmp/quic-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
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
        std::vector<std::string> args = {SERVER,           "-q", "--no-quic-dump",
                                         "--no-http-dump", "-d", (dir_ / "htdocs").string()};
        args.insert(args.end(), tuning_.begin(), tuning_.end());
        args.insert(args.end(), {"127.0.0.1", std::to_string(port_), key, cert});
        pid_ = spawn(args);
        if (pid_ == 0) {
            error_ = "gtlsserver did not start";
            return;
        }
        for (int i = 0; i < 100; ++i) {
            if (fetch("small") == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "gtlsserver does not answer";
    }

    static constexpr const char* SERVER = "/usr/sbin/gtlsserver";
    static constexpr const char* CLIENT = "/usr/bin/gtlsclient";
    std::vector<std::string> tuning_;
    std::filesystem::path dir_;
    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
    std::string error_;
};

// The example client's own handshake: from its first Initial sent to its "QUIC handshake has
// completed", as the lines of its log arrive on a pipe. Its log costs it a few microseconds a line.
void BM_Ngtcp2ExampleHandshake(benchmark::State& state) {
    auto& server = ExampleServer::get(false);
    if (!server.ok()) return state.SkipWithError(server.error().c_str());
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
        pid_t pid = spawn(server.client_args("small", false), -1, fds[1]);
        close(fds[1]);
        std::optional<Clock::time_point> start, done;
        std::string seen;
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
            auto now = Clock::now();
            if (done) continue;  // drain the rest
            seen.append(buf, static_cast<std::size_t>(n));
            if (!start && seen.find("pkt tx") != std::string::npos) start = now;
            if (seen.find("QUIC handshake has completed") != std::string::npos) done = now;
            if (seen.size() > 4096) seen.erase(0, seen.size() - 64);
        }
        close(fds[0]);
        if (pid == 0 || wait_for(pid) != 0 || !start || !done)
            return state.SkipWithError("gtlsclient failed");
        state.SetIterationTime(std::chrono::duration<double>(*done - *start).count());
    }
}
BENCHMARK(BM_Ngtcp2ExampleHandshake)->Unit(benchmark::kMicrosecond)->UseManualTime();

// One fetch of 64 MiB less one fetch of 32 bytes, each a fresh client process.
void BM_Ngtcp2ExampleBulk(benchmark::State& state) {
    const auto payload = static_cast<std::size_t>(state.range(0));
    auto& server = ExampleServer::get(payload == OUR_PAYLOAD);
    if (!server.ok()) return state.SkipWithError(server.error().c_str());
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (server.fetch("small") != 0) return state.SkipWithError("gtlsclient failed");
        double small = seconds_since(t0);
        t0 = Clock::now();
        if (server.fetch("bulk") != 0) return state.SkipWithError("gtlsclient failed");
        state.SetIterationTime(std::max(seconds_since(t0) - small, 1e-6));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_Ngtcp2ExampleBulk)
    ->ArgName("payload")
    ->Arg(EXAMPLE_PAYLOAD)
    ->Arg(OUR_PAYLOAD)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// ---- through a relay -------------------------------------------------------------------------------

// A coturn on loopback for the life of the process (long-term credentials, peers on loopback let in),
// and two endpoints that use it; the client dials the server by its relay URL alone.
class RelayWorld {
  public:
    static RelayWorld& get() {
        static RelayWorld w;
        return w;
    }
    RelayWorld(const RelayWorld&) = delete;
    RelayWorld& operator=(const RelayWorld&) = delete;
    ~RelayWorld() {
        world_.reset();  // the endpoints leave before the relay does
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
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
        char tmpl[] = "/tmp/relay-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            error_ = "no temporary directory";
            return;
        }
        dir_ = tmpl;
        const std::uint16_t port = free_udp_port();
        std::ofstream(dir_ / "turnserver.conf")
            << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << port
            << "\nmin-port=49152\nmax-port=65535\nlt-cred-mech\nuser=bench:bench\nrealm=qel.bench\n"
            << "no-tcp\nno-tls\nno-dtls\nno-tcp-relay\nno-cli\nallow-loopback-peers\nno-multicast-peers\n"
            << "userdb=" << (dir_ / "turndb").string() << "\npidfile=" << (dir_ / "turnserver.pid").string()
            << "\nlog-file=" << (dir_ / "turn.log").string() << "\n";
        pid_ = spawn({SERVER, "-c", (dir_ / "turnserver.conf").string()});
        if (pid_ == 0) {
            error_ = "coturn did not start";
            return;
        }
        auto map = std::make_shared<RelayMap>();
        map->servers.push_back({SocketAddr::v4({127, 0, 0, 1}, port), "bench", "bench"});
        // The server endpoint allocates once coturn answers; its relay URL appears in its address.
        for (int attempt = 0; attempt < 3 && url_.empty(); ++attempt) {
            world_ = std::make_unique<World>(0, map);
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
    std::filesystem::path dir_;
    pid_t pid_ = 0;
    std::unique_ptr<World> world_;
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

// 64 MiB from client to server through the relay on one warm connection, in 1200-byte datagrams.
void BM_RelayedBulkOneStream(benchmark::State& state) {
    RelayWorld& r = RelayWorld::get();
    if (!r.error().empty()) return state.SkipWithError(r.error().c_str());
    auto c = r.world().run(r.world().client().connect(r.relayed_server(), "sink/0"));
    if (!c) return state.SkipWithError(c.error().message.c_str());
    for (auto _ : state) {
        auto n = r.world().run(upload(*c, BULK_BYTES));
        if (!n || *n != BULK_BYTES) return state.SkipWithError(n ? "wrong count" : n.error().message.c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_RelayedBulkOneStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the DHT ---------------------------------------------------------------------------------------

// A private DHT of five nodes on loopback, each joined through the four others, as the endpoints use
// it (the facility's own DHT node), with one address record put under a key.
class DhtWorld {
  public:
    static DhtWorld& get() {
        static DhtWorld w;
        return w;
    }
    const std::string& error() const { return error_; }
    dht::Node& node(std::size_t i) { return *nodes_[i % nodes_.size()]; }
    qel::crypto::Ed25519Public key() const { return qel::crypto::ed25519_public_from_secret(secret_); }
    static constexpr const char* SALT = "qel-addr/v1";
    static Bytes record() {
        const std::string r = "a 203.0.113.101:4000\nr turn:203.0.113.1:3478?relayed=203.0.113.1:50000\n";
        return Bytes(r.begin(), r.end());
    }

    // A put through node `i`; the count of nodes that took it.
    std::expected<int, dht::Error> put(std::size_t i) {
        std::promise<std::expected<int, dht::Error>> p;
        auto f = p.get_future();
        node(i).put(secret_, SALT, record(), [&p](std::expected<int, dht::Error> r) { p.set_value(r); });
        return f.get();
    }

  private:
    DhtWorld() {
        secret_.fill(0x44);
        std::vector<std::string> all;
        for (int i = 0; i < 5; ++i) all.push_back("127.0.0.1:" + std::to_string(free_udp_port()));
        for (const auto& listen : all) {
            dht::Config c;
            c.bootstrap = all;
            std::erase(c.bootstrap, listen);
            c.listen = listen;
            c.private_network = true;
            auto n = dht::Node::start(c);
            if (!n) {
                error_ = n.error().message;
                return;
            }
            nodes_.push_back(std::move(*n));
        }
        for (auto& n : nodes_) {
            for (int tries = 0; tries < 300 && n->routing_nodes(std::chrono::seconds(1)) < 4; ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (auto r = put(0); !r || *r == 0) error_ = "no node took the record";
    }

    qel::crypto::Ed25519Secret secret_{};
    std::vector<std::unique_ptr<dht::Node>> nodes_;
    std::string error_;
};

// Putting the signed record through one node: until the nodes that take it have answered. The nodes of
// a private DHT answer up to 1 MiB a second each (a public node's 8000 bytes would hold back puts made
// one after another), so the puts follow each other at once.
void BM_DhtPut(benchmark::State& state) {
    DhtWorld& d = DhtWorld::get();
    if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = d.put(i++);
        if (!r || *r == 0)
            return state.SkipWithError(r ? "no node took the record" : r.error().message.c_str());
    }
}
BENCHMARK(BM_DhtPut)->Iterations(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Looking the record up through another node: until the first value whose signature holds. Twenty,
// well within what the nodes answer in a second.
void BM_DhtLookup(benchmark::State& state) {
    DhtWorld& d = DhtWorld::get();
    if (!d.error().empty()) return state.SkipWithError(d.error().c_str());
    std::size_t i = 1;
    for (auto _ : state) {
        std::promise<std::expected<dht::Item, dht::Error>> p;
        auto f = p.get_future();
        d.node(i++).get(d.key(), DhtWorld::SALT, std::chrono::seconds(5),
                        [&p](std::expected<dht::Item, dht::Error> r) { p.set_value(std::move(r)); });
        auto item = f.get();
        if (!item || item->value != DhtWorld::record())
            return state.SkipWithError(item ? "another value" : item.error().message.c_str());
    }
}
BENCHMARK(BM_DhtLookup)->Iterations(20)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- limits of the machine -----------------------------------------------------------------------

// 64 MiB over a fresh TCP connection on loopback, in 64 KiB writes and reads.
void BM_TcpLoopbackBulk(benchmark::State& state) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return state.SkipWithError("no TCP listener");
    }
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::thread sender([addr] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                const Bytes block(65536, 0x5a);
                for (std::size_t sent = 0; sent < BULK_BYTES;) {
                    ssize_t n = send(s, block.data(), std::min(block.size(), BULK_BYTES - sent), 0);
                    if (n <= 0) break;
                    sent += static_cast<std::size_t>(n);
                }
            }
            close(s);
        });
        int r = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::size_t got = 0;
        Bytes buf(65536);
        for (ssize_t n; r >= 0 && (n = recv(r, buf.data(), buf.size(), 0)) > 0;)
            got += static_cast<std::size_t>(n);
        state.SetIterationTime(seconds_since(t0));
        sender.join();
        close(r);
        if (got != BULK_BYTES) state.SkipWithError("short TCP transfer");
    }
    close(listener);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BULK_BYTES));
}
BENCHMARK(BM_TcpLoopbackBulk)->Unit(benchmark::kMillisecond)->UseManualTime();

// 64 MiB of 16 KiB datagrams sent as fast as sendmmsg goes; the figure is what the receiver got,
// from its first datagram to its last.
void BM_UdpBlast(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t BATCH = 16;
    std::size_t received_total = 0;
    for (auto _ : state) {
        int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tv{0, 100'000};
        setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::bind(rx, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            connect(tx, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            close(rx);
            close(tx);
            return state.SkipWithError("no UDP sockets");
        }
        std::thread sender([tx, size] {
            const Bytes block(size, 0x5a);
            std::array<mmsghdr, BATCH> msgs{};
            std::array<iovec, BATCH> iovs{};
            for (std::size_t i = 0; i < BATCH; ++i) {
                iovs[i] = iovec{const_cast<std::uint8_t*>(block.data()), size};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            for (std::size_t sent = 0; sent < BULK_BYTES;) {
                int n = sendmmsg(tx, msgs.data(), BATCH, 0);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n) * size;
            }
        });
        std::vector<Bytes> bufs(BATCH, Bytes(size + 1));
        std::array<mmsghdr, BATCH> msgs{};
        std::array<iovec, BATCH> iovs{};
        std::size_t got = 0;
        std::optional<Clock::time_point> first;
        Clock::time_point last;
        for (;;) {
            for (std::size_t i = 0; i < BATCH; ++i) {
                iovs[i] = iovec{bufs[i].data(), bufs[i].size()};
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            int n = recvmmsg(rx, msgs.data(), BATCH, MSG_WAITFORONE, nullptr);
            if (n <= 0) break;  // nothing for 100 ms: the blast is over
            last = Clock::now();
            if (!first) first = last;
            for (int i = 0; i < n; ++i) got += msgs[static_cast<std::size_t>(i)].msg_len;
            if (got >= BULK_BYTES) break;
        }
        sender.join();
        close(rx);
        close(tx);
        if (!first || got == 0) return state.SkipWithError("nothing arrived");
        state.SetIterationTime(std::max(std::chrono::duration<double>(last - *first).count(), 1e-6));
        received_total += got;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received_total));
}
BENCHMARK(BM_UdpBlast)->ArgName("size")->Arg(OUR_PAYLOAD)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
