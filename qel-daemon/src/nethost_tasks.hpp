// The net host's tasks and the context they share; private to the host and its tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/daemon/nethost.hpp"

namespace qel::daemon {

// What the accept loop takes for a connection the moment it arrives.
struct IncomingSnapshot {
    std::optional<SeedProofHooks> hooks;  // copied out of the hooks slot
    json::Value own_addr;                 // the host's address in its JSON form; null if it cannot be written
};

// The host's immutable context behind one shared handle, and the tasks that serve its endpoint. Every
// task holds a handle to the context, so it lives as long as the last of them.
class HostContext : public std::enable_shared_from_this<HostContext> {
  public:
    HostContext(net::NetEndpoint endpoint, std::shared_ptr<NetShared> shared,
                std::shared_ptr<PairingSlot> pairing, std::shared_ptr<HooksSlot> hooks,
                std::shared_ptr<const SubnetSource> subnet_source, proto::PublicKey public_key,
                rt::Duration seed_proof_limit);

    // Spawns the accept loop on `runtime`.
    void start(const rt::Runtime& runtime) const;

    // Accepts until the endpoint yields no more connections and spawns `handle_incoming` for each.
    rt::Task<void> accept_loop() const;
    // Handshake, route by protocol identifier, admit, register.
    rt::Task<void> handle_incoming(quic::Incoming incoming, IncomingSnapshot snapshot) const;
    // The subnets a net connection is admitted to; none drops it unregistered.
    rt::Task<std::optional<SubnetNames>> admit(quic::Connection connection, IncomingSnapshot snapshot) const;

    IncomingSnapshot snapshot() const;

    const net::NetEndpoint endpoint;
    const std::shared_ptr<NetShared> shared;
    const std::shared_ptr<PairingSlot> pairing;
    const std::shared_ptr<HooksSlot> hooks;
    // None: net connections are admitted at once, to no subnet.
    const std::shared_ptr<const SubnetSource> subnet_source;
    const proto::PublicKey public_key;
    // The longest a net connection's seed proof may take.
    const rt::Duration seed_proof_limit;

  private:
    // Runs `task`, one of the context's own, with `self` kept in its frame from the moment it is made.
    static rt::Task<void> holding(std::shared_ptr<const HostContext> self, rt::Task<void> task);
};

// Removes the connection's entry, records "disconnected" once it has closed and releases its streams.
rt::Task<void> watch_connection_close(quic::Connection connection, std::string remote_id_hex,
                                      std::shared_ptr<NetShared> shared, std::uint64_t conn_id);

// Registers every stream the peer opens, until accepting fails.
rt::Task<void> accept_streams(quic::Connection connection, std::string remote_id_hex,
                              std::shared_ptr<NetShared> shared, std::uint64_t conn_id);

// Pushes chunks of at most STREAM_CHUNK_MAX bytes into the state, each once the host's count has room
// for it, then the end of the stream (also after a read error), and notes the stream as ended.
rt::Task<void> read_stream(std::shared_ptr<NetShared> shared, std::uint64_t stream_id, StreamRecv recv,
                           std::shared_ptr<Locked<StreamState>> state, std::shared_ptr<rt::Notify> wake);

// Completes once the stream may take another chunk: no window, fewer chunks buffered than it, or the
// stream released.
rt::Task<void> wait_for_room(std::shared_ptr<Locked<StreamState>> state, std::shared_ptr<rt::Notify> wake);

// Drops the entry's buffer for good and wakes its reader.
void release_stream(const StreamEntry& entry);
// That, and empties a QUIC send half (a later send fails cleanly) or shuts a pipe's down.
rt::Task<void> release_entry(StreamEntry entry);
// `release_entry` for every stream entry of the connection.
rt::Task<void> release_connection_streams(std::shared_ptr<NetShared> shared, std::uint64_t conn_id);

// Enters the stream among the ended ones and drops the oldest ended entries beyond the host's bound.
void note_stream_ended(NetShared& shared, std::uint64_t stream_id);

}  // namespace qel::daemon
