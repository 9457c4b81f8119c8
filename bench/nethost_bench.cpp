// The net host's memory under a peer that sends without pause and under connect–stream–close cycles:
// the bytes its stream buffers hold (sampled, and the host's own peak where it keeps one), the
// process's resident set, and what each cycle leaves behind. Run once each: these are measurements.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/daemon/nethost.hpp"
#include "qel/testing/identities.hpp"

namespace {

using namespace qel;
using namespace std::chrono_literals;

// Four streams are opened at once on one connection, and the blast counts as finished only when
// the host holds exactly this many stream entries and every one of them has ended.
constexpr std::size_t BLAST_STREAMS = 4;
// 256 MiB per stream, so 1 GiB across the four, which is the total that MiB_per_s divides by the
// elapsed seconds.
constexpr std::size_t BLAST_BYTES = std::size_t{256} << 20;  // per stream
constexpr int WARM_CYCLES = 300;                             // past the bound on ended entries
// The per-cycle figure divides resident growth by this count and then by 1000. For example,
// 2,000,000 bytes of growth gives 2,000,000 / 500 / 1000 = 4 kB per cycle.
constexpr int MEASURED_CYCLES = 500;

using test::identity_of;

// Resident set in bytes, after handing freed memory back to the system.
double rss_bytes() {
    // Freed heap goes back to the system first, so a drop after close shows up in the reading
    // instead of staying cached in the allocator.
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The first field of statm is the total size in pages and the second the resident pages. Only
    // the second is kept and scaled by the page size.
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

daemon::NetHost start_host() {
    // The host is on loopback only, with no relay and no publishing. A failed start ends the
    // process, since no figure would mean anything without it.
    auto host = daemon::NetHost::start(daemon::NetHostConfig{
        .relay = net::RelayChoice::disabled(),
        .host_identity = identity_of(0x51),
        .subnet_source = nullptr,
        .bind = net::BindMode::loopback(),
        .no_publish = true,
    });
    if (!host) os::fatal("net host start: " + os::to_string(host.error()));
    return std::move(*host);
}

struct Peer {
    // The peer has a runtime of its own, so the senders spawned on it run apart from the bench
    // thread that samples the host.
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::create(2, "bench-peer"));
    net::NetEndpoint endpoint;

    Peer() {
        std::vector<std::string> alpns{std::string(daemon::NET_ALPN)};
        auto bound = runtime->block_on(net::bind_endpoint(identity_of(0x52), net::RelayChoice::disabled(),
                                                          true, std::move(alpns), net::BindMode::loopback()));
        if (!bound) os::fatal("peer bind: " + net::to_string(bound.error()));
        endpoint = std::move(*bound);
    }
    // The endpoint is closed on the peer's runtime in the destructor body, which runs before the
    // runtime member itself is destroyed.
    ~Peer() { runtime->block_on(net::close(endpoint)); }

    quic::Connection connect(const daemon::NetHost& host) {
        auto connection =
            runtime->block_on(net::connect(endpoint, host.endpoint_addr(), std::string(daemon::NET_ALPN)));
        if (!connection) os::fatal("peer connect: " + net::to_string(connection.error()));
        return std::move(*connection);
    }
};

rt::Task<void> send_stream(quic::Connection connection, std::size_t bytes) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return;
    const os::Bytes piece(daemon::STREAM_CHUNK_MAX, 's');
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
        // The last part is trimmed to `bytes - sent`, so a total that is not a multiple of the
        // piece size ends with one shorter write.
        const os::ByteView part = os::ByteView(piece).first(std::min(piece.size(), bytes - sent));
        if (!co_await stream->first.write_all(part)) co_return;
    }
    (void)co_await stream->first.finish();
    (void)co_await connection.closed();
}

struct Buffers {
    // `bytes` is what the chunks of all entries hold. `entries` counts the entries in the host's
    // stream map, and `ended` counts those whose state has seen end of stream.
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    std::size_t ended = 0;
};

Buffers buffers_of(daemon::NetShared& shared) {
    // The entries are copied out under the map lock and each entry's state is read afterwards, so
    // the map lock is never held while an entry lock is taken.
    std::vector<daemon::StreamEntry> entries;
    {
        // Held in a name: a guard made in the range expression would be gone before the loop runs.
        const auto streams = shared.streams.lock();
        for (const auto& [id, entry] : *streams) entries.push_back(entry);
    }
    Buffers out;
    out.entries = entries.size();
    for (const auto& entry : entries) {
        auto state = entry.state->lock();
        for (const auto& chunk : state->chunks) out.bytes += chunk.bytes.size();
        if (state->eof) ++out.ended;
    }
    return out;
}

// The host's own peak of buffered bytes, where it keeps one.
template <class Shared>
double own_peak(const Shared& shared) {
    // This branch is compiled only when the shared state has a `buffered->peak()`. Otherwise -1 is
    // returned, and the counter then shows a negative MiB value.
    if constexpr (requires { shared.buffered->peak(); }) {
        return static_cast<double>(shared.buffered->peak());
    } else {
        return -1;
    }
}

template <class Until>
void wait_for(Until until, std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The condition is polled every millisecond, and the bench ends fatally once the limit has
    // passed.
    while (!until()) {
        if (std::chrono::steady_clock::now() > give_up) os::fatal("the bench waited too long");
        std::this_thread::sleep_for(1ms);
    }
}

void BM_BlastWithoutAWindow(benchmark::State& state) {
    for (auto _ : state) {
        const double rss_before = rss_bytes();
        daemon::NetHost host = start_host();
        Peer peer;
        quic::Connection connection = peer.connect(host);
        std::vector<rt::AbortHandle> senders;
        for (std::size_t i = 0; i < BLAST_STREAMS; ++i) {
            senders.push_back(peer.runtime->spawn(send_stream(connection, BLAST_BYTES)));
        }
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t sampled_peak = 0;
        double rss_peak = 0;
        // The peak is sampled at each 1 ms poll, so a higher level reached between polls is not
        // seen.
        wait_for(
            [&] {
                const Buffers now = buffers_of(*host.shared());
                sampled_peak = std::max(sampled_peak, now.bytes);
                return now.entries == BLAST_STREAMS && now.ended == BLAST_STREAMS;
            },
            600s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // This is a single reading taken after all streams ended, not a maximum over the blast.
        rss_peak = rss_bytes();
        const double held_before_close = static_cast<double>(buffers_of(*host.shared()).bytes);

        connection.close(0, "done");
        wait_for([&] { return host.shared()->connections.lock()->empty(); }, 120s);
        // The pause after the host drops its last connection lets its teardown finish before the
        // after-close readings are taken.
        std::this_thread::sleep_for(100ms);
        state.counters["sampled_peak_MiB"] = static_cast<double>(sampled_peak) / (1 << 20);
        state.counters["own_peak_MiB"] = own_peak(*host.shared()) / (1 << 20);
        state.counters["held_at_end_MiB"] = held_before_close / (1 << 20);
        state.counters["held_after_close_MiB"] =
            static_cast<double>(buffers_of(*host.shared()).bytes) / (1 << 20);
        state.counters["rss_growth_at_end_MiB"] = (rss_peak - rss_before) / (1 << 20);
        state.counters["rss_growth_after_close_MiB"] = (rss_bytes() - rss_before) / (1 << 20);
        state.counters["MiB_per_s"] = static_cast<double>(BLAST_STREAMS * BLAST_BYTES) / (1 << 20) / seconds;
        // The senders are aborted only now; until then they wait in `connection.closed()`.
        for (auto& sender : senders) sender.abort();
    }
}
BENCHMARK(BM_BlastWithoutAWindow)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ConnectStreamCloseCycles(benchmark::State& state) {
    for (auto _ : state) {
        daemon::NetHost host = start_host();
        daemon::NetShared& shared = *host.shared();
        Peer peer;
        std::uint64_t next_stream = 1;
        auto cycle = [&] {
            quic::Connection connection = peer.connect(host);
            rt::AbortHandle sender = peer.runtime->spawn(send_stream(connection, 1000));
            // Each cycle carries one stream on a fresh connection, and the cycle looks up ids 1,
            // 2, 3 and so on in turn, one per cycle.
            const std::uint64_t id = next_stream++;
            wait_for(
                [&] {
                    auto entry = daemon::find_stream(shared, id);
                    return entry && entry->state->lock()->eof;
                },
                60s);
            connection.close(0, "");
            // The next cycle starts only once the host holds no connection, so the cycles never
            // overlap.
            wait_for([&] { return shared.connections.lock()->empty(); }, 60s);
            sender.abort();
        };
        for (int i = 0; i < WARM_CYCLES; ++i) cycle();
        // The pause lets the last teardown settle before the baseline for the measured cycles is
        // taken.
        std::this_thread::sleep_for(200ms);
        const double rss_warm = rss_bytes();
        const Buffers warm = buffers_of(shared);
        for (int i = 0; i < MEASURED_CYCLES; ++i) cycle();
        std::this_thread::sleep_for(200ms);
        const Buffers end = buffers_of(shared);
        state.counters["rss_per_cycle_kB"] = (rss_bytes() - rss_warm) / MEASURED_CYCLES / 1000;
        state.counters["entries_after_warm_up"] = static_cast<double>(warm.entries);
        // Comparing this with the count after warm-up shows whether ended entries stay bounded
        // while cycles go on.
        state.counters["entries_at_end"] = static_cast<double>(end.entries);
        state.counters["buffered_at_end_B"] = static_cast<double>(end.bytes);
    }
}
BENCHMARK(BM_ConnectStreamCloseCycles)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
