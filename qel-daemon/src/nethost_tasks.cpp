#include <utility>

#include "qel/daemon/nethost.hpp"

namespace qel::daemon {
namespace {

// The host's own address as it travels in seed proofs; null when it cannot be written.
json::Value own_address_json(const net::NetEndpoint& endpoint) {
    auto address = net::peer_address_to_json(net::endpoint_addr(endpoint));
    return address ? std::move(*address) : json::Value(nullptr);
}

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

rt::Task<void> accept_loop(net::NetEndpoint endpoint, std::shared_ptr<NetShared> shared,
                           std::shared_ptr<PairingSlot> slot, std::shared_ptr<HooksSlot> hooks,
                           net::NetEndpoint own_endpoint, std::shared_ptr<const SubnetSource> subnet_source,
                           proto::PublicKey public_key) {
    while (auto incoming = co_await net::accept(endpoint)) {
        std::optional<SeedProofHooks> hooks_snapshot = *hooks->lock();
        rt::spawn(handle_incoming(std::move(*incoming), public_key, slot, shared, subnet_source,
                                  std::move(hooks_snapshot), own_address_json(own_endpoint)));
    }
}

rt::Task<void> handle_incoming(quic::Incoming incoming, proto::PublicKey public_key,
                               std::shared_ptr<PairingSlot> slot, std::shared_ptr<NetShared> shared,
                               [[maybe_unused]] std::shared_ptr<const SubnetSource> subnet_source,
                               [[maybe_unused]] std::optional<SeedProofHooks> hooks,
                               [[maybe_unused]] json::Value own_addr) {
    auto connecting = co_await incoming.accept();
    if (!connecting) co_return;
    auto connection = co_await connecting->handshake();
    if (!connection) co_return;

    if (connection->alpn() == PAIR_ALPN) {
        co_await serve_pairing_connection(std::move(*connection), public_key, std::move(slot));
        co_return;
    }
    // The seed proof on net connections is not wired in yet: a host with a subnet source admits them
    // like one without, with no subnets.
    register_connection(shared, std::move(*connection), {});
}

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
