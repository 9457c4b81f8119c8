// The endpoint: its UDP sockets, the table from connection id to connection, the connections it
// makes, and how it is found.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection.hpp"
#include "discovery.hpp"
#include "link.hpp"
#include "turn.hpp"

namespace qel::quic::detail {

// Touched only on its strand, apart from what is fixed at bind (id, addr, shared).
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  public:
    EndpointCore(const asio::any_io_executor& ex, std::shared_ptr<const EndpointShared> shared);
    ~EndpointCore();

    // Bind time, before the endpoint runs.
    std::expected<void, Error> open_sockets();
    void start();

    // ---- on the strand ----

    // Closes every connection (their closes still go out), stops accepting and then releases the
    // sockets. Later calls do nothing.
    void shutdown();
    // Completes once shutdown released the sockets.
    asio::awaitable<void> released();
    // The next server connection whose handshake completed; none once closed.
    asio::awaitable<std::shared_ptr<ConnCore>> next_incoming();
    // A client connection to `addr` speaking `alpn` whose handshake completed (see dial.cpp).
    asio::awaitable<std::expected<std::shared_ptr<ConnCore>, Error>> dial(EndpointAddr addr,
                                                                          std::string alpn);

    // Until the relay's allocation is made or failed, at most `limit`; at once without a relay.
    asio::awaitable<void> relay_ready(std::chrono::milliseconds limit) { return relay_settled(limit); }

    const EndpointId& id() const { return shared_->id; }
    // Any thread.
    EndpointAddr addr() const;

    const Strand strand;

  private:
    friend class EndpointPort;

    struct Queued {
        Transmit t;
        std::size_t sent = 0;  // bytes of t that went out
    };
    struct Socket {
        explicit Socket(asio::ip::udp::socket sock) : sock(std::move(sock)) {}
        asio::ip::udp::socket sock;
        SocketAddr local;
        SockAddr local_sa;
        // Its backed_up is set while `pending` holds packets: connections hold theirs back meanwhile.
        std::shared_ptr<Wire> wire;
        std::deque<Queued> pending;
        std::size_t pending_bytes = 0;                 // the memory `pending` holds
        std::vector<std::weak_ptr<ConnCore>> waiting;  // to tell when writable
        bool blocked() const { return wire->backed_up.load(std::memory_order_relaxed); }
    };
    // A connection and the ids routed to it.
    struct Entry {
        std::weak_ptr<ConnCore> conn;
        std::vector<Bytes> cids;
    };
    struct Route {
        std::uint64_t conn;
        std::weak_ptr<ConnCore> core;
    };

    // The strand of a new connection: its own, so that connections run side by side.
    Strand connection_strand() const { return asio::make_strand(strand.get_inner_executor()); }
    // The endpoint's allocation on its relay, on the socket that reaches the relay server. What comes
    // from the server's address on that socket is the relay's, whatever it looks like.
    struct Relay {
        explicit Relay(const Strand& s) : timer(s) {}
        std::unique_ptr<turn::Client> client;
        std::size_t socket = 0;
        SocketAddr server;
        SockAddr server_sa;
        RelayServer login;
        asio::steady_timer timer;
        std::optional<turn::TimePoint> armed;
        WaitList changed;  // the allocation's state changed
    };

    // A connection on `socket`, entered in the table; set it up, then add its routes.
    std::shared_ptr<ConnCore> make_conn(std::size_t socket, bool server, bool relayed = false);
    void add_route(std::uint64_t conn, const Bytes& cid);
    std::expected<std::shared_ptr<ConnCore>, Error> open_client(const SocketAddr& remote, std::size_t socket,
                                                                const EndpointId& expected,
                                                                const std::string& alpn,
                                                                bool relayed = false);
    std::optional<std::size_t> socket_for(const SocketAddr& remote) const;

    // The relay.
    void start_relay(const RelayServer& server, std::size_t socket);
    void relay_state(turn::Client::State state);
    // What the relay passed on from `peer`: it joins the round of the relay's socket.
    void relay_data(const SocketAddr& peer, ByteView data);
    void arm_relay_timer();
    void send_relayed(const Transmit& t);
    // The relayed addresses of `addrs` that this endpoint's relay reaches.
    std::vector<SocketAddr> relayed_candidates(const std::vector<TransportAddr>& addrs) const;
    // A dialler that reached us through the relay has proved it holds `peer`'s key: its record's
    // public addresses get one datagram each from the relay's socket, which opens our router's
    // firewall to its direct attempt.
    void punch_toward(const EndpointId& peer);
    // Until the relay's allocation is made or failed, at most `limit`.
    asio::awaitable<void> relay_settled(std::chrono::milliseconds limit);
    // The addresses, recomputed, and published anew.
    void addresses_changed();

    // What connections ask through their ports. `sent` bytes of `t` went out already.
    void send(std::size_t socket, Transmit t, bool relayed = false, std::size_t sent = 0);
    void wait_writable(std::uint64_t conn, std::size_t socket);
    void cid_added(std::uint64_t conn, const Bytes& cid);
    void cid_removed(std::uint64_t conn, const Bytes& cid);
    void established(std::uint64_t conn);
    void forget(std::uint64_t conn);

    asio::awaitable<void> receive_loop(std::size_t index);
    // The connection a datagram goes to, made for it when it opens one; none when it is dropped
    // (or answered here).
    std::shared_ptr<ConnCore> route(std::size_t index, const SockAddr& from, const std::uint8_t* data,
                                    std::size_t len, bool relayed = false);
    void send_version_negotiation(std::size_t index, const SockAddr& to, const ngtcp2_version_cid& vc,
                                  bool relayed);
    // Sends the first `written` bytes of `buf` (a packet made here in answer to one from `to`), if any.
    void answer(std::size_t index, const SockAddr& to, ByteView buf, ngtcp2_ssize written, bool relayed);
    // Closes a connection attempt without taking it on, with the transport error `code`.
    void refuse(std::size_t index, const SockAddr& to, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                bool relayed);
    // A server connection is no longer pending: taken by accept, or gone.
    void no_longer_pending(std::uint64_t conn);
    // Answers an Initial with a Retry whose token only a sender receiving at `to` can echo.
    void send_retry(std::size_t index, const SockAddr& to, const ngtcp2_pkt_hd& hd, bool relayed);
    // Keeps what is left of `t` for when the socket has room, within MAX_PENDING_BYTES.
    void hold(Socket& s, Transmit t, std::size_t sent);
    void drain_pending(std::size_t index);
    void release_when_idle();

    const std::shared_ptr<const EndpointShared> shared_;
    std::unique_ptr<Discovery> discovery_;
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::set<TransportAddr> bound_, bound_published_;  // what the sockets give, fixed after bind
    mutable std::mutex addr_mutex_;
    EndpointAddr addr_;       // the bound addresses, and the relay's once allocated (under addr_mutex_)
    EndpointAddr published_;  // addr_, and the loopback forms of unspecified binds
    std::unique_ptr<Relay> relay_;
    std::size_t punch_lookups_ = 0;  // punch_toward's lookups under way
    // Per socket: the datagrams of the receive loop's current round, by connection.
    using Batches = std::vector<std::pair<std::shared_ptr<ConnCore>, std::vector<Datagram>>>;
    std::vector<Batches> batches_;
    static void add_to_batch(Batches& batches, std::shared_ptr<ConnCore> c, Datagram d);

    std::uint64_t next_conn_ = 1;
    std::unordered_map<std::uint64_t, Entry> conns_;
    std::unordered_map<std::string, Route> by_cid_;
    // Server connections not yet taken by accept: in their handshake, and done with it.
    std::map<std::uint64_t, std::shared_ptr<ConnCore>> handshaking_;
    std::deque<std::shared_ptr<ConnCore>> ready_;
    // Where each of those came from (see source_of), and how many came from each.
    std::unordered_map<std::uint64_t, std::string> pending_source_;
    std::unordered_map<std::string, std::size_t> pending_from_;
    WaitList incoming_waiters_;
    bool closed_ = false;
    bool released_ = false;
    WaitList released_waiters_;
};

}  // namespace qel::quic::detail
