// The daemon's network host: its own two-thread runtime, one QUIC endpoint for net and pairing
// connections, and the tables its tasks share (connections, streams, presence events, stream buffers),
// which report to a local client through framed envelopes once a client writer is attached.
//
// Everything after `NetHost::start` runs in detached tasks on the host runtime; dropping the host
// cancels them all. Locks are plain mutexes held for one table or buffer operation, never across a
// suspension point. A client writer's lock is taken alone or inside the event-log or a stream-state
// lock, the buffer count's alone or inside a stream-state lock, never the other way round;
// `connections` and `events` are never held together; `ended` is taken only inside `streams`, which
// like the hooks slot is never held with any other.
//
// No peer and no client can make the host hold unbounded memory or stall its workers: stream buffers
// are bounded in chunks and bytes, all of them together by a host-wide byte count whose readers wait
// for room, ended stream entries are kept up to a number, and frames to a client go through a bounded
// queue that is written without blocking.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/daemon/codec.hpp"
#include "qel/daemon/frame.hpp"
#include "qel/daemon/msg.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/seedproofx.hpp"
#include "qel/json/json.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"
#include "qel/proto/identity.hpp"
#include "qel/quic/quic.hpp"
#include "qel/rt/rt.hpp"

namespace qel::daemon {

// The protocol identifier of net connections; the host endpoint also accepts PAIR_ALPN.
inline constexpr std::string_view NET_ALPN = "qel-core/net/0";
inline constexpr std::size_t HOST_WORKERS = 2;
inline constexpr std::string_view HOST_THREAD_NAME = "qel-broker-net";
inline constexpr std::uint64_t EVENT_LOG_CAPACITY = 4096;
inline constexpr std::uint64_t STREAM_BUFFER_LIMIT = 4096;    // chunks kept per stream without a window
inline constexpr std::uint64_t STREAM_BYTE_LIMIT = 4 << 20;   // bytes kept per stream without a window
inline constexpr std::uint64_t HOST_BUFFER_LIMIT = 64 << 20;  // bytes buffered by all streams together
inline constexpr std::size_t ENDED_STREAM_LIMIT = 256;        // ended stream entries kept
inline constexpr std::size_t CLIENT_QUEUE_LIMIT = 8 << 20;    // bytes queued for one local client
inline constexpr std::size_t STREAM_CHUNK_MAX = 65536;        // bytes per read of a relayed stream
// What a kept chunk holds beside its bytes: its record in the queue and its allocation's least size.
inline constexpr std::uint64_t CHUNK_OVERHEAD = sizeof(os::Bytes) + sizeof(std::uint64_t) + 32;

// The host's bounds; tests choose smaller ones.
struct NetLimits {
    std::uint64_t stream_chunks = STREAM_BUFFER_LIMIT;
    std::uint64_t stream_bytes = STREAM_BYTE_LIMIT;
    std::uint64_t host_bytes = HOST_BUFFER_LIMIT;
    std::size_t ended_streams = ENDED_STREAM_LIMIT;
    // Counted for each kept chunk on top of its bytes, in the stream's and the host's byte bounds.
    std::uint64_t chunk_overhead = CHUNK_OVERHEAD;
};

using rt::Locked;

// ---- the local client's byte stream ---------------------------------------------------------------

// A shared handle to the local client's byte stream and the queue of frames on their way to it. Copies
// share both, so one writer may be attached to the event log and to any number of streams at once.
//
// A frame is queued whole and written as far as the client takes it without waiting; the rest is
// written by a task on the runtime of the worker that queued it, as the client reads. A client whose
// queue would pass its bound, or whose stream fails, is cut off: its queue is dropped, its stream
// closed, and every later frame refused.
class ClientWriter {
  public:
    explicit ClientWriter(std::shared_ptr<ByteSink> sink, std::size_t queue_limit = CLIENT_QUEUE_LIMIT);

    // Queues one frame and never waits. Errors: the frame's own (nothing queued, as from
    // `write_envelope_frame`), the stream's, or "client cut off".
    std::expected<void, os::IoError> write_frame(const Envelope& envelope) const;

    bool cut_off() const;
    // Bytes queued and not yet taken by the client.
    std::size_t queued_bytes() const;

  private:
    struct Shared;
    // Writes the rest of the queue as the client takes it.
    static rt::Task<void> drain(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};

// ---- the host-wide buffer count ----------------------------------------------------------------------

// The bytes buffered by all streams of a host, never above `limit`. A reader whose chunk does not fit
// leaves its wake-up here; every release signals those left since the last one.
class BufferCount {
  public:
    explicit BufferCount(std::uint64_t limit) : limit_(limit) {}

    // Adds `n` if the total stays within the limit; otherwise changes nothing and keeps `wake`.
    bool try_take(std::uint64_t n, const std::shared_ptr<rt::Notify>& wake);
    void release(std::uint64_t n);

    std::uint64_t limit() const { return limit_; }
    std::uint64_t used() const;
    // The highest total since the count was made.
    std::uint64_t peak() const;
    // Readers that found no room since the last release.
    std::size_t waiting() const;

  private:
    struct State {
        std::uint64_t used = 0;
        std::uint64_t peak = 0;
        std::vector<std::weak_ptr<rt::Notify>> waiting;
    };
    const std::uint64_t limit_;
    mutable Locked<State> state_;
};

// ---- shared state -------------------------------------------------------------------------------

// The most recent presence events of the host, oldest first.
struct EventLog {
    std::deque<NetPresenceEvent> events;
    std::uint64_t next_seq = 0;
    std::uint64_t capacity;
    std::optional<ClientWriter> subscriber;

    explicit EventLog(std::uint64_t capacity) : capacity(capacity) {}

    // Records one event, drops the oldest beyond `capacity` and queues its frame for the subscriber, if
    // any (see `notify_subscriber`). Called with the log's lock held.
    void push_presence(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
};

struct StreamChunk {
    std::uint64_t seq = 0;
    os::Bytes bytes;

    bool operator==(const StreamChunk&) const = default;
};

// What one relayed stream delivered and the local client has not consumed yet. Its operations are
// called with the state's lock held.
struct StreamState {
    std::deque<StreamChunk> chunks;  // oldest first
    std::uint64_t stream_id;
    std::uint64_t next_seq = 0;
    std::uint64_t limit;       // chunks kept while no window is set
    std::uint64_t byte_limit;  // bytes kept while no window is set
    std::uint64_t bytes = 0;   // held by `chunks`: their bytes and `chunk_overhead` for each
    std::optional<ClientWriter> subscriber;
    std::uint64_t window = 0;  // flow-control window in chunks; 0: none
    bool eof = false;
    // Its connection or its entry has gone: the buffer is empty and stays so.
    bool released = false;
    // The host's count, which `bytes` is part of; none outside a host.
    std::shared_ptr<BufferCount> count;
    std::uint64_t chunk_overhead;

    StreamState(std::uint64_t stream_id, std::uint64_t limit, std::uint64_t byte_limit = STREAM_BYTE_LIMIT,
                std::shared_ptr<BufferCount> count = nullptr, std::uint64_t chunk_overhead = 0);
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;
    ~StreamState();  // gives its bytes back to the count

    // Numbers the chunk, keeps it and queues its frame for the subscriber. Without a window the oldest
    // chunks give way while more than `limit` chunks or `byte_limit` bytes are kept; with one nothing
    // is dropped. False, with nothing changed, when the host's count cannot take what the buffer grows
    // by: `wake` is then signalled once bytes are released.
    bool push_data(os::ByteView bytes, const std::shared_ptr<rt::Notify>& wake = nullptr);
    void push_eof();
    // Removes up to `max` of the oldest chunks.
    std::vector<StreamChunk> take(std::size_t max);
    // Drops every chunk and keeps none from now on; later chunks are still numbered and framed.
    void release();

  private:
    void set_bytes(std::uint64_t new_bytes);
    std::uint64_t held_by(std::size_t size) const { return size + chunk_overhead; }
};

// A stream's halves: a QUIC stream's (`Quic`) or an in-process pipe's (`Split`).
using StreamSend = std::variant<quic::SendStream, rt::WriteHalf>;
using StreamRecv = std::variant<quic::RecvStream, rt::ReadHalf>;

struct ConnEntry {
    quic::Connection connection;
    std::string remote_id_hex;  // 64 lowercase hex digits
    SubnetNames admitted;       // empty when no seed proof ran
};

// One registered stream. Copies share the stream's handles.
struct StreamEntry {
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::shared_ptr<rt::AsyncMutex<StreamSend>> send;
    std::shared_ptr<Locked<StreamState>> state;
    // Signalled whenever the reader may have room again.
    std::shared_ptr<rt::Notify> wake;
    bool locally_opened = false;

    // The local-client side. Each takes the state's lock once; the last two wake the reader.
    void attach(std::optional<ClientWriter> writer) const;
    void set_window(std::uint64_t window) const;
    // Removes and returns up to `max` of the oldest buffered chunks.
    std::vector<StreamChunk> take_chunks(std::size_t max) const;
};

struct NetShared {
    explicit NetShared(NetLimits limits = {});

    Locked<EventLog> events{EVENT_LOG_CAPACITY};
    std::atomic<std::uint64_t> next_conn_id{1};
    Locked<std::map<std::uint64_t, ConnEntry>> connections;
    std::atomic<std::uint64_t> next_stream_id{1};
    Locked<std::map<std::uint64_t, StreamEntry>> streams;
    // Ids of the entries in `streams` whose stream has ended, oldest first; at most
    // `ended_stream_limit`, as the oldest ended entries are dropped.
    Locked<std::deque<std::uint64_t>> ended;
    const std::uint64_t stream_buffer_limit;
    const std::uint64_t stream_byte_limit;
    const std::size_t ended_stream_limit;
    const std::uint64_t chunk_overhead;
    const std::shared_ptr<BufferCount> buffered;
};

// A copy of the entry of `stream_id`, taken under the `streams` lock; none for an unknown id.
std::optional<StreamEntry> find_stream(NetShared& shared, std::uint64_t stream_id);

// The seed-proof callbacks that the host hands to every net connection; empty at start.
using HooksSlot = Locked<std::optional<SeedProofHooks>>;

// Enters a net connection in the table, records "connected" and spawns its close watcher and its stream
// acceptor. Runs on a worker of the host runtime. Returns the connection's id and the peer's key in hex.
std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<NetShared>& shared,
                                                          quic::Connection connection, SubnetNames admitted);

// Enters a stream in the table and spawns its reader. Runs on a worker of the host runtime.
std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string_view remote_id_hex, StreamSend send, StreamRecv recv,
                              bool locally_opened);

// ---- the host -----------------------------------------------------------------------------------

struct NetHostConfig {
    net::RelayChoice relay;
    proto::Identity host_identity;
    // Where the seed proof takes the host's subnets from; none: net connections are registered at once.
    std::shared_ptr<const SubnetSource> subnet_source;
    net::BindMode bind;
    bool no_publish = true;  // leaves the endpoint's local-network discovery off
    // How long a net connection may take to prove its subnets before it is dropped.
    rt::Duration seed_proof_limit = SEED_PROOF_LIMIT;
    NetLimits limits{};
};

class NetHost {
  public:
    // Switches the ceremony clock's SNTP correction (off for Loopback), builds the runtime, binds the
    // endpoint with the caller blocked, and starts the accept loop and the meet-up scheduler. Must not be
    // called on a runtime's worker thread. A failed bind gives an Other error with the endpoint error's
    // text.
    static std::expected<NetHost, os::IoError> start(NetHostConfig config);

    NetHost(NetHost&&) noexcept = default;
    NetHost& operator=(NetHost&&) = delete;
    // Shuts the runtime down first (every host task is cancelled at its next suspension point and the
    // workers are joined), then releases the endpoint without closing it and the shared state. Must not
    // run on a runtime's worker thread.
    ~NetHost();

    // The host endpoint's current address.
    net::PeerAddress endpoint_addr() const;
    const proto::PublicKey& public_key() const { return public_key_; }
    // The embedding daemon's seed-proof callbacks, for the net connections that arrive from now on;
    // none: the exchange runs without them.
    void set_seed_proof_hooks(std::optional<SeedProofHooks> hooks);
    // The tables the host's tasks fill, for the local-client side.
    const std::shared_ptr<NetShared>& shared() const { return shared_; }

  private:
    NetHost(std::unique_ptr<rt::Runtime> runtime, net::NetEndpoint endpoint,
            std::shared_ptr<NetShared> shared, std::shared_ptr<HooksSlot> hooks, proto::PublicKey public_key,
            std::shared_ptr<const SubnetSource> subnet_source);

    // The runtime's I/O context, which the endpoint's sockets still use while they are torn down after
    // the workers have gone; released last.
    std::shared_ptr<void> io_context_;
    std::unique_ptr<rt::Runtime> runtime_;
    net::NetEndpoint endpoint_;
    std::shared_ptr<NetShared> shared_;
    std::shared_ptr<HooksSlot> hooks_;
    proto::PublicKey public_key_;
    std::shared_ptr<const SubnetSource> subnet_source_;
};

}  // namespace qel::daemon
