#include "qel/daemon/nethost.hpp"

#include <algorithm>
#include <utility>

#include "nethost_tasks.hpp"
#include "qel/net/pairing/ntp.hpp"

namespace qel::daemon {

// ---- client writer ------------------------------------------------------------------------------

ClientWriter::ClientWriter(std::shared_ptr<ByteSink> sink)
    : sink_(std::make_shared<Locked<std::shared_ptr<ByteSink>>>(std::move(sink))) {}

std::expected<void, os::IoError> ClientWriter::write_frame(const Envelope& envelope) const {
    auto sink = sink_->lock();
    return write_envelope_frame(**sink, envelope);
}

// ---- event log and stream state -----------------------------------------------------------------

void EventLog::push_presence(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
    NetPresenceEvent event{next_seq++, std::string(kind), conn_id, std::string(remote_id_hex)};
    events.push_back(event);
    while (events.size() > capacity) events.pop_front();
    // The client learns of a failed write by the gap it leaves; the log keeps the event all the same.
    if (subscriber) (void)subscriber->write_frame(event.envelope());
}

void StreamState::push_data(os::ByteView bytes) {
    const std::uint64_t seq = next_seq++;
    chunks.push_back(StreamChunk{seq, os::Bytes(bytes.begin(), bytes.end())});
    // With a window the reader's wait bounds the queue; without one the oldest chunks give way.
    if (window == 0) {
        while (chunks.size() > limit) chunks.pop_front();
    }
    if (subscriber) (void)subscriber->write_frame(NetStreamData::envelope(stream_id, seq, bytes));
}

void StreamState::push_eof() {
    eof = true;
    if (subscriber) (void)subscriber->write_frame(NetStreamEof::envelope(stream_id, next_seq));
}

void StreamEntry::attach(std::optional<ClientWriter> writer) const {
    state->lock()->subscriber = std::move(writer);
}

void StreamEntry::set_window(std::uint64_t new_window) const {
    state->lock()->window = new_window;
    wake->notify_one();
}

std::vector<StreamChunk> StreamEntry::take_chunks(std::size_t max) const {
    std::vector<StreamChunk> taken;
    {
        auto s = state->lock();
        const std::size_t n = std::min(max, s->chunks.size());
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(std::move(s->chunks.front()));
            s->chunks.pop_front();
        }
    }
    wake->notify_one();
    return taken;
}

std::optional<StreamEntry> find_stream(NetShared& shared, std::uint64_t stream_id) {
    auto streams = shared.streams.lock();
    auto it = streams->find(stream_id);
    if (it == streams->end()) return std::nullopt;
    return it->second;
}

// ---- registration -------------------------------------------------------------------------------

std::pair<std::uint64_t, std::string> register_connection(const std::shared_ptr<NetShared>& shared,
                                                          quic::Connection connection, SubnetNames admitted) {
    auto key = proto::PublicKey::from_bytes(connection.remote_id().bytes);
    if (!key) os::fatal("a connection's remote identifier is always a valid Ed25519 public key");
    std::string remote_id_hex = key->to_hex();

    const std::uint64_t conn_id = shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    shared->connections.lock()->emplace(conn_id, ConnEntry{connection, remote_id_hex, std::move(admitted)});
    shared->events.lock()->push_presence(PRESENCE_CONNECTED, conn_id, remote_id_hex);

    rt::spawn(watch_connection_close(connection, remote_id_hex, shared, conn_id));
    rt::spawn(accept_streams(std::move(connection), remote_id_hex, shared, conn_id));
    return {conn_id, std::move(remote_id_hex)};
}

std::uint64_t register_stream(const std::shared_ptr<NetShared>& shared, std::uint64_t conn_id,
                              std::string_view remote_id_hex, StreamSend send, StreamRecv recv,
                              bool locally_opened) {
    const std::uint64_t stream_id = shared->next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto state = std::make_shared<Locked<StreamState>>(stream_id, shared->stream_buffer_limit);
    auto wake = std::make_shared<rt::Notify>();
    shared->streams.lock()->emplace(
        stream_id, StreamEntry{conn_id, std::string(remote_id_hex),
                               std::make_shared<rt::AsyncMutex<StreamSend>>(std::move(send)), state, wake,
                               locally_opened});
    rt::spawn(read_stream(std::move(recv), std::move(state), std::move(wake)));
    return stream_id;
}

// ---- the host -----------------------------------------------------------------------------------

NetHost::NetHost(std::unique_ptr<rt::Runtime> runtime, net::NetEndpoint endpoint,
                 std::shared_ptr<NetShared> shared, std::shared_ptr<HooksSlot> hooks,
                 proto::PublicKey public_key, std::shared_ptr<const SubnetSource> subnet_source)
    : io_context_(runtime->keep_alive()),
      runtime_(std::move(runtime)),
      endpoint_(std::move(endpoint)),
      shared_(std::move(shared)),
      hooks_(std::move(hooks)),
      public_key_(public_key),
      subnet_source_(std::move(subnet_source)) {}

std::expected<NetHost, os::IoError> NetHost::start(NetHostConfig config) {
    // Loopback peers share this machine's clock; anywhere else the ceremony clock may correct it.
    net::pairing::set_ntp_enabled(config.bind.kind != net::BindMode::Kind::Loopback);

    auto runtime = rt::Runtime::create(HOST_WORKERS, std::string(HOST_THREAD_NAME));
    if (!runtime) return std::unexpected(std::move(runtime.error()));

    const proto::PublicKey public_key = config.host_identity.public_key();
    auto bound = (*runtime)->block_on(
        net::bind_endpoint(config.host_identity, config.relay, config.no_publish,
                           {std::string(NET_ALPN), std::string(PAIR_ALPN)}, config.bind));
    // Returning drops the runtime, which shuts it down before the caller sees the error.
    if (!bound) return std::unexpected(os::IoError::other(net::to_string(bound.error())));

    net::NetEndpoint endpoint = std::move(*bound);
    auto shared = std::make_shared<NetShared>();
    auto hooks = std::make_shared<HooksSlot>();
    std::make_shared<const HostContext>(net::clone_endpoint(endpoint), shared, make_pairing_slot(), hooks,
                                        config.subnet_source, public_key, config.seed_proof_limit)
        ->start(**runtime);
    spawn_meet_scheduler((*runtime)->handle(), net::clone_endpoint(endpoint), config.relay, config.no_publish,
                         config.bind);

    return NetHost(std::move(*runtime), std::move(endpoint), std::move(shared), std::move(hooks), public_key,
                   std::move(config.subnet_source));
}

NetHost::~NetHost() {
    // The runtime goes first, so that no task still uses what follows when it is released.
    runtime_.reset();
    endpoint_.reset();
    shared_.reset();
    subnet_source_.reset();
    hooks_.reset();
    io_context_.reset();
}

net::PeerAddress NetHost::endpoint_addr() const { return net::endpoint_addr(endpoint_); }

void NetHost::set_seed_proof_hooks(std::optional<SeedProofHooks> hooks) {
    *hooks_->lock() = std::move(hooks);
}

}  // namespace qel::daemon
