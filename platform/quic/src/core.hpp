// The inside of the QUIC endpoint facility. Everything here except the handles is touched only on
// its endpoint's strand.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qel/quic/quic.hpp"

namespace qel::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;
// Completion token that hands errors back as values instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Transport constants.
inline constexpr std::size_t SCID_LEN = 16;
inline constexpr std::uint64_t STREAM_WINDOW = 1024 * 1024;
inline constexpr std::uint64_t MAX_STREAM_WINDOW = 8 * 1024 * 1024;
inline constexpr std::uint64_t CONN_WINDOW = 4 * 1024 * 1024;
inline constexpr std::uint64_t MAX_CONN_WINDOW = 24 * 1024 * 1024;
inline constexpr std::uint64_t MAX_STREAMS_BIDI = 128;
inline constexpr std::size_t SEND_BUFFER_LIMIT = 1024 * 1024;  // unacknowledged bytes per stream
inline constexpr std::size_t MAX_PENDING_INCOMING = 256;
inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_REASON_LEN = 1024;
inline constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto INITIAL_RTT = std::chrono::milliseconds(10);
inline constexpr auto ATTEMPT_STAGGER = std::chrono::milliseconds(250);
inline constexpr std::size_t MAX_DATAGRAM = 65536;
inline constexpr ngtcp2_tstamp NEAR_DEADLINE_NS = 50'000;
inline constexpr std::size_t MAX_GSO_SEGMENTS = 64;
inline constexpr std::size_t MAX_GSO_BYTES = 65000;
inline constexpr std::size_t LOOPBACK_PAYLOAD = 16384;

ngtcp2_tstamp now_ts();

// ---- socket addresses ----------------------------------------------------------------------------

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
SockAddr to_sockaddr(const SocketAddr& a);
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

// ---- waiting on the strand -----------------------------------------------------------------------

// Coroutines on the strand wait here until state they care about changes; they re-check their
// condition after every wake-up. Waiting is cancellable like any Asio operation.
class WaitList {
  public:
    asio::awaitable<void> wait(Strand& strand);
    void notify_all();
    // For a waiter that watches several lists at once with its own timer.
    void attach(asio::steady_timer* t) { timers_.push_back(t); }
    void detach(asio::steady_timer* t) { std::erase(timers_, t); }

  private:
    std::vector<asio::steady_timer*> timers_;
};

// ---- TLS -----------------------------------------------------------------------------------------

// The endpoint's key as TLS credentials (raw public key), shared by all its sessions.
class TlsContext {
  public:
    static std::expected<std::unique_ptr<TlsContext>, Error> create(
        const std::array<std::uint8_t, 32>& secret, const EndpointId& id);
    ~TlsContext();
    gnutls_certificate_credentials_t credentials() const { return cred_; }
    gnutls_priority_t priority() const { return priority_; }

  private:
    TlsContext() = default;
    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The Ed25519 key in a peer's raw-public-key certificate, none when it holds no such key.
std::optional<EndpointId> peer_raw_key(gnutls_session_t session);

// ---- process-wide lookup -------------------------------------------------------------------------

std::uint64_t publish(const EndpointId& id, std::vector<SocketAddr> addrs);
void withdraw(std::uint64_t token);
std::vector<SocketAddr> lookup(const EndpointId& id);

// ---- core objects --------------------------------------------------------------------------------

class EndpointCore;
class ConnCore;

class StreamCore {
  public:
    StreamCore(std::int64_t id, std::weak_ptr<ConnCore> conn) : id(id), conn(std::move(conn)) {}

    const std::int64_t id;
    const std::weak_ptr<ConnCore> conn;

    // Receive side: bytes delivered by the transport and not yet consumed.
    std::deque<Bytes> rx_chunks;
    std::size_t rx_front_offset = 0;  // consumed bytes of rx_chunks.front()
    std::size_t rx_buffered = 0;
    std::uint64_t rx_received = 0;          // bytes delivered by the transport in total
    bool rx_fin = false;                    // the peer finished; everything is in rx_chunks
    std::optional<std::uint64_t> rx_reset;  // the peer reset the stream with this code
    bool rx_stopped = false;                // this side stopped reading
    bool rx_done = false;                   // the application read the end
    WaitList rx_waiters;

    // Send side: every byte from the oldest unacknowledged one on, in order.
    std::deque<Bytes> tx_chunks;
    std::uint64_t tx_base = 0;    // stream offset of tx_chunks.front()[0]
    std::uint64_t tx_queued = 0;  // stream offset after the last queued byte
    std::uint64_t tx_sent = 0;    // bytes handed to the transport
    std::uint64_t tx_acked = 0;   // contiguous acknowledged bytes
    bool tx_fin = false;          // finish requested
    bool tx_fin_sent = false;
    bool tx_reset = false;    // this side reset the stream
    bool tx_stopped = false;  // the peer asked us to stop, or the stream is gone
    std::uint64_t tx_stop_code = 0;
    bool tx_blocked = false;  // out of flow-control credit
    bool in_send_queue = false;
    WaitList tx_waiters;

    bool closed = false;  // the transport has forgotten the stream

    std::size_t tx_unacked() const { return static_cast<std::size_t>(tx_queued - tx_acked); }
    bool has_pending_send() const {
        return !tx_reset && !tx_stopped && (tx_sent < tx_queued || (tx_fin && !tx_fin_sent));
    }
};

class ConnCore : public std::enable_shared_from_this<ConnCore> {
  public:
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    ConnCore(const std::shared_ptr<EndpointCore>& ep, bool server, std::size_t socket_index);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Set-up (on the strand). Errors leave the object to be dropped.
    std::expected<void, Error> init_client(const SockAddr& local, const SockAddr& remote,
                                           const EndpointId& expected, const std::string& alpn);
    // Returns false when the first packet is not a connection attempt to take on.
    bool init_server(const SockAddr& local, const SockAddr& remote, const ngtcp2_pkt_hd& hd);

    // Transport events (on the strand).
    void on_datagram(const SockAddr& local, const SockAddr& remote, const std::uint8_t* data,
                     std::size_t len);
    void flush();
    void schedule_flush();
    void close_local(CloseReason::Kind kind, std::uint64_t code, std::string_view reason, bool application);
    // Sends a close for the endpoint's shutdown and forgets the connection at once.
    void abort_for_endpoint_close();

    bool is_open() const { return phase == Phase::Handshaking || phase == Phase::Established; }
    std::optional<Error> failure() const;  // ConnectionLost (or the handshake error) once ended

    // Streams.
    std::shared_ptr<StreamCore> stream(std::int64_t id);
    std::shared_ptr<StreamCore> remote_stream(std::int64_t id);
    void mark_sendable(const std::shared_ptr<StreamCore>& s);
    void consumed(StreamCore& s, std::size_t n);
    void drop_rx(StreamCore& s);

    SocketAddr remote_addr() const;

    // Weak: the endpoint's tables hold connections, and a connection may outlive its endpoint.
    const std::weak_ptr<EndpointCore> ep;
    const bool server;
    const std::size_t socket_index;
    Strand strand;

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_path_storage ps{};

    Phase phase = Phase::Handshaking;
    bool handshake_done = false;
    std::optional<CloseReason> reason;
    std::optional<Error> handshake_error;
    WaitList state_waiters;  // handshake completion and the end of the connection

    // Identity and protocol: fixed once the handshake completed.
    std::string alpn;
    std::optional<EndpointId> expected_id;  // the client's dialled key
    std::optional<EndpointId> remote_id;
    std::string verify_error;  // why this side refused the peer's key
    bool stateless_reset = false;

    std::vector<Bytes> cids;  // our connection ids, registered in the endpoint's table

    std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> accept_queue;
    WaitList accept_waiters;
    WaitList open_waiters;
    std::deque<std::shared_ptr<StreamCore>> send_queue;

    bool flush_posted = false;

  private:
    friend struct Callbacks;
    void arm_timer();
    asio::awaitable<void> timer_loop();
    void on_expiry();
    void enter_closed();
    void fail_transport(int liberr);
    void write_close(const ngtcp2_connection_close_error& ccerr);
    void record_peer_close();
    void update_remote();
    void wake_all();
    void common_setup(const SockAddr& local, const SockAddr& remote, ngtcp2_settings& settings,
                      ngtcp2_transport_params& params);
    bool send_packets(const std::uint8_t* data, std::size_t len, std::size_t segment,
                      const ngtcp2_path& path);
    std::size_t write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path_storage& ps, ngtcp2_tstamp ts,
                              bool& fatal);

    std::vector<std::weak_ptr<StreamCore>> blocked_;  // out of flow-control credit
    asio::steady_timer timer_;
    ngtcp2_tstamp armed_expiry_ = UINT64_MAX;
    bool timer_running_ = false;
    bool near_posted_ = false;
    Bytes close_packet_;
    ngtcp2_tstamp close_deadline_ = 0;
    ngtcp2_tstamp last_close_resend_ = 0;
    mutable std::mutex remote_mutex_;
    SocketAddr remote_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
  public:
    struct Socket {
        explicit Socket(asio::ip::udp::socket s) : sock(std::move(s)) {}
        asio::ip::udp::socket sock;
        SocketAddr local;
        SockAddr local_sa;
        bool gso = true;
        bool write_blocked = false;
        std::deque<std::pair<Bytes, std::pair<SockAddr, std::size_t>>> pending;  // data, (dest, segment)
        std::vector<std::weak_ptr<ConnCore>> waiting;                            // to flush when writable
    };

    EndpointCore(asio::any_io_executor ex, EndpointConfig config);
    ~EndpointCore();

    std::expected<void, Error> open_sockets();
    void start();
    // On the strand.
    void shutdown();
    void register_cid(const Bytes& cid, const std::shared_ptr<ConnCore>& c);
    void unregister_cid(const Bytes& cid);
    void forget(ConnCore& c);
    // Sends datagrams (`segment` bytes each, the last may be shorter); false when the socket is
    // backed up and the caller should wait (the data is kept and sent later).
    bool send(std::size_t socket_index, const std::uint8_t* data, std::size_t len, std::size_t segment,
              const SockAddr& dest);
    void wait_writable(std::size_t socket_index, const std::shared_ptr<ConnCore>& c);
    std::optional<std::size_t> socket_for(const SocketAddr& remote) const;

    Strand strand;
    const EndpointConfig config;
    const EndpointId id;
    std::unique_ptr<TlsContext> tls;
    std::array<std::uint8_t, 32> reset_secret{};
    std::vector<std::unique_ptr<Socket>> sockets;
    EndpointAddr addr;  // fixed after bind

    std::unordered_map<std::string, std::weak_ptr<ConnCore>> by_cid;
    std::unordered_map<ConnCore*, std::weak_ptr<ConnCore>> conns;
    std::deque<std::shared_ptr<ConnCore>> incoming;  // not yet taken by accept()
    WaitList incoming_waiters;
    bool closed = false;
    std::uint64_t lookup_token = 0;

  private:
    asio::awaitable<void> receive_loop(std::size_t index);
    void on_datagram(std::size_t index, const SockAddr& from, std::uint8_t* data, std::size_t len,
                     std::vector<std::shared_ptr<ConnCore>>& touched);
    int try_send(std::size_t index, const std::uint8_t* data, std::size_t len, std::size_t segment,
                 const SockAddr& dest, std::size_t& sent);
    void send_version_negotiation(std::size_t index, const SockAddr& to, const ngtcp2_version_cid& vc);
    void drain_pending(std::size_t index);
};

// ---- handles -------------------------------------------------------------------------------------

// Members are destroyed in reverse order: what holds the io_context (directly or through the
// endpoint) comes first, so that it is released last, after every object that lives on it.
struct EndpointHandle {
    std::shared_ptr<void> keep_alive;
    std::shared_ptr<EndpointCore> core;
    ~EndpointHandle();
};

struct ConnectionHandle {
    enum class Stage { Incoming, Connecting, Connection };
    std::shared_ptr<EndpointHandle> ep;
    std::shared_ptr<ConnCore> core;
    std::atomic<Stage> stage{Stage::Incoming};
    ~ConnectionHandle();
};

struct StreamHandle {
    std::shared_ptr<ConnectionHandle> conn;
    std::shared_ptr<StreamCore> core;
    bool send_side = false;
    ~StreamHandle();
};

// Runs `body` on `strand` and resumes the caller on its own executor with the result. The caller's
// cancellation is emitted on the caller's executor; it reaches the body through the strand, since
// the body's timers and sockets may be touched only there.
template <class T, class F>
asio::awaitable<T> on_strand(Strand& strand, F body) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (!outer.is_connected())
        co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    auto inner = std::make_shared<asio::cancellation_signal>();
    outer.assign([inner, strand](asio::cancellation_type type) {
        asio::post(strand, [inner, type] { inner->emit(type); });
    });
    // Completing clears `outer` again, on the caller's executor.
    co_return co_await asio::co_spawn(strand, std::move(body),
                                      asio::bind_cancellation_slot(inner->slot(), asio::use_awaitable));
}

Error endpoint_closed_error();

}  // namespace qel::quic::detail
