#include "nethost_tasks.hpp"

#include <utility>

namespace qel::daemon {
namespace {

// The next chunk of the stream into `buffer`; false at its end or after a read error.
rt::Task<bool> read_chunk_into(StreamRecv& recv, os::Bytes& buffer) {
    if (auto* quic_half = std::get_if<quic::RecvStream>(&recv)) {
        auto chunk = co_await quic_half->read_chunk(STREAM_CHUNK_MAX);
        if (!chunk || !*chunk) co_return false;
        buffer = std::move(**chunk);
        co_return true;
    }
    buffer.resize(STREAM_CHUNK_MAX);
    auto n = co_await std::get<rt::ReadHalf>(recv).read(buffer);
    if (!n || *n == 0) co_return false;
    buffer.resize(*n);
    co_return true;
}

}  // namespace

// ---- the host's context -------------------------------------------------------------------------

HostContext::HostContext(net::NetEndpoint endpoint, std::shared_ptr<NetShared> shared,
                         std::shared_ptr<PairingSlot> pairing, std::shared_ptr<HooksSlot> hooks,
                         std::shared_ptr<const SubnetSource> subnet_source, proto::PublicKey public_key,
                         rt::Duration seed_proof_limit)
    : endpoint(std::move(endpoint)),
      shared(std::move(shared)),
      pairing(std::move(pairing)),
      hooks(std::move(hooks)),
      subnet_source(std::move(subnet_source)),
      public_key(public_key),
      seed_proof_limit(seed_proof_limit) {}

void HostContext::start(const rt::Runtime& runtime) const {
    runtime.spawn(holding(shared_from_this(), accept_loop()));
}

rt::Task<void> HostContext::holding([[maybe_unused]] std::shared_ptr<const HostContext> self,
                                    rt::Task<void> task) {
    co_await std::move(task);
}

IncomingSnapshot HostContext::snapshot() const {
    IncomingSnapshot snapshot{*hooks->lock(), json::Value(nullptr)};
    if (auto address = net::peer_address_to_json(net::endpoint_addr(endpoint))) {
        snapshot.own_addr = std::move(*address);
    }
    return snapshot;
}

rt::Task<void> HostContext::accept_loop() const {
    while (auto incoming = co_await net::accept(endpoint)) {
        rt::spawn(holding(shared_from_this(), handle_incoming(std::move(*incoming), snapshot())));
    }
}

rt::Task<void> HostContext::handle_incoming(quic::Incoming incoming, IncomingSnapshot snapshot) const {
    auto connection = co_await net::accept_connection(std::move(incoming));
    if (!connection) co_return;

    if (connection->alpn() == PAIR_ALPN) {
        // Pairing connections are never registered.
        co_await serve_pairing_connection(std::move(*connection), public_key, pairing);
        co_return;
    }

    quic::Connection admitting = *connection;
    auto admitted = co_await admit(std::move(admitting), std::move(snapshot));
    if (!admitted) co_return;
    register_connection(shared, std::move(*connection), std::move(*admitted));
}

// ---- admission ------------------------------------------------------------------------------------

rt::Task<std::optional<SubnetNames>> HostContext::admit(quic::Connection connection,
                                                        IncomingSnapshot snapshot) const {
    if (!subnet_source) co_return SubnetNames{};
    // With a subnet source only the seed proof's outcome admits: a peer that proves nothing, or keeps
    // silent past the limit, is dropped unregistered.
    const std::vector<ProofSubnet> subnets = (*subnet_source)();
    co_return co_await accept_seed_proof(connection, public_key, subnets, snapshot.hooks, snapshot.own_addr,
                                         seed_proof_limit);
}

// ---- connection and stream tasks ------------------------------------------------------------------

rt::Task<void> watch_connection_close(quic::Connection connection, std::string remote_id_hex,
                                      std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
    (void)co_await connection.closed();
    shared->connections.lock()->erase(conn_id);
    shared->events.lock()->push_presence(PRESENCE_DISCONNECTED, conn_id, remote_id_hex);
}

rt::Task<void> accept_streams(quic::Connection connection, std::string remote_id_hex,
                              std::shared_ptr<NetShared> shared, std::uint64_t conn_id) {
    while (true) {
        auto stream = co_await connection.accept_bi();
        if (!stream) co_return;
        register_stream(shared, conn_id, remote_id_hex, std::move(stream->first), std::move(stream->second),
                        false);
    }
}

rt::Task<void> read_stream(StreamRecv recv, std::shared_ptr<Locked<StreamState>> state,
                           std::shared_ptr<rt::Notify> wake) {
    os::Bytes buffer;
    while (true) {
        co_await wait_for_room(state, wake);
        if (!co_await read_chunk_into(recv, buffer)) break;
        state->lock()->push_data(buffer);
    }
    state->lock()->push_eof();
}

rt::Task<void> wait_for_room(std::shared_ptr<Locked<StreamState>> state, std::shared_ptr<rt::Notify> wake) {
    while (true) {
        {
            auto s = state->lock();
            if (s->window == 0 || s->chunks.size() < s->window) co_return;
        }
        co_await wake->notified();
    }
}

}  // namespace qel::daemon
