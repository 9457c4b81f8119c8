/*
 * Tests the daemon's net host. It covers the bounded event log and per-stream chunk buffers, the
 * client writer that sends length-prefixed JSON envelopes to a local client, starting the host on
 * loopback, registering connections and the streams they open, admitting connections by seed
 * proof, and handing pairing connections to the responder. Each peer runs on its own runtime with
 * its own loopback endpoint. The host updates its shared state (connections, streams, ended
 * streams, events, the host-wide buffered byte count) from its own tasks, so the tests read that
 * state under its locks and poll it with `eventually`. A sink collects the written bytes, and the
 * tests parse them back into frames to check what a client would receive.
 */
#include "qel/daemon/nethost.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/ntp_switch.hpp"
#include "qel/testing/temp_home.hpp"

namespace qel::daemon {
namespace {

using namespace std::chrono_literals;
using os::Bytes;
using Outcome = std::optional<SubnetNames>;

// Generous: only a broken host takes this long.
constexpr auto LIMIT = 30s;

using test::identity_of;

// Creates a runtime of two threads for peer tasks. When creation fails, it gives null and records
// a test failure.
std::unique_ptr<rt::Runtime> client_runtime() {
    auto runtime = rt::Runtime::create(2, "nethost-peer");
    if (!runtime) ADD_FAILURE() << os::to_string(runtime.error());
    return runtime ? std::move(*runtime) : nullptr;
}

// Polls `ready` until it holds or LIMIT has passed.
bool eventually(const std::function<bool()>& ready) {
    // The deadline is fixed once at the start. `ready` is checked before the deadline, so a
    // condition that holds when the limit is reached still passes. Polls every 2 ms.
    const auto give_up = std::chrono::steady_clock::now() + LIMIT;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using test::NtpSwitchGuard;

// A data directory of its own, and no SNTP server asked.
class TempHome : public test::TempHome {
  public:
    // With `ntp_server` set to "off", no test in this file asks a real SNTP server, and no
    // computer name is set.
    TempHome() : test::TempHome({.ntp_server = "off", .computer_name = std::nullopt}) {}
};

// The identity comes from `fill`, with the relay off and a loopback bind. Tests pass different
// fills so that the host and its peers have different keys.
NetHostConfig loopback_config(std::uint8_t fill) {
    return NetHostConfig{net::RelayChoice::disabled(), identity_of(fill), nullptr, net::BindMode::loopback(),
                         true};
}

// A failed start is fatal rather than a test failure, since no step after it could run without a
// host.
NetHost start_host(NetHostConfig config) {
    auto host = NetHost::start(std::move(config));
    if (!host) os::fatal("net host start: " + os::to_string(host.error()));
    return std::move(*host);
}

// Collects frames written from any thread.
class FrameSink : public ByteSink {
  public:
    // Appends under the mutex, so that writes from host threads and a concurrent frames() never
    // see half an append. It never fails.
    std::expected<void, os::IoError> write_all(os::ByteView b) override {
        std::lock_guard lock(mutex_);
        os::append(bytes_, b);
        return {};
    }
    std::expected<void, os::IoError> flush() override { return {}; }

    // The envelopes written so far, as JSON.
    std::vector<json::Value> frames() {
        // Walks the collected bytes as 4-byte big-endian lengths, each followed by a JSON body.
        // For example, 00 00 00 02 '{' '}' gives one frame, {}, and pos 6.
        std::lock_guard lock(mutex_);
        std::vector<json::Value> out;
        std::size_t pos = 0;
        while (bytes_.size() - pos >= 4) {
            const std::size_t len = os::get_u32_be(os::ByteView(bytes_).subspan(pos));
            // Written as a subtraction after the `>= 4` check, so it cannot underflow. An
            // incomplete last frame ends the walk.
            if (bytes_.size() - pos - 4 < len) break;
            auto body = json::parse(os::as_text(os::ByteView(bytes_).subspan(pos + 4, len)));
            EXPECT_TRUE(body.has_value());
            out.push_back(body ? *body : json::Value());
            pos += 4 + len;
        }
        // Bytes left over after the last whole frame fail the test. Callers check frames only once
        // the writer has gone quiet.
        EXPECT_EQ(pos, bytes_.size()) << "a frame cut short";
        return out;
    }

  private:
    std::mutex mutex_;
    Bytes bytes_;
};

// A peer of the host on loopback, on its own runtime.
struct Peer {
    // Declared first, so that the runtime exists before the constructor body binds the endpoint on
    // it.
    std::unique_ptr<rt::Runtime> runtime = client_runtime();
    proto::Identity identity;
    net::NetEndpoint endpoint;

    // The peer listens only for `alpn`, which is net by default. The pairing tests pass PAIR_ALPN
    // instead.
    explicit Peer(std::uint8_t fill, std::string alpn = std::string(NET_ALPN)) : identity(identity_of(fill)) {
        auto bound = runtime->block_on(net::bind_endpoint(identity, net::RelayChoice::disabled(), true,
                                                          {std::move(alpn)}, net::BindMode::loopback()));
        if (!bound) os::fatal("peer bind: " + net::to_string(bound.error()));
        endpoint = std::move(*bound);
    }
    ~Peer() {
        // Closes the endpoint on the peer's own runtime and drops it while that runtime is still
        // alive; the runtime member is destroyed after the body.
        runtime->block_on(net::close(endpoint));
        endpoint.reset();
    }

    quic::Connection connect(const NetHost& host, std::string alpn = std::string(NET_ALPN)) {
        // Dials the address the host advertises; a failure is fatal.
        auto connection = runtime->block_on(net::connect(endpoint, host.endpoint_addr(), std::move(alpn)));
        if (!connection) os::fatal("peer connect: " + net::to_string(connection.error()));
        return std::move(*connection);
    }
};

// Opens one stream, writes all of `data`, and finishes the stream, so the host sees the data
// followed by a normal end.
rt::Task<void> send_and_finish(quic::Connection connection, Bytes data) {
    auto stream = co_await connection.open_bi();
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    EXPECT_TRUE((co_await stream->first.write_all(data)).has_value());
    EXPECT_TRUE((co_await stream->first.finish()).has_value());
    // Keep the halves until the host has read everything: dropping them would reset the stream.
    (void)co_await connection.closed();
}

// Writes "hi", waits 20 ms, then resets the send half with code 7 instead of finishing it. The
// host must treat this as an end of stream without dropping the connection.
rt::Task<void> send_and_reset(quic::Connection connection) {
    auto stream = co_await connection.open_bi();
    EXPECT_TRUE(stream.has_value());
    if (!stream) co_return;
    const Bytes hello = {'h', 'i'};
    EXPECT_TRUE((co_await stream->first.write_all(hello)).has_value());
    co_await rt::sleep(20ms);
    stream->first.reset(7);
    (void)co_await connection.closed();
}

// Sends `bytes` on a new stream in 64 KiB writes and finishes it, then keeps the halves until the
// connection closes. The host may stall it for good or cut it short: neither is a failure here.
rt::Task<void> send_stream(quic::Connection connection, std::size_t bytes) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return;
    // Every piece is STREAM_CHUNK_MAX bytes except a shorter last one. With 64 KiB pieces, 150,000
    // bytes go out as 65,536, 65,536 and 18,928.
    const Bytes piece(STREAM_CHUNK_MAX, 's');
    for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
        const os::ByteView part = os::ByteView(piece).first(std::min(piece.size(), bytes - sent));
        // A failed write ends the sender without a test failure, since the host is allowed to cut
        // the stream short.
        if (!co_await stream->first.write_all(part)) co_return;
    }
    (void)co_await stream->first.finish();
    (void)co_await connection.closed();
}

// Locks the entry's send half and writes two bytes. It gives true when the write fails, as it does
// once the host has released the stream with its connection.
rt::Task<bool> send_fails(StreamEntry entry) {
    auto send = co_await entry.send->lock();
    const Bytes hello = {'h', 'i'};
    auto written = co_await std::get<quic::SendStream>(*send).write_all(hello);
    co_return !written.has_value();
}

// Registers the local side of a pipe as a stream of connection 7, with a 64-character remote id.
// The StreamReader tests read the trailing `true` back as `locally_opened`.
rt::Task<std::uint64_t> register_pipe(std::shared_ptr<NetShared> shared, rt::ReadHalf read,
                                      rt::WriteHalf write) {
    co_return register_stream(shared, 7, std::string(64, 'e'), std::move(write), std::move(read), true);
}

// Copies the events under the log's lock, so callers can compare them after the guard is gone.
std::vector<NetPresenceEvent> events_of(const NetHost& host) {
    auto log = host.shared()->events.lock();
    return {log->events.begin(), log->events.end()};
}

// Number of registered connections, read under the connections lock.
std::size_t connection_count(const NetHost& host) { return host.shared()->connections.lock()->size(); }

// A copy of the stream's buffered chunks, taken under the state lock.
std::deque<StreamChunk> chunks_of(const StreamEntry& entry) { return entry.state->lock()->chunks; }

std::vector<StreamEntry> streams_of(const NetHost& host) {
    std::vector<StreamEntry> out;
    // Held in a name: a guard made in the range expression would be gone before the loop runs.
    const auto streams = host.shared()->streams.lock();
    for (const auto& [id, entry] : *streams) out.push_back(entry);
    return out;
}

// ---- event log and stream state -----------------------------------------------------------------

TEST(EventLog, KeepsTheNewestEventsUpToItsCapacity) {
    // The first event takes seq 0.
    EventLog log(EVENT_LOG_CAPACITY);
    log.push_presence(PRESENCE_CONNECTED, 1, "aa");
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events.front(), (NetPresenceEvent{0, PRESENCE_CONNECTED, 1, "aa"}));

    // 4097 events are pushed in all against a capacity of 4096, so only the first, seq 0, is
    // dropped. That leaves seqs 1 to 4096, and next_seq is 4097.
    for (std::uint64_t i = 1; i < 4097; ++i) log.push_presence(PRESENCE_DISCONNECTED, i, "bb");
    EXPECT_EQ(log.next_seq, 4097u);
    ASSERT_EQ(log.events.size(), 4096u);
    EXPECT_EQ(log.events.front().seq, 1u);
    EXPECT_EQ(log.events.back().seq, 4096u);
}

TEST(StreamState, WithoutAWindowKeepsTheNewestChunksUpToItsLimit) {
    // With no window and a chunk cap of 4096, 5000 one-byte chunks leave the newest 4096, from
    // 5000 − 4096 = 904 through 4999.
    StreamState state(3, STREAM_BUFFER_LIMIT);
    for (int i = 0; i < 5000; ++i) state.push_data(Bytes{static_cast<std::uint8_t>(i)});
    ASSERT_EQ(state.chunks.size(), 4096u);
    EXPECT_EQ(state.chunks.front().seq, 904u);
    EXPECT_EQ(state.chunks.front().bytes, Bytes{static_cast<std::uint8_t>(904)});
    EXPECT_EQ(state.chunks.back().seq, 4999u);

    auto sink = std::make_shared<FrameSink>();
    state.subscriber = ClientWriter(sink);
    // An eof with a subscriber gives exactly one frame. Its next_seq, 5000, counts every chunk
    // ever numbered, including the dropped ones.
    state.push_eof();
    EXPECT_TRUE(state.eof);
    auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["kind"], "net-stream-eof");
    EXPECT_EQ(frames[0]["payload"]["stream_id"], 3);
    EXPECT_EQ(frames[0]["payload"]["next_seq"], 5000);
}

TEST(StreamState, WithAWindowDropsNothing) {
    // With a window set, push_data drops nothing: all 10 chunks stay, past the chunk limit of 4.
    // Holding a stream back is then left to the reader's window (see the StreamReader tests).
    StreamState state(1, 4);
    state.window = 2;
    for (int i = 0; i < 10; ++i) state.push_data(Bytes{1});
    EXPECT_EQ(state.chunks.size(), 10u);
}

TEST(StreamState, WithoutAWindowKeepsTheNewestChunksWithinItsByteLimit) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::uint64_t window;
        std::vector<std::uint64_t> kept;  // seqs
    };
    // The byte limit is 10. For {4,4,4}, 12 bytes drop seq 0, leaving {1,2}. For {4,4,10}, 18
    // bytes drop seqs 0 and 1, leaving {2}. For {4,11}, the 11-byte chunk alone passes 10, so it
    // goes too. With window 5, all 23 bytes stay.
    for (const Case& c : std::vector<Case>{
             {{4, 4, 4}, 0, {1, 2}},
             {{4, 4, 10}, 0, {2}},
             {{4, 11}, 0, {}},  // a chunk alone above the limit is not kept either
             {{4, 4, 4, 11}, 5, {0, 1, 2, 3}},
         }) {
        // The third argument is the per-stream byte limit; STREAM_BUFFER_LIMIT is the chunk-count
        // limit.
        StreamState state(1, STREAM_BUFFER_LIMIT, 10);
        state.window = c.window;
        // push_data reports true even when it made room by dropping older chunks, or dropped the
        // new chunk itself.
        for (std::size_t size : c.sizes) EXPECT_TRUE(state.push_data(Bytes(size, 'x')));
        std::vector<std::uint64_t> kept;
        std::uint64_t bytes = 0;
        for (const auto& chunk : state.chunks) {
            kept.push_back(chunk.seq);
            bytes += chunk.bytes.size();
        }
        EXPECT_EQ(kept, c.kept) << c.sizes.size() << " chunks, window " << c.window;
        // The stream's byte total always matches the chunks it still holds.
        EXPECT_EQ(state.bytes, bytes);
        // next_seq counts every chunk pushed, whether kept or not.
        EXPECT_EQ(state.next_seq, c.sizes.size());
    }
}

TEST(BufferCount, StreamsTogetherNeverPassTheHostLimitAndGiveEveryByteBack) {
    // A host-wide count with a limit of 10 bytes, shared by both streams. Stream a's own limit is
    // 6, and b's is 100.
    auto count = std::make_shared<BufferCount>(10);
    auto wake = std::make_shared<rt::Notify>();
    {
        StreamState a(1, STREAM_BUFFER_LIMIT, 6, count);
        StreamState b(2, STREAM_BUFFER_LIMIT, 100, count);
        ASSERT_TRUE(a.push_data(Bytes(6, 'a')));
        ASSERT_TRUE(b.push_data(Bytes(4, 'b')));
        EXPECT_EQ(count->used(), 10u);

        // Growing b would pass the limit: nothing changes, not even the numbering.
        EXPECT_FALSE(b.push_data(Bytes(1, 'b'), wake));
        EXPECT_EQ(b.next_seq, 1u);
        EXPECT_EQ(b.chunks.size(), 1u);
        // a is at its own limit, so its oldest chunk makes room for the new one.
        EXPECT_TRUE(a.push_data(Bytes(5, 'a')));
        // Stream a held 6 bytes at its own limit of 6. Pushing 5 drops that chunk, so the total is
        // 5 + 4 = 9.
        EXPECT_EQ(count->used(), 9u);

        EXPECT_EQ(a.take(1).size(), 1u);
        // Taking a's single 5-byte chunk gives its bytes back to the count: 9 − 5 = 4.
        EXPECT_EQ(count->used(), 4u);
        EXPECT_TRUE(b.push_data(Bytes(1, 'b'), wake));
        // The 1-byte push now fits (4 + 1 ≤ 10). It is numbered 1, because the refused push took
        // no number.
        EXPECT_EQ(b.chunks.back().seq, 1u);

        b.release();
        // Release gives back b's 4 + 1 bytes, leaving only a's 0.
        EXPECT_EQ(count->used(), 0u);
        // A released stream still numbers and frames its chunks but keeps none.
        EXPECT_TRUE(b.push_data(Bytes(3, 'b')));
        // Seqs 1 and 2 were used before, so the push after release takes seq 2, and next_seq
        // becomes 3.
        EXPECT_EQ(b.next_seq, 3u);
        EXPECT_TRUE(b.chunks.empty());
        ASSERT_TRUE(a.push_data(Bytes(2, 'a')));
        EXPECT_EQ(count->used(), 2u);
    }
    // Destroying a gives its last 2 bytes back to the shared count.
    EXPECT_EQ(count->used(), 0u);  // a's bytes went with it
    // The peak of 10 was reached at the start, with a at 6 and b at 4, and it never rose above the
    // limit.
    EXPECT_EQ(count->peak(), 10u);
}

// A client that takes `per_write` bytes at a time while open and none while closed.
class SlowSink : public FrameSink {
  public:
    explicit SlowSink(std::size_t per_write) : per_write_(per_write) {}

    // While closed, it takes nothing and returns 0. While open, it takes at most `per_write_`
    // bytes into the collected buffer, for example 7 of a frame of some 150 bytes.
    std::expected<std::size_t, os::IoError> write_now(os::ByteView b) override {
        if (!open_.load()) return 0;
        const std::size_t n = std::min(b.size(), per_write_);
        (void)write_all(b.first(n));
        return n;
    }
    rt::Task<void> writable() override {
        while (!open_.load()) co_await opened_.notified();
    }
    void close() override { closed_ = true; }

    void open() {
        // The flag is set before the notification, so the woken writer finds the sink open.
        open_ = true;
        opened_.notify_one();
    }
    bool closed() const { return closed_.load(); }

  private:
    const std::size_t per_write_;
    std::atomic<bool> open_{false};
    std::atomic<bool> closed_{false};
    rt::Notify opened_;
};

// Writes `count` frames, seq 0 to count − 1, each carrying 100 bytes. Each write_frame must
// succeed even though the sink takes nothing yet, since the rest is queued.
rt::Task<void> write_frames(ClientWriter writer, std::uint64_t count) {
    for (std::uint64_t seq = 0; seq < count; ++seq) {
        EXPECT_TRUE(writer.write_frame(NetStreamData::envelope(1, seq, Bytes(100, 'd'))).has_value());
    }
    co_return;
}

TEST(ClientWriter, AClientThatReadsSlowlyGetsEveryFrameWholeAndInOrder) {
    auto runtime = client_runtime();
    auto sink = std::make_shared<SlowSink>(7);
    ClientWriter writer(sink);
    // On a worker: whatever the client does not take at once is written later by a task.
    runtime->block_on(write_frames(writer, 50));
    // The closed sink took nothing, so every frame waits in the writer's queue and no whole frame
    // has arrived.
    EXPECT_GT(writer.queued_bytes(), 0u);
    EXPECT_TRUE(sink->frames().empty());

    // Opening the sink lets the queued writes drain, 7 bytes at a time.
    sink->open();
    ASSERT_TRUE(eventually([&] { return writer.queued_bytes() == 0; }));
    auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 50u);
    // Frames arrive whole and in seq order, however finely the sink splits the bytes.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["payload"]["seq"], i);
    EXPECT_FALSE(writer.cut_off());
}

TEST(ClientWriter, AClientWhoseQueueWouldPassItsBoundIsCutOffAndTheLogKeepsItsEvents) {
    auto sink = std::make_shared<SlowSink>(7);
    // A queue bound of 1000 bytes. The sink stays closed, so every frame stays queued.
    ClientWriter writer(sink, 1000);
    EventLog log(EVENT_LOG_CAPACITY);
    log.subscriber = writer;

    // Each presence frame carries a 64-character id, so the queue passes 1000 bytes well before
    // the 100th. The writer is then cut off, its sink closed and its queue emptied, and the log
    // detaches it while still keeping every event.
    for (std::uint64_t i = 0; i < 100; ++i) log.push_presence(PRESENCE_CONNECTED, i, std::string(64, 'c'));
    EXPECT_TRUE(writer.cut_off());
    EXPECT_TRUE(sink->closed());
    EXPECT_FALSE(log.subscriber.has_value());  // detached
    EXPECT_EQ(writer.queued_bytes(), 0u);
    ASSERT_EQ(log.events.size(), 100u);
    EXPECT_EQ(log.events.back().seq, 99u);

    // Once cut off, every later write is refused with this message.
    auto refused = writer.write_frame(NetStreamEof::envelope(1, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "client cut off");
    // Even a reopened sink receives nothing, since the queue was emptied at the cut-off.
    sink->open();
    EXPECT_TRUE(sink->frames().empty());
}

TEST(ClientWriter, SubscribersGetTheFramesOfWhatIsPushed) {
    auto sink = std::make_shared<FrameSink>();
    ClientWriter writer(sink);
    EventLog log(EVENT_LOG_CAPACITY);
    StreamState state(5, STREAM_BUFFER_LIMIT);
    log.subscriber = writer;
    state.subscriber = writer;

    log.push_presence(PRESENCE_CONNECTED, 1, std::string(64, 'c'));
    state.push_data(Bytes{'a', 'b', 'c'});
    // An empty chunk is still numbered (seq 1) and framed, with an empty `data_b64`.
    state.push_data(Bytes{});
    state.push_eof();

    auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 4u);
    // The exact compact text fixes the field order: protocol_version, kind, payload.
    EXPECT_EQ(json::dump_compact(frames[0]).value(),
              R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,"kind":"connected",)"
              R"("conn_id":1,"remote_id_hex":")" +
                  std::string(64, 'c') + R"("}})");
    EXPECT_EQ(
        json::dump_compact(frames[1]).value(),
        R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":5,"seq":0,"data_b64":"YWJj"}})");
    EXPECT_EQ(frames[2]["payload"]["seq"], 1);
    EXPECT_EQ(frames[2]["payload"]["data_b64"], "");
    // next_seq is 2, because both data chunks, the empty one included, took numbers.
    EXPECT_EQ(json::dump_compact(frames[3]).value(),
              R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":5,"next_seq":2}})");
}

// ---- start ----------------------------------------------------------------------------------------

TEST(NetHostStart, LoopbackSwitchesTheSntpCorrectionOff) {
    // The guard restores the process-wide switch when the test ends, so later tests find it as it
    // was.
    NtpSwitchGuard ntp;
    // Turned on first, so that reading it off after the start shows the start turned it off.
    net::pairing::set_ntp_enabled(true);
    NetHost host = start_host(loopback_config(0x11));
    EXPECT_FALSE(net::pairing::NTP_ENABLED.load());

    const net::PeerAddress address = host.endpoint_addr();
    // The advertised id is exactly the public key bytes of the host's identity.
    EXPECT_EQ(address.id.bytes, identity_of(0x11).public_key().to_bytes());
    EXPECT_EQ(host.public_key(), identity_of(0x11).public_key());
    ASSERT_FALSE(address.direct_addrs().empty());
    for (const auto& direct : address.direct_addrs()) EXPECT_TRUE(direct.is_loopback());
}

TEST(NetHostStart, AFailedBindReturnsTheEndpointErrorTextAndLeavesSntpOn) {
    NtpSwitchGuard ntp;
    net::pairing::set_ntp_enabled(false);

    // Hold a UDP port so that binding the host on it fails.
    os::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(holder);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // A zeroed sockaddr_in asks for any address and port 0, so the kernel picks a free port;
    // getsockname then reads which port it chose. `holder` keeps that port bound until the test
    // ends.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&any), &len), 0);

    NetHostConfig config = loopback_config(0x12);
    // The port is converted from network byte order, then the host is asked to bind exactly there.
    config.bind = net::BindMode::on_port(ntohs(any.sin_port));
    auto host = NetHost::start(std::move(config));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error().kind, os::IoErrorKind::Other);
    // rfind at position 0 is a prefix check. The size check below requires some text from the
    // endpoint after the prefix.
    EXPECT_EQ(host.error().message.rfind("endpoint bind failed: ", 0), 0u) << host.error().message;
    EXPECT_GT(host.error().message.size(), std::string("endpoint bind failed: ").size());
    EXPECT_TRUE(net::pairing::NTP_ENABLED.load());
}

// ---- net connections ----------------------------------------------------------------------------

TEST(NetHostConnections, ARegisteredConnectionLogsConnectedThenDisconnected) {
    NetHost host = start_host(loopback_config(0x21));
    Peer peer(0x22);
    const std::string peer_hex = peer.identity.public_key().to_hex();

    quic::Connection first = peer.connect(host);
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 1; }));
    // The first event takes seq 0, and the first connection takes id 1.
    EXPECT_EQ(events_of(host)[0], (NetPresenceEvent{0, PRESENCE_CONNECTED, 1, peer_hex}));
    {
        auto connections = host.shared()->connections.lock();
        ASSERT_EQ(connections->count(1), 1u);
        EXPECT_EQ(connections->at(1).remote_id_hex, peer_hex);
        // No subnet source is configured, so the connection is registered without a seed proof and
        // with an empty admitted set.
        EXPECT_TRUE(connections->at(1).admitted.empty());
    }

    first.close(0, "done");
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 2; }));
    // The disconnect takes the next seq, 1, under the same connection id.
    EXPECT_EQ(events_of(host)[1], (NetPresenceEvent{1, PRESENCE_DISCONNECTED, 1, peer_hex}));
    EXPECT_EQ(connection_count(host), 0u);

    // Ids are never reused.
    quic::Connection second = peer.connect(host);
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 3; }));
    // The second connection takes id 2, and its event takes seq 2.
    EXPECT_EQ(events_of(host)[2], (NetPresenceEvent{2, PRESENCE_CONNECTED, 2, peer_hex}));
    EXPECT_EQ(connection_count(host), 1u);
}

TEST(NetHostConnections, AnAttachedClientWriterGetsThePresenceFrames) {
    NetHost host = start_host(loopback_config(0x23));
    auto sink = std::make_shared<FrameSink>();
    // Attaching a writer to the host's event log turns each event pushed from then on into a frame
    // for that client.
    host.shared()->events.lock()->subscriber = ClientWriter(sink);
    Peer peer(0x24);

    quic::Connection connection = peer.connect(host);
    ASSERT_TRUE(eventually([&] { return sink->frames().size() == 1; }));
    connection.close(0, "");
    ASSERT_TRUE(eventually([&] { return sink->frames().size() == 2; }));

    auto frames = sink->frames();
    const std::string peer_hex = peer.identity.public_key().to_hex();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(frames[i]["protocol_version"], 1);
        EXPECT_EQ(frames[i]["kind"], "net-presence-event");
        // The frames carry the same seq numbers as the log, in order.
        EXPECT_EQ(frames[i]["payload"]["seq"], i);
        EXPECT_EQ(frames[i]["payload"]["kind"], i == 0 ? "connected" : "disconnected");
        EXPECT_EQ(frames[i]["payload"]["conn_id"], 1);
        EXPECT_EQ(frames[i]["payload"]["remote_id_hex"], peer_hex);
    }
}

// ---- net connections admitted by seed proof ------------------------------------------------------

const std::vector<ProofSubnet> HOME{{"home", Bytes(32, 7), std::nullopt, 1}};

// Connections to this host must prove HOME's seed within `limit` before they are registered.
NetHostConfig proving_config(std::uint8_t fill, rt::Duration limit = SEED_PROOF_LIMIT) {
    NetHostConfig config = loopback_config(fill);
    config.subnet_source = std::make_shared<const SubnetSource>([] { return HOME; });
    config.seed_proof_limit = limit;
    return config;
}

// The peer's side of the seed proof, as the dialer.
Outcome prove_to(Peer& peer, quic::Connection& connection, const std::vector<ProofSubnet>& subnets,
                 const std::optional<SeedProofHooks>& hooks = std::nullopt) {
    // Passed as the dialer's own address. The roster source receives it as `own_addr`.
    const json::Value addr("peer-addr");
    // Bounded by LIMIT. A timeout gives nullopt and a test failure.
    auto outcome = peer.runtime->block_on(
        rt::timeout(LIMIT, run_seed_proof_exchange(connection, peer.identity.public_key(),
                                                   net::mesh::ProofRole::Dialer, subnets, hooks, addr)));
    EXPECT_TRUE(outcome.has_value()) << "the seed proof did not end";
    // nullopt means no subnet was proved.
    return outcome ? *outcome : Outcome{};
}

// The host dropped the connection and left nothing of it behind.
void expect_dropped(const NetHost& host, Peer& peer, quic::Connection& connection) {
    // Waits for the host to close. Kind PeerApplication means the host closed with an application
    // close rather than by idle timeout.
    auto reason = peer.runtime->block_on(rt::timeout(LIMIT, connection.closed()));
    ASSERT_TRUE(reason.has_value()) << "the host kept the connection";
    EXPECT_EQ(reason->kind, quic::CloseReason::Kind::PeerApplication) << quic::to_string(*reason);
    EXPECT_TRUE(events_of(host).empty());
    EXPECT_EQ(connection_count(host), 0u);
}

struct RosterCalls {
    std::mutex mutex;
    std::vector<json::Value> own_addrs;
    std::vector<store::RosterSnapshot> received;
};

SeedProofHooks roster_hooks(const std::shared_ptr<RosterCalls>& calls, std::string member_key) {
    SeedProofHooks hooks;
    // The roster source records each `own_addr` it is given and returns a one-member snapshot
    // whose pubkey_hex is `member_key`. The sink records what arrives. Both take the mutex, since
    // they run on runtime threads.
    hooks.roster_source = std::make_shared<const SeedProofHooks::RosterSource>(
        [calls, member_key](const SubnetNames&, const json::Value& own_addr) {
            std::lock_guard lock(calls->mutex);
            calls->own_addrs.push_back(own_addr);
            return store::RosterSnapshot{{{member_key, "home", "host", "mid", std::nullopt, "1", 1}}, {}};
        });
    hooks.roster_sink = std::make_shared<const SeedProofHooks::RosterSink>(
        [calls](std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones) {
            std::lock_guard lock(calls->mutex);
            calls->received.emplace_back(std::move(members), std::move(tombstones));
        });
    return hooks;
}

TEST(NetHostAdmission, APeerThatProvesASharedSeedIsRegisteredWithTheAdmittedSetAndTheHostsHooks) {
    NetHost host = start_host(proving_config(0x25));
    auto host_calls = std::make_shared<RosterCalls>();
    // Set after start but before the peer connects, so this connection's admission uses these
    // hooks.
    host.set_seed_proof_hooks(roster_hooks(host_calls, "host-member"));
    Peer peer(0x26);
    auto peer_calls = std::make_shared<RosterCalls>();
    const std::string peer_hex = peer.identity.public_key().to_hex();

    quic::Connection connection = peer.connect(host);
    // The peer proves with the same seed, so both sides agree on {"home"}.
    EXPECT_EQ(prove_to(peer, connection, HOME, roster_hooks(peer_calls, "peer-member")), SubnetNames{"home"});
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 1; }));
    EXPECT_EQ(events_of(host)[0], (NetPresenceEvent{0, PRESENCE_CONNECTED, 1, peer_hex}));
    {
        auto connections = host.shared()->connections.lock();
        ASSERT_EQ(connections->count(1), 1u);
        EXPECT_EQ(connections->at(1).remote_id_hex, peer_hex);
        EXPECT_EQ(connections->at(1).admitted, SubnetNames{"home"});
    }

    // The hooks set on the host took part: each side received the other's roster.
    ASSERT_EQ(peer_calls->received.size(), 1u);
    ASSERT_EQ(peer_calls->received[0].first.size(), 1u);
    EXPECT_EQ(peer_calls->received[0].first[0].pubkey_hex, "host-member");
    ASSERT_EQ(host_calls->received.size(), 1u);
    ASSERT_EQ(host_calls->received[0].first.size(), 1u);
    EXPECT_EQ(host_calls->received[0].first[0].pubkey_hex, "peer-member");
    // The host's roster source received the host's own endpoint address in its JSON form.
    EXPECT_EQ(host_calls->own_addrs, std::vector{*net::peer_address_to_json(host.endpoint_addr())});
}

TEST(NetHostAdmission, APeerThatProvesNothingIsDroppedUnregistered) {
    NetHost host = start_host(proving_config(0x27));
    Peer peer(0x28);
    quic::Connection connection = peer.connect(host);
    // The subnet name is the same, but the seed bytes differ (8 instead of 7), so nothing is
    // proved and the peer's outcome is nullopt.
    const std::vector<ProofSubnet> other_seed{{"home", Bytes(32, 8), std::nullopt, 1}};
    EXPECT_EQ(prove_to(peer, connection, other_seed), std::nullopt);
    expect_dropped(host, peer, connection);
}

TEST(NetHostAdmission, APeerThatSaysNothingIsDroppedUnregisteredOnceTheLimitHasPassed) {
    // With a 100 ms limit and a peer that never starts the exchange, the host drops the connection
    // once the limit has passed.
    NetHost host = start_host(proving_config(0x29, 100ms));
    Peer peer(0x2a);
    quic::Connection connection = peer.connect(host);
    expect_dropped(host, peer, connection);
}

TEST(NetHostStreams, AStreamArrivesInNumberedChunksOfAtMost64KiBThenEnds) {
    NetHost host = start_host(loopback_config(0x31));
    Peer peer(0x32);
    Bytes data(200'000);
    // A varying pattern, so that lost, repeated or reordered chunks would change the reassembled
    // bytes. For example, i = 300 gives 2100 + 1 = 2101, which is 53 as a byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);

    quic::Connection connection = peer.connect(host);
    rt::AbortHandle sender = peer.runtime->spawn(send_and_finish(connection, data));

    std::optional<StreamEntry> entry;
    // Stream ids start at 1. The assignment inside the lambda keeps the entry it finds.
    ASSERT_TRUE(eventually([&] { return (entry = find_stream(*host.shared(), 1)).has_value(); }));
    EXPECT_EQ(entry->conn_id, 1u);
    EXPECT_EQ(entry->remote_id_hex, peer.identity.public_key().to_hex());
    // The peer opened this stream, so it is not locally opened.
    EXPECT_FALSE(entry->locally_opened);
    ASSERT_TRUE(eventually([&] { return entry->state->lock()->eof; }));

    auto chunks = chunks_of(*entry);
    Bytes received;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].seq, i);
        EXPECT_GE(chunks[i].bytes.size(), 1u);
        EXPECT_LE(chunks[i].bytes.size(), STREAM_CHUNK_MAX);
        os::append(received, chunks[i].bytes);
    }
    // 200,000 bytes in chunks of at most 64 KiB need at least 4 chunks, since 3 × 65,536 =
    // 196,608.
    EXPECT_GE(chunks.size(), 4u);
    EXPECT_EQ(entry->state->lock()->next_seq, chunks.size());
    EXPECT_EQ(received, data);
    // Stops the sender, which is still waiting on `closed()`.
    sender.abort();
}

TEST(NetHostStreams, AStreamResetByThePeerEndsLikeAFinishedOne) {
    NetHost host = start_host(loopback_config(0x33));
    Peer peer(0x34);
    quic::Connection connection = peer.connect(host);
    rt::AbortHandle sender = peer.runtime->spawn(send_and_reset(connection));

    std::optional<StreamEntry> entry;
    ASSERT_TRUE(eventually([&] { return (entry = find_stream(*host.shared(), 1)).has_value(); }));
    ASSERT_TRUE(eventually([&] { return entry->state->lock()->eof; }));
    // The connection itself stays registered.
    EXPECT_EQ(connection_count(host), 1u);
    sender.abort();
}

TEST(NetHostStreams, ABlastWithoutAWindowStaysWithinTheByteLimitsAndIsReleasedOnDisconnect) {
    // The host's bounds scaled down, in the same roles: four full streams would pass the host limit.
    NetHostConfig config = loopback_config(0x35);
    // 256 KiB per stream and 512 KiB for the whole host, so four full streams (1 MiB) cannot all
    // fit.
    config.limits.stream_bytes = 256 << 10;
    config.limits.host_bytes = 512 << 10;
    NetHost host = start_host(std::move(config));
    const BufferCount& count = *host.shared()->buffered;
    Peer peer(0x36);
    quic::Connection connection = peer.connect(host);
    std::vector<rt::AbortHandle> senders;
    // Each sender offers 4 MiB, far beyond either limit.
    for (int i = 0; i < 4; ++i) senders.push_back(peer.runtime->spawn(send_stream(connection, 4 << 20)));

    std::vector<StreamEntry> entries;
    ASSERT_TRUE(eventually([&] { return (entries = streams_of(host)).size() == 4; }));
    // Sums next_seq, that is, every chunk the readers have numbered so far, whether or not it is
    // still held.
    const auto delivered = [&] {
        std::uint64_t chunks = 0;
        for (const auto& entry : entries) chunks += entry.state->lock()->next_seq;
        return chunks;
    };
    const auto ended = [&] {
        return std::count_if(entries.begin(), entries.end(),
                             [](const StreamEntry& e) { return e.state->lock()->eof; });
    };
    // Four full streams do not fit: every reader ends or waits for room in the host's count.
    ASSERT_TRUE(eventually([&] { return ended() + count.waiting() == 4 && count.waiting() > 0; }));
    EXPECT_LE(count.used(), count.limit());
    // No stream holds more than its own 256 KiB.
    for (const auto& entry : entries) EXPECT_LE(entry.state->lock()->bytes, 256u << 10);

    // A consumer taking chunks lets the waiting readers go on.
    const std::uint64_t before = delivered();
    // Taking chunks gives bytes back to the host count, so the waiting readers can go on and
    // number more chunks.
    for (const auto& entry : entries) (void)entry.take_chunks(STREAM_BUFFER_LIMIT);
    ASSERT_TRUE(eventually([&] { return delivered() > before; }));

    connection.close(0, "done");
    ASSERT_TRUE(eventually([&] {
        // Closing the connection releases its streams: every entry ends, holds no chunks, and the
        // host count falls to 0.
        return connection_count(host) == 0 && count.used() == 0 &&
               std::all_of(entries.begin(), entries.end(), [](const StreamEntry& e) {
                   auto state = e.state->lock();
                   return state->released && state->eof;
               });
    }));
    // The host-wide peak never passed the limit, even under four blasting streams.
    EXPECT_LE(count.peak(), count.limit());
    for (const auto& entry : entries) EXPECT_TRUE(chunks_of(entry).empty());
    // After release, the stream's send half no longer works.
    EXPECT_TRUE(peer.runtime->block_on(send_fails(entries[0])));
    for (auto& sender : senders) sender.abort();
}

TEST(NetHostConnections, ConnectStreamCloseCyclesLeaveNoConnectionAndAtMostTheEndedEntries) {
    // Only the 8 newest ended stream entries are kept.
    constexpr std::size_t ENDED_KEPT = 8;
    NetHostConfig config = loopback_config(0x25);
    config.limits.ended_streams = ENDED_KEPT;
    NetHost host = start_host(std::move(config));
    NetShared& shared = *host.shared();
    Peer peer(0x26);

    // Ids are never reused, so cycle n has stream id n. For example, cycle 3 finds stream 3.
    for (std::uint64_t cycle = 1; cycle <= 500; ++cycle) {
        quic::Connection connection = peer.connect(host);
        rt::AbortHandle sender = peer.runtime->spawn(send_stream(connection, 1000));
        std::optional<StreamEntry> entry;
        ASSERT_TRUE(eventually([&] {
            entry = find_stream(shared, cycle);
            return entry && entry->state->lock()->eof;
        })) << cycle;
        connection.close(0, "");
        // The stream counts as ended once its reader has entered it among the ended ones.
        ASSERT_TRUE(eventually([&] {
            auto ended = shared.ended.lock();
            return !ended->empty() && ended->back() == cycle;
        })) << cycle;
        ASSERT_TRUE(eventually([&] { return connection_count(host) == 0 && shared.buffered->used() == 0; }))
            << cycle;
        sender.abort();
        // The map holds min(cycle, 8) entries: 3 after cycle 3, and 8 after cycle 9 onward, once
        // the oldest is evicted.
        ASSERT_EQ(shared.streams.lock()->size(), std::min<std::size_t>(cycle, ENDED_KEPT)) << cycle;
    }
    // The newest ended entries are the ones kept.
    EXPECT_TRUE(find_stream(shared, 500).has_value());
    // 500 − 8 + 1 = 493 is the oldest entry kept; 492 has been evicted.
    EXPECT_TRUE(find_stream(shared, 500 - ENDED_KEPT + 1).has_value());
    EXPECT_FALSE(find_stream(shared, 500 - ENDED_KEPT).has_value());
    EXPECT_EQ(shared.ended.lock()->size(), ENDED_KEPT);
    // 500 connects plus 500 disconnects give 1000 events, well under the log capacity of 4096.
    EXPECT_EQ(events_of(host).size(), 1000u);
}

// ---- the reader's window ----------------------------------------------------------------------------

TEST(StreamReader, AFullWindowParksTheReaderUntilTheClientTakesAChunkAndWakesIt) {
    auto runtime = client_runtime();
    // A bare shared state with default limits and no host around it: only the reader registered
    // below runs.
    auto shared = std::make_shared<NetShared>();
    // A pipe that holds one 10-byte chunk at a time, so that every write is one read.
    auto [near, far] = rt::duplex(10);
    auto [near_read, near_write] = std::move(near).split();
    const std::uint64_t id =
        runtime->block_on(register_pipe(shared, std::move(near_read), std::move(near_write)));
    // The first stream registered in a fresh shared state takes id 1.
    EXPECT_EQ(id, 1u);
    StreamEntry entry = *find_stream(*shared, id);
    EXPECT_TRUE(entry.locally_opened);
    auto sink = std::make_shared<FrameSink>();
    // A window of 2 lets the reader hold two unconsumed chunks before it parks.
    entry.attach(ClientWriter(sink));
    entry.set_window(2);

    auto write_chunk = [&](std::uint8_t fill) {
        const Bytes chunk(10, fill);
        auto written = runtime->block_on(far.write_all(chunk));
        ASSERT_TRUE(written.has_value());
    };
    auto next_seq = [&] { return entry.state->lock()->next_seq; };

    write_chunk('a');
    ASSERT_TRUE(eventually([&] { return next_seq() == 1; }));
    write_chunk('b');
    ASSERT_TRUE(eventually([&] { return next_seq() == 2; }));
    write_chunk('c');  // accepted by the pipe, not read: the window is full
    std::this_thread::sleep_for(50ms);
    // The 50 ms sleep gives a reader that was not parked time to number 'c'.
    EXPECT_EQ(next_seq(), 2u);

    // A wake-up while the window is still full changes nothing.
    entry.wake->notify_one();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(next_seq(), 2u);

    // Taking one chunk frees a window slot and wakes the reader, which reads 'c' as seq 2.
    auto taken = entry.take_chunks(1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (StreamChunk{0, Bytes(10, 'a')}));
    ASSERT_TRUE(eventually([&] { return next_seq() == 3; }));
    EXPECT_EQ(chunks_of(entry), (std::deque<StreamChunk>{{1, Bytes(10, 'b')}, {2, Bytes(10, 'c')}}));

    far.shutdown();
    std::this_thread::sleep_for(20ms);
    // The peer's end is shut down, but with 'b' and 'c' filling the window, the reader has not yet
    // read the end.
    EXPECT_FALSE(entry.state->lock()->eof);  // the reader is parked again
    // Taking both chunks frees the window. The reader resumes, finds the end, and next_seq stays
    // 3.
    EXPECT_EQ(entry.take_chunks(5).size(), 2u);
    ASSERT_TRUE(eventually([&] { return entry.state->lock()->eof; }));
    EXPECT_EQ(next_seq(), 3u);

    auto frames = sink->frames();
    // Three data frames, then one eof frame.
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]["kind"], "net-stream-data");
        EXPECT_EQ(frames[i]["payload"]["seq"], i);
        EXPECT_EQ(frames[i]["payload"]["data_b64"],
                  crypto::base64_encode(Bytes(10, static_cast<std::uint8_t>('a' + i))));
    }
    EXPECT_EQ(frames[3]["kind"], "net-stream-eof");
    EXPECT_EQ(frames[3]["payload"]["next_seq"], 3);
}

TEST(StreamReader, ChunksOfOneByteAreBoundedByTheMemoryTheyHold) {
    // Each kept chunk holds its record in the queue and an allocation besides its byte: a peer sending
    // one byte per packet must not keep 4096 of them while its bound counts 4 KiB.
    constexpr std::uint64_t BYTE_LIMIT = 4096;
    constexpr std::size_t LEAST_ALLOCATION = 32;
    auto runtime = client_runtime();
    auto shared = std::make_shared<NetShared>(NetLimits{.stream_bytes = BYTE_LIMIT});
    // A pipe that holds one byte at a time, so that every byte is one read.
    auto [near, far] = rt::duplex(1);
    auto [near_read, near_write] = std::move(near).split();
    const std::uint64_t id =
        runtime->block_on(register_pipe(shared, std::move(near_read), std::move(near_write)));
    StreamEntry entry = *find_stream(*shared, id);

    ASSERT_TRUE(runtime->block_on(far.write_all(Bytes(1000, 'x'))).has_value());
    ASSERT_TRUE(eventually([&] { return entry.state->lock()->next_seq == 1000; }));
    const std::size_t kept = chunks_of(entry).size();
    EXPECT_GT(kept, 0u);
    // If sizeof(StreamChunk) were 40, each kept chunk would cost at least 1 + 40 + 32 = 73 bytes,
    // so at most 56 chunks could be kept within 4096.
    EXPECT_LE(kept * (1 + sizeof(StreamChunk) + LEAST_ALLOCATION), BYTE_LIMIT);
    EXPECT_LE(shared->buffered->used(), BYTE_LIMIT);
    // This is the shared state's only stream, so the host count equals its bytes.
    EXPECT_EQ(shared->buffered->used(), entry.state->lock()->bytes);

    far.shutdown();
    ASSERT_TRUE(eventually([&] { return entry.state->lock()->eof; }));
    (void)entry.take_chunks(STREAM_BUFFER_LIMIT);
    // Taking every chunk returns the count to 0.
    EXPECT_EQ(shared->buffered->used(), 0u);
}

// ---- pairing connections ------------------------------------------------------------------------

constexpr store::Seed PAIRING_SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

// Changes the first digit of the current code, wrapping 9 to 0, so the code is wrong in exactly
// one digit. For example, "123456" becomes "223456".
std::string wrong_code_now() {
    std::string code = net::pairing::totp_code(PAIRING_SEED, net::pairing::system_unix_secs());
    code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    return code;
}

// Waits for whichever connection closes first. Both branches of the variant hold a CloseReason, so
// the visit returns either one.
rt::Task<quic::CloseReason> first_closed(quic::Connection a, quic::Connection b) {
    using namespace asio::experimental::awaitable_operators;
    auto closed = co_await (a.closed() || b.closed());
    co_return std::visit([](const quic::CloseReason& r) { return r; }, closed);
}

TEST(NetHostPairing, APairingConnectionGoesToTheResponderAndIsNeverRegistered) {
    TempHome home;
    auto subnets = store::SubnetStore::load();
    ASSERT_TRUE(subnets.add("nethost", PAIRING_SEED, 1).has_value());
    ASSERT_TRUE(subnets.save().has_value());

    // A subnet source does not turn a pairing connection into a net connection.
    NetHostConfig config = loopback_config(0x41);
    // An empty source: a host that runs seed proofs still has to give pairing connections to the
    // responder.
    config.subnet_source = std::make_shared<const SubnetSource>([] { return std::vector<ProofSubnet>{}; });
    NetHost host = start_host(std::move(config));
    Peer joiner(0x42, std::string(PAIR_ALPN));

    // The real pause before the retry: it outlasts the host's one-second back-off after the first
    // failure, so the retry is heard and fails its key exchange as well.
    const JoinResult result = joiner.runtime->block_on(
        join_subnet(joiner.endpoint, "nethost", wrong_code_now(), host.endpoint_addr()));
    // Only the pairing result is seen: no net connection or event is recorded for the joiner.
    EXPECT_EQ(debug_string(result), "Err(WrongCode)");
    EXPECT_TRUE(events_of(host).empty());
    EXPECT_EQ(connection_count(host), 0u);
}

// A joiner turned away because the host's one ceremony is taken hears that the responder is busy.
TEST(NetHostPairing, AJoinerTurnedAwayBusyIsRateLimitedWithoutSeconds) {
    TempHome home;
    NetHost host = start_host(loopback_config(0x45));
    Peer joiner(0x46, std::string(PAIR_ALPN));
    // Holds the slot while its ceremony waits for a Hello that never comes.
    quic::Connection waiting = joiner.connect(host, std::string(PAIR_ALPN));

    const JoinResult result = joiner.runtime->block_on(
        join_subnet(joiner.endpoint, "nethost", wrong_code_now(), host.endpoint_addr()));
    // Busy is reported as rate limited, with no number of seconds to wait.
    EXPECT_EQ(debug_string(result), "Err(RateLimited(None))");
}

TEST(NetHostPairing, DroppingTheHostDuringACeremonyReturnsPromptly) {
    TempHome home;
    std::optional<NetHost> host = start_host(loopback_config(0x43));
    Peer joiner(0x44, std::string(PAIR_ALPN));

    // One connection holds the pairing slot while its ceremony waits for a Hello that never comes; the
    // other is therefore turned away as busy. Which one reaches the host first is the scheduler's choice.
    quic::Connection first = joiner.connect(*host, std::string(PAIR_ALPN));
    quic::Connection second = joiner.connect(*host, std::string(PAIR_ALPN));
    const quic::CloseReason reason = joiner.runtime->block_on(first_closed(first, second));
    EXPECT_EQ(reason.kind, quic::CloseReason::Kind::PeerApplication);
    // The busy code and reason reach whichever connection was turned away.
    EXPECT_EQ(reason.code, PAIRING_BUSY_CODE);
    EXPECT_EQ(reason.reason, PAIRING_BUSY_REASON);

    const auto before = std::chrono::steady_clock::now();
    host.reset();
    // The ceremony's own limit is 60 s: a drop that waited for it would take that long.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

// ---- a client that stops reading ---------------------------------------------------------------------

TEST(NetHostClients, AClientThatNeverReadsIsCutOffWhilePairingSucceedsAndTheHostDropsPromptly) {
    TempHome home;
    auto subnets = store::SubnetStore::load();
    ASSERT_TRUE(subnets.add("nethost", PAIRING_SEED, 1).has_value());
    ASSERT_TRUE(subnets.save().has_value());

    int fds[2];
    // A connected pair of local sockets. The test never reads `client_end` until later, so the
    // socket buffer fills and the writer's queue grows.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    os::UniqueFd client_end(fds[0]);
    os::UniqueFd host_end(fds[1]);
    // A queue bound of 1 MiB, which the 64 MiB stream's frames will pass.
    ClientWriter writer(std::make_shared<FdSink>(host_end.get()), 1 << 20);

    std::optional<NetHost> host = start_host(loopback_config(0x45));
    // The event log and the stream below share this one writer, so a cut-off detaches it from
    // both.
    host->shared()->events.lock()->subscriber = writer;
    Peer peer(0x46);
    quic::Connection connection = peer.connect(*host);
    rt::AbortHandle sender = peer.runtime->spawn(send_stream(connection, 64 << 20));
    std::optional<StreamEntry> entry;
    ASSERT_TRUE(eventually([&] { return (entry = find_stream(*host->shared(), 1)).has_value(); }));
    entry->attach(writer);

    Peer joiner(0x47, std::string(PAIR_ALPN));
    JoinOptions options;
    // The joiner's pauses are replaced by a no-op, so its retries do not wait.
    options.sleep = [](rt::Duration) -> rt::Task<void> { co_return; };
    // The current code for the stored seed, so the pairing must succeed while the client writer is
    // stuck.
    const std::string code = net::pairing::totp_code(PAIRING_SEED, net::pairing::system_unix_secs());
    const JoinResult joined = joiner.runtime->block_on(
        join_subnet(joiner.endpoint, "nethost", code, host->endpoint_addr(), options));
    EXPECT_TRUE(joined.has_value()) << debug_string(joined);

    ASSERT_TRUE(eventually([&] { return writer.cut_off(); }));
    // Once the writer is cut off, the stream detaches it too.
    ASSERT_TRUE(eventually([&] { return !entry->state->lock()->subscriber.has_value(); }));
    EXPECT_FALSE(chunks_of(*entry).empty());  // the chunks stay in the buffer
    EXPECT_EQ(events_of(*host).front().kind, PRESENCE_CONNECTED);
    // The client finds the end of its stream after what had reached it.
    Bytes buffer(1 << 16);
    // Reads until read gives 0 at the end of the stream, or −1; either one ends the loop.
    while (::read(client_end.get(), buffer.data(), buffer.size()) > 0) {
    }

    sender.abort();
    const auto before = std::chrono::steady_clock::now();
    // Dropping the host while the sender has been aborted and the writer cut off must still return
    // within the bound.
    host.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

}  // namespace
}  // namespace qel::daemon
