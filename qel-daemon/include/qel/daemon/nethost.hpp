// The daemon's network host: its own two-thread runtime, one QUIC endpoint for net and pairing
// connections, and the tables its tasks share (connections, streams, presence events, stream buffers),
// which report to a local client through framed envelopes once a client writer is attached.
//
// Everything after `NetHost::start` runs in detached tasks on the host runtime; dropping the host
// cancels them all. Locks are plain mutexes held for one table or buffer operation, never across a
// suspension point. A client writer's lock is taken only inside the event-log or a stream-state lock;
// `connections` and `events` are never held together; `streams` and the hooks slot never with any other.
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
inline constexpr std::uint64_t STREAM_BUFFER_LIMIT = 4096;  // chunks kept per stream without a window
inline constexpr std::size_t STREAM_CHUNK_MAX = 65536;      // bytes per read of a relayed stream

using rt::Locked;

// ---- the local client's byte stream ---------------------------------------------------------------

// A shared handle to a lock around the local client's byte stream. Copies share the stream and its
// lock, so one writer may be attached to the event log and to any number of streams at once.
class ClientWriter {
  public:
    explicit ClientWriter(std::shared_ptr<ByteSink> sink);

    // Writes one whole frame under the lock, synchronously; the result is the frame writer's.
    std::expected<void, os::IoError> write_frame(const Envelope& envelope) const;

  private:
    std::shared_ptr<Locked<std::shared_ptr<ByteSink>>> sink_;
};

// ---- shared state -------------------------------------------------------------------------------

// The most recent presence events of the host, oldest first.
struct EventLog {
    std::deque<NetPresenceEvent> events;
    std::uint64_t next_seq = 0;
    std::uint64_t capacity;
    std::optional<ClientWriter> subscriber;

    explicit EventLog(std::uint64_t capacity) : capacity(capacity) {}

    // Records one event, drops the oldest beyond `capacity` and writes its frame to the subscriber, if
    // any (a failed write is ignored). Called with the log's lock held.
    void push_presence(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
};

struct StreamChunk {
    std::uint64_t seq = 0;
    os::Bytes bytes;

    bool operator==(const StreamChunk&) const = default;
};

// What one relayed stream delivered and the local client has not consumed yet.
struct StreamState {
    std::deque<StreamChunk> chunks;  // oldest first
    std::uint64_t stream_id;
    std::uint64_t next_seq = 0;
    std::uint64_t limit;  // chunks kept while no window is set
    std::optional<ClientWriter> subscriber;
    std::uint64_t window = 0;  // flow-control window in chunks; 0: none
    bool eof = false;

    StreamState(std::uint64_t stream_id, std::uint64_t limit) : stream_id(stream_id), limit(limit) {}

    // Both are called with the state's lock held and write their frame to the subscriber, if any.
    // Without a window the oldest chunks beyond `limit` are dropped; with one nothing is.
    void push_data(os::ByteView bytes);
    void push_eof();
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
    Locked<EventLog> events{EVENT_LOG_CAPACITY};
    std::atomic<std::uint64_t> next_conn_id{1};
    Locked<std::map<std::uint64_t, ConnEntry>> connections;
    std::atomic<std::uint64_t> next_stream_id{1};
    Locked<std::map<std::uint64_t, StreamEntry>> streams;
    std::uint64_t stream_buffer_limit = STREAM_BUFFER_LIMIT;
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
