// One QUIC connection: its ngtcp2 state, its TLS session, its timer, its streams and its output.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "link.hpp"
#include "stream.hpp"

namespace qel::quic::detail {

// The transport's clock, in nanoseconds.
ngtcp2_tstamp now_ts();
ngtcp2_cid random_cid(std::size_t len);

// Made and set up by its endpoint, on the endpoint's strand, before anything else can reach it; from
// then on touched only on its own `strand`. The endpoint reaches it through deliver, writable and
// endpoint_closed; it reaches the endpoint through its port.
class ConnCore final : public std::enable_shared_from_this<ConnCore>, private StreamTransport {
  public:
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    ConnCore(std::shared_ptr<const EndpointShared> shared, EndpointPort port, Strand strand, bool server);
    ~ConnCore();
    ConnCore(const ConnCore&) = delete;
    ConnCore& operator=(const ConnCore&) = delete;

    // Set-up. Each gives the connection ids to route to the connection; an error leaves the
    // object to be dropped.
    std::expected<std::vector<Bytes>, Error> init_client(const SockAddr& remote, const EndpointId& expected,
                                                         const std::string& alpn);
    // None when the first packet is not a connection attempt to take on. `retried_from` is the id
    // the client first sent to, when its Initial carries a Retry token we made and verified.
    std::optional<std::vector<Bytes>> init_server(const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                                  const ngtcp2_cid* retried_from = nullptr);

    // ---- from the endpoint's strand; each runs on the connection's ----

    // A client sends its first flight.
    void start();
    // The datagrams of one receive round (joined with earlier ones not yet taken), then what they
    // call for is sent.
    void deliver(std::vector<Datagram> batch);
    // Bytes handed over by deliver and not yet read: the endpoint drops datagrams beyond a bound.
    std::size_t inbox_bytes() const { return inbox_bytes_.load(std::memory_order_relaxed); }
    // The socket has room again.
    void writable();
    // The endpoint is closing: the peer is told and the connection forgotten at once.
    void endpoint_closed();

    // ---- on the strand ----

    void flush();
    void schedule_flush();
    void close_local(CloseReason::Kind kind, std::uint64_t code, std::string_view reason, bool application);

    bool is_open() const { return phase == Phase::Handshaking || phase == Phase::Established; }
    std::optional<Error> failure() const;  // ConnectionLost (or the handshake error) once ended
    // Completes once the handshake completed (none) or failed (its error). A handshake that completed
    // stays a success when the peer closes before the waiter resumes: the close is for whoever uses the
    // connection to read, as the reason it gives (a busy responder's, say) means something to them.
    asio::awaitable<std::optional<Error>> settled();

    // Streams. open_stream gives none while the peer allows no more streams (open_waiters tells when).
    std::expected<std::shared_ptr<StreamCore>, Error> open_stream();
    std::shared_ptr<StreamCore> stream(std::int64_t id);
    std::shared_ptr<StreamCore> remote_stream(std::int64_t id);
    // The oldest stream the peer opened that the application has not taken up yet, if any.
    std::shared_ptr<StreamCore> take_accepted();

    SocketAddr remote_addr() const;
    // The connection's number at its endpoint.
    std::uint64_t id() const { return port_.conn(); }
    // Its peer is reached through the endpoint's relay (fixed at creation: any strand).
    bool relayed() const { return port_.relayed(); }

    const bool server;
    const Strand strand;  // the endpoint chooses it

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

    std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
    std::deque<std::shared_ptr<StreamCore>> accept_queue;
    WaitList accept_waiters;
    WaitList open_waiters;

  private:
    friend struct Callbacks;

    // StreamTransport
    bool carries_streams() const override { return conn != nullptr && is_open(); }
    void give_credit(const StreamCore& s, std::uint64_t n, bool stream_credit) override;
    void stop_sending(const StreamCore& s, std::uint64_t code) override;
    void reset_stream(const StreamCore& s, std::uint64_t code) override;
    void sendable(const std::shared_ptr<StreamCore>& s) override;
    void wake_output() override { schedule_flush(); }

    std::shared_ptr<StreamCore> add_stream(std::int64_t id);

    void take_inbox();
    void on_datagram(const Datagram& d);
    void arm_timer();
    asio::awaitable<void> timer_loop();
    void on_expiry();
    void enter_closed();
    void fail_transport(int liberr);
    void write_close(const ngtcp2_connection_close_error& ccerr);
    void record_peer_close();
    void update_remote();
    void wake_all();
    void common_setup(const SockAddr& remote, ngtcp2_settings& settings, ngtcp2_transport_params& params);
    void finish_setup();
    // Hands the packets in out_ to the endpoint; false when the socket is backed up.
    bool send_packets(std::size_t len, std::size_t segment, const ngtcp2_path& path);
    std::size_t write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path_storage& ps, ngtcp2_tstamp ts,
                              bool& fatal);

    const std::shared_ptr<const EndpointShared> shared_;
    const EndpointPort port_;
    std::atomic<std::size_t> inbox_bytes_{0};
    std::mutex inbox_mutex_;
    std::vector<Datagram> inbox_;  // delivered, not yet taken on the strand (under inbox_mutex_)

    std::deque<std::shared_ptr<StreamCore>> send_queue_;
    std::vector<std::weak_ptr<StreamCore>> blocked_;  // out of flow-control credit
    Buffer out_;                                      // packets being written
    bool flush_posted_ = false;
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

}  // namespace qel::quic::detail
