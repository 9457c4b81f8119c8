// One QUIC connection: the ngtcp2 state, its TLS session, its timer and its packet output.
#include "connection.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "limits.hpp"
#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"
#include "turn.hpp"

namespace qel::quic::detail {

// Nanoseconds on the steady clock, counted from its own epoch; arm_timer turns these values back
// into steady_timer time points, so both must stay on the same clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Fills `len` random bytes straight into cid.data, so `len` must not exceed the size of that
// array; callers pass 18 or SCID_LEN.
ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid{};
    cid.datalen = len;
    crypto::random_bytes({cid.data, len});
    return cid;
}

namespace {

// The TLS alert a peer sends when no offered ALPN protocol matches; it gets its own wording in
// alert_text and record_peer_close.
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;

Bytes cid_bytes(const ngtcp2_cid& cid) { return Bytes(cid.data, cid.data + cid.datalen); }

std::string alert_text(std::uint8_t alert) {
    if (alert == ALERT_NO_APPLICATION_PROTOCOL) return "no application protocol";
    return "TLS handshake failed: alert " + std::to_string(alert);
}

// Transport error codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x178, for instance,
// stands for alert 120.
bool is_crypto_error(std::uint64_t code) { return code >= 0x100 && code <= 0x1ff; }

// QEL_QUIC_LOG=1 writes ngtcp2's own trace to standard error, for chasing transport problems.
void trace(void*, const char* format, ...) {
    // Formats one ngtcp2 trace line into a fixed 512-byte buffer and appends a newline before
    // writing it to standard error.
    va_list args;
    va_start(args, format);
    char line[512];
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf reports the length it would have written, so a 600-character line gives n = 600
    // while only 511 characters and the terminator fit; the min keeps the copy to those 511.
    if (n < 0) return;
    std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1));
    text += '\n';
    os::write_stderr(text);
}

// Read from the environment once per process; later changes to QEL_QUIC_LOG have no effect.
bool tracing() {
    static const bool on = os::env_var("QEL_QUIC_LOG").value_or("") == "1";
    return on;
}

}  // namespace

// ngtcp2 and GnuTLS call these with the connection as user data, always on its strand.
struct Callbacks {
    // user_data is the ConnCore passed as `this` to ngtcp2_conn_client_new or
    // ngtcp2_conn_server_new.
    static ConnCore& self(void* user_data) { return *static_cast<ConnCore*>(user_data); }

    // Lets the ngtcp2 crypto helpers find the connection from the GnuTLS session, whose pointer is
    // set to conn_ref in setup_session.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<ConnCore*>(ref->user_data)->conn;
    }

    static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
        crypto::random_bytes({dest, len});
    }

    // Issues a fresh id for the peer to address us by, with a stateless reset token derived from
    // the endpoint's shared secret and the id, so a reset for this id can be produced later
    // without per-connection state.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                     void* user_data) {
        auto& c = self(user_data);
        const auto& secret = c.shared_->reset_secret;
        *cid = random_cid(cidlen);
        // A failure here makes the ngtcp2 call that asked for the id fail with
        // NGTCP2_ERR_CALLBACK_FAILURE, which ends the connection through fail_transport.
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // Routed before any packet that carries it leaves: the port keeps the order of calls.
        c.port_.cid_added(cid_bytes(*cid));
        return 0;
    }

    // Lets the port stop routing datagrams addressed to an id the connection no longer uses.
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        self(user_data).port_.cid_removed(cid_bytes(*cid));
        return 0;
    }

    // Runs once TLS finishes; the ALPN and the peer's key are checked here, and returning a
    // failure aborts the connection with verify_error as its reason through fail_transport.
    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        auto& c = self(user_data);
        gnutls_datum_t proto{};
        if (gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0 && proto.size > 0) {
            c.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
        }
        if (c.alpn.empty()) {
            c.verify_error = "no application protocol";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // remote_id is set only by verify, so a handshake that skipped verification is refused
        // here.
        if (!c.remote_id) {
            c.verify_error = "the peer presented no key";
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // From here on settled() returns no error, and failure() stops preferring handshake_error.
        c.phase = ConnCore::Phase::Established;
        c.handshake_done = true;
        c.state_waiters.notify_all();
        if (c.server) c.port_.established();
        return 0;
    }

    // Looks the stream up first; a stream the peer opened that is not known yet is created and put
    // on the accept queue by remote_stream, which returns null for unidirectional ids.
    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t len, void* user_data, void*) {
        auto& c = self(user_data);
        auto s = c.stream(id);
        if (!s && !ngtcp2_conn_is_local_stream(conn, id)) s = c.remote_stream(id);
        // When no stream takes the bytes (unknown id, or on_data refuses them) both connection and
        // stream flow-control windows are widened by `len`, so discarded data never uses up the
        // peer's credit.
        if (!s || !s->on_data({data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0)) {
            // Nobody will read these bytes: give the credit straight back.
            ngtcp2_conn_extend_max_offset(conn, len);
            ngtcp2_conn_extend_max_stream_offset(conn, id, len);
        }
        return 0;
    }

    // Only bidirectional streams are accepted; the transport parameters allow the peer no
    // unidirectional streams at all.
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        auto& c = self(user_data);
        if (ngtcp2_is_bidi_stream(id)) c.remote_stream(id);
        return 0;
    }

    // ngtcp2 reports an acknowledged range; the stream is told its end, so offset 1000 with len
    // 200 tells it that everything below 1200 was acknowledged.
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                        std::uint64_t len, void* user_data, void*) {
        if (auto s = self(user_data).stream(id)) s->on_acked(offset + len);
        return 0;
    }

    // awaiting_accept is read before the stream is erased from the map, because the credit
    // decision below depends on it.
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* user_data, void*) {
        auto& c = self(user_data);
        bool awaiting_accept = false;
        if (auto s = c.stream(id)) {
            bool has_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
            s->on_close(has_code ? std::optional(code) : std::nullopt);
            awaiting_accept = s->awaiting_accept;
            c.streams.erase(id);
        }
        // The peer may open another once the application took this one up: a stream it ends before
        // that still waits in the accept queue.
        if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id) && !awaiting_accept) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        }
        return 0;
    }

    // final_size is the peer's total byte count for the stream, passed on so the stream can settle
    // its flow-control accounting.
    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                            void* user_data, void*) {
        if (auto s = self(user_data).stream(id)) s->on_reset(code, final_size);
        return 0;
    }

    // The peer raised our limit on bidirectional streams: open_stream callers waiting on
    // open_waiters can try again.
    static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
        self(user_data).open_waiters.notify_all();
        return 0;
    }

    // Stream-level credit arrived, so a stream parked as blocked goes back onto the send queue
    // through sendable, which also schedules a flush.
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
        auto& c = self(user_data);
        if (auto s = c.stream(id)) {
            s->tx_blocked = false;
            c.sendable(s);
        }
        return 0;
    }

    // Only recorded here; record_peer_close reads it when the read returns NGTCP2_ERR_DRAINING and
    // reports a reset rather than a peer close.
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        self(user_data).stateless_reset = true;
        return 0;
    }

    // The path may have changed after migration, so the address shown by remote_addr is refreshed
    // whatever the validation result.
    static int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result,
                               void* user_data) {
        self(user_data).update_remote();
        return 0;
    }

    // The peer's key: the dialled one on a client, any Ed25519 key on a server (the handshake
    // proves the peer holds its secret).
    static int verify(gnutls_session_t session) {
        // The session pointer is the conn_ref set in setup_session, whose user_data is the
        // ConnCore.
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto& c = *static_cast<ConnCore*>(ref->user_data);
        auto key = peer_raw_key(session);
        // Returning -1 makes GnuTLS fail the handshake; verify_error carries the explanation into
        // the close reason and handshake_error.
        if (!key) {
            c.verify_error =
                c.server ? "the client presented no Ed25519 key" : "the server presented no Ed25519 key";
            return -1;
        }
        // Only a client with expected_id set compares keys; init_client always sets it before the
        // session exists.
        if (!c.server && c.expected_id && *key != *c.expected_id) {
            c.verify_error = "server key " + to_string(*key) + " is not the dialled identifier " +
                             to_string(*c.expected_id);
            return -1;
        }
        c.remote_id = *key;
        return 0;
    }

    // Server and client differ only in their Initial handling: a server receives the client's
    // Initial, a client builds its own and may receive a Retry. Everything else is shared.
    static ngtcp2_callbacks make(bool server) {
        ngtcp2_callbacks cb{};
        if (server) {
            cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            cb.client_initial = ngtcp2_crypto_client_initial_cb;
            cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        cb.encrypt = ngtcp2_crypto_encrypt_cb;
        cb.decrypt = ngtcp2_crypto_decrypt_cb;
        cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
        cb.update_key = ngtcp2_crypto_update_key_cb;
        cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        cb.rand = rand;
        cb.get_new_connection_id = get_new_connection_id;
        cb.remove_connection_id = remove_connection_id;
        cb.handshake_completed = handshake_completed;
        cb.recv_stream_data = recv_stream_data;
        cb.stream_open = stream_open;
        cb.acked_stream_data_offset = acked_stream_data_offset;
        cb.stream_close = stream_close;
        cb.stream_reset = stream_reset;
        cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
        cb.extend_max_stream_data = extend_max_stream_data;
        cb.recv_stateless_reset = recv_stateless_reset;
        cb.path_validation = path_validation;
        return cb;
    }
};

// ---- set-up --------------------------------------------------------------------------------------

ConnCore::ConnCore(std::shared_ptr<const EndpointShared> shared, EndpointPort port, Strand strand_in,
                   bool server)
    : server(server),
      strand(std::move(strand_in)),
      shared_(std::move(shared)),
      port_(std::move(port)),
      timer_(strand) {
    // conn_ref is handed to GnuTLS, and get_conn reads conn from it, so this object must outlive
    // the TLS session.
    conn_ref.get_conn = Callbacks::get_conn;
    conn_ref.user_data = this;
}

// conn is deleted before tls because it holds the session as its native handle; either may be null
// when set-up failed part way.
ConnCore::~ConnCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

// Fills the path storage, ngtcp2 settings and transport parameters that client and server share;
// callers then adjust them and create the ngtcp2 connection from them.
void ConnCore::common_setup(const SockAddr& remote, ngtcp2_settings& settings,
                            ngtcp2_transport_params& params) {
    const auto& config = shared_->config;
    const SockAddr& local = port_.local();
    ngtcp2_path_storage_init(&ps, local.get(), local.len, remote.get(), remote.len, nullptr);
    // remote_ is seeded from the dialled or first-seen address; update_remote replaces it as the
    // path changes.
    if (auto r = from_sockaddr(remote.get(), remote.len)) remote_ = *r;

    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The default initial RTT (333 ms) makes the pacer hold the second flight back for a long
    // time before the first sample; a LAN-sized guess keeps the handshake short.
    settings.initial_rtt = static_cast<ngtcp2_duration>(std::chrono::nanoseconds(INITIAL_RTT).count());
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(HANDSHAKE_TIMEOUT).count());
    settings.max_window = MAX_CONN_WINDOW;
    settings.max_stream_window = MAX_STREAM_WINDOW;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // Payload size is chosen in order: a relay caps it, then a configured size, then loopback;
    // otherwise ngtcp2's defaults and path MTU discovery apply.
    if (port_.relayed()) {
        // The relay passes datagrams of this size at most; probing for more would only lose packets.
        settings.max_tx_udp_payload_size = turn::MAX_RELAYED_PAYLOAD;
        settings.no_pmtud = 1;
    } else if (config.max_udp_payload != 0) {
        settings.max_tx_udp_payload_size = config.max_udp_payload;
        settings.no_tx_udp_payload_size_shaping = 1;
    } else if (remote_.is_loopback()) {
        // Loopback carries 64 KiB datagrams: fewer, larger packets cost far less per byte.
        settings.max_tx_udp_payload_size = LOOPBACK_PAYLOAD;
        settings.no_tx_udp_payload_size_shaping = 1;
    }
    if (tracing()) settings.log_printf = trace;

    // Both unidirectional limits are zero, so the peer can open bidirectional streams only, and at
    // most MAX_STREAMS_BIDI of them at a time until stream_close or take_accepted grants more.
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = CONN_WINDOW;
    params.initial_max_streams_bidi = MAX_STREAMS_BIDI;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(std::chrono::nanoseconds(config.max_idle_timeout).count());
    params.active_connection_id_limit = 4;
}

namespace {

// On a failure after gnutls_init, tls stays set and the destructor frees it; only a failed
// gnutls_init leaves it null.
bool setup_session(gnutls_session_t& tls, unsigned flags, const TlsContext& ctx, ngtcp2_crypto_conn_ref* ref,
                   const std::vector<std::string>& alpns, bool server) {
    // GNUTLS_ENABLE_RAWPK lets the peers authenticate with bare public keys instead of
    // certificates.
    if (gnutls_init(&tls, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA) < 0) {
        tls = nullptr;
        return false;
    }
    if (gnutls_priority_set(tls, ctx.priority()) < 0) return false;
    if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ctx.credentials()) < 0) return false;
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
                    : ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) return false;
    // verify and get_conn find the connection through this pointer.
    gnutls_session_set_ptr(tls, ref);
    std::vector<gnutls_datum_t> protos;
    protos.reserve(alpns.size());
    // The datums point into the strings of `alpns`; only their address and size are handed to
    // GnuTLS.
    for (const auto& a : alpns) {
        protos.push_back(
            {reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    if (!protos.empty() && gnutls_alpn_set_protocols(tls, protos.data(), static_cast<unsigned>(protos.size()),
                                                     GNUTLS_ALPN_MANDATORY) < 0) {
        return false;
    }
    // A server demands a key from the client too, so verify runs on both sides and remote_id is
    // always set after a successful handshake.
    if (server) gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(tls, Callbacks::verify);
    return true;
}

}  // namespace

// Ties the TLS session to the ngtcp2 connection; it needs both conn and tls, so it runs last in
// each init.
void ConnCore::finish_setup() {
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    const auto& config = shared_->config;
    // A zero or negative interval leaves keep-alive off, and the idle timeout alone ends a quiet
    // connection.
    if (config.keep_alive_interval.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(
            conn, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(config.keep_alive_interval).count()));
    }
}

// expected_id is stored before the session exists so verify can compare against it during the
// handshake.
std::expected<std::vector<Bytes>, Error> ConnCore::init_client(const SockAddr& remote,
                                                               const EndpointId& expected,
                                                               const std::string& want_alpn) {
    expected_id = expected;
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    common_setup(remote, settings, params);
    // The first destination id is 18 random bytes; the server may replace it with ids of its own.
    ngtcp2_cid dcid = random_cid(18);
    ngtcp2_cid scid = random_cid(SCID_LEN);
    auto callbacks = Callbacks::make(false);
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &ps.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        // conn is cleared so the destructor and the guards elsewhere do not touch a half-made
        // connection.
        conn = nullptr;
        return std::unexpected(
            Error(Error::Kind::HandshakeFailed, std::string("QUIC set-up: ") + ngtcp2_strerror(rv)));
    }
    if (!setup_session(tls, GNUTLS_CLIENT, *shared_->tls, &conn_ref, {want_alpn}, false)) {
        return std::unexpected(Error(Error::Kind::HandshakeFailed, "TLS session set-up failed"));
    }
    finish_setup();
    // The source id is returned so the endpoint can route the server's replies to this connection.
    return std::vector<Bytes>{cid_bytes(scid)};
}

// A null result means the connection could not be made; the caller gets no ids to route.
std::optional<std::vector<Bytes>> ConnCore::init_server(const SockAddr& remote, const ngtcp2_pkt_hd& hd,
                                                        const ngtcp2_cid* retried_from) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    common_setup(remote, settings, params);
    ngtcp2_cid scid = random_cid(SCID_LEN);
    // Without a Retry the original destination id is the one in this Initial; with a Retry it is
    // the id from before the Retry.
    params.original_dcid = hd.dcid;
    if (retried_from) {
        // The client checks both ids against our transport parameters, which is how it knows that
        // the Retry came from us; the verified token lifts the limit on what we may send it before
        // its address is validated.
        params.original_dcid = *retried_from;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
        settings.token = hd.token;
    }
    // The reset token for our first id goes into the transport parameters, the way a peer learns
    // it for the handshake id.
    params.stateless_reset_token_present = 1;
    const auto& secret = shared_->reset_secret;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(),
                                                     secret.size(), &scid) != 0) {
        return std::nullopt;
    }
    auto callbacks = Callbacks::make(true);
    if (ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &ps.path, hd.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        conn = nullptr;
        return std::nullopt;
    }
    // The server offers every configured protocol and lets the client's choice pick one.
    if (!setup_session(tls, GNUTLS_SERVER, *shared_->tls, &conn_ref, shared_->config.alpns, true))
        return std::nullopt;
    finish_setup();
    // Until it learns our id, the client keeps sending to the id it chose.
    return std::vector<Bytes>{cid_bytes(hd.dcid), cid_bytes(scid)};
}

// ---- from the endpoint ---------------------------------------------------------------------------

void ConnCore::start() {
    // The first flush is what makes a client send its Initial.
    run_on(strand, [self = shared_from_this()] { self->flush(); });
}

// May be called off the strand: only the mutex-guarded inbox and the atomic counter are touched
// here, and the processing is posted to the strand.
void ConnCore::deliver(std::vector<Datagram> batch) {
    std::size_t bytes = 0;
    for (const auto& d : batch) bytes += d.held();
    // Counted before the datagrams are queued, so the inbox never holds bytes the counter has not
    // seen.
    inbox_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    bool post = false;
    {
        std::lock_guard lock(inbox_mutex_);
        // A take_inbox is posted only when the inbox was empty; otherwise the one already pending
        // picks up these datagrams as well.
        if (inbox_.empty()) {
            inbox_ = std::move(batch);
            post = true;
        } else {
            // Not taken yet: the rounds join, and one flush answers them all.
            std::move(batch.begin(), batch.end(), std::back_inserter(inbox_));
        }
    }
    if (post) asio::post(strand, [self = shared_from_this()] { self->take_inbox(); });
}

// Swaps the whole inbox out under the lock, so datagrams arriving meanwhile start a new round.
void ConnCore::take_inbox() {
    std::vector<Datagram> batch;
    {
        std::lock_guard lock(inbox_mutex_);
        batch.swap(inbox_);
    }
    std::size_t bytes = 0;
    for (const auto& d : batch) {
        on_datagram(d);
        bytes += d.held();
    }
    // The bytes leave the counter only after processing, so it covers datagrams both waiting and
    // being read.
    inbox_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    flush();
}

// Called by the port once it can take packets again after being backed up; flush returned early in
// that case.
void ConnCore::writable() {
    run_on(strand, [self = shared_from_this()] { self->schedule_flush(); });
}

// The endpoint is going away, so after sending one application close with code 0 the connection
// closes at once with no closing period.
void ConnCore::endpoint_closed() {
    run_on(strand, [self = shared_from_this()] {
        if (self->is_open()) {
            self->reason = CloseReason{CloseReason::Kind::EndpointClosed, 0, {}};
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
            self->write_close(ccerr);
        }
        self->enter_closed();
    });
}

// ---- input ---------------------------------------------------------------------------------------

void ConnCore::on_datagram(const Datagram& d) {
    // While closing, incoming datagrams are not read: each may only trigger a resend of the saved
    // close packet.
    if (phase == Phase::Closing) {
        // Answer a peer that did not hear our close, at most once per round trip.
        ngtcp2_tstamp now = now_ts();
        // With a PTO of 30 ms, a peer sending every 5 ms gets one resent close per 30 ms.
        if (!close_packet_.empty() && now - last_close_resend_ >= ngtcp2_conn_get_pto(conn)) {
            last_close_resend_ = now;
            port_.send(Transmit::copy_of(close_packet_, d.from));
        }
        return;
    }
    if (!is_open() || !conn) return;
    const SockAddr& local = port_.local();
    // The path is rebuilt for each datagram with its sender as remote address, which is how ngtcp2
    // notices migration.
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local.get());
    path.local.addrlen = local.len;
    path.remote.addr = const_cast<sockaddr*>(d.from.get());
    path.remote.addrlen = d.from.len;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.bytes.get(), d.len, now_ts());
    // Success may follow a path change, so the remote address is refreshed.
    if (rv == 0) {
        update_remote();
        return;
    }
    switch (rv) {
        // The peer closed or reset the connection; there is nothing left to send, so it closes
        // without a closing period.
        case NGTCP2_ERR_DRAINING:
            record_peer_close();
            enter_closed();
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            reason = CloseReason{CloseReason::Kind::Transport, 0, "the peer does not speak QUIC version 1"};
            handshake_error = Error(Error::Kind::HandshakeFailed, reason->reason);
            enter_closed();
            return;
        // ngtcp2 asks for the connection to be dropped silently: no close packet is written.
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            reason = CloseReason{CloseReason::Kind::Transport, 0, "connection attempt dropped"};
            enter_closed();
            return;
        // A TLS failure: verify_error is preferred, as it explains a refused key or missing
        // protocol better than the alert number.
        case NGTCP2_ERR_CRYPTO: {
            std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
            std::string text = !verify_error.empty() ? verify_error : alert_text(alert);
            if (!handshake_done) handshake_error = Error(Error::Kind::HandshakeFailed, text);
            // The transport code is 0x100 plus the alert, so alert 42 becomes 0x12a, matching what
            // the close packet carries.
            reason = CloseReason{CloseReason::Kind::Transport, 0x100u | alert, text};
            ngtcp2_connection_close_error ccerr;
            ngtcp2_connection_close_error_default(&ccerr);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
            write_close(ccerr);
            return;
        }
        // Any other error, including a callback that returned NGTCP2_ERR_CALLBACK_FAILURE, becomes
        // a transport close carrying the library error.
        default:
            fail_transport(rv);
            return;
    }
}

// The first recorded reason wins, so a close begun locally is not overwritten by the peer's.
void ConnCore::record_peer_close() {
    if (reason) return;
    if (stateless_reset) {
        reason = CloseReason{CloseReason::Kind::Reset, 0, {}};
    } else {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn, &ccerr);
        std::string text;
        if (ccerr.reason != nullptr)
            text.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            reason = CloseReason{CloseReason::Kind::PeerApplication, ccerr.error_code, text};
        } else {
            reason = CloseReason{CloseReason::Kind::PeerTransport, ccerr.error_code, text};
        }
    }
    // Before the handshake is done, a peer's crypto close is turned into a handshake failure
    // naming the alert; anything else is a lost connection.
    if (!handshake_done) {
        if (reason->kind == CloseReason::Kind::PeerTransport && is_crypto_error(reason->code)) {
            // The low byte of a crypto error code is the alert, so code 0x178 gives alert 120, "no
            // application protocol".
            std::uint8_t alert = static_cast<std::uint8_t>(reason->code & 0xff);
            handshake_error = Error(Error::Kind::HandshakeFailed,
                                    alert == ALERT_NO_APPLICATION_PROTOCOL
                                        ? std::string("no application protocol")
                                        : "handshake refused by peer: TLS alert " + std::to_string(alert));
        } else {
            handshake_error = Error::connection_lost(*reason);
        }
    }
}

// remote_ is guarded by a mutex because remote_addr may be called from other threads while the
// strand updates it.
void ConnCore::update_remote() {
    if (!conn) return;
    const ngtcp2_path* p = ngtcp2_conn_get_path(conn);
    auto r = from_sockaddr(p->remote.addr, p->remote.addrlen);
    if (!r) return;
    std::lock_guard lock(remote_mutex_);
    remote_ = *r;
}

SocketAddr ConnCore::remote_addr() const {
    std::lock_guard lock(remote_mutex_);
    return remote_;
}

// ---- closing -------------------------------------------------------------------------------------

std::optional<Error> ConnCore::failure() const {
    if (is_open()) return std::nullopt;
    if (!handshake_done && handshake_error) return handshake_error;
    return Error::connection_lost(reason.value_or(CloseReason{CloseReason::Kind::Local, 0, {}}));
}

// Waits on the strand until the handshake completes or the connection closes; once the handshake
// is done it returns no error, even if the connection has since closed.
asio::awaitable<std::optional<Error>> ConnCore::settled() {
    while (!handshake_done && is_open()) co_await state_waiters.wait(strand);
    if (handshake_done) co_return std::nullopt;
    co_return failure();
}

// Keeps an earlier reason and handshake error if they exist, then sends a transport close carrying
// the library error.
void ConnCore::fail_transport(int liberr) {
    std::string text =
        !verify_error.empty() ? verify_error : std::string("transport error: ") + ngtcp2_strerror(liberr);
    if (!reason) reason = CloseReason{CloseReason::Kind::Transport, 0, text};
    if (!handshake_done && !handshake_error) handshake_error = Error(Error::Kind::HandshakeFailed, text);
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    write_close(ccerr);
}

// With nothing left to send (no conn, or already closing or draining), the connection goes
// straight to Closed.
void ConnCore::write_close(const ngtcp2_connection_close_error& ccerr) {
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) {
        enter_closed();
        return;
    }
    // The buffer is at least 1500 bytes, enough for the close packet.
    Bytes buf(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE > 1500 ? NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE : 1500);
    ngtcp2_path_storage out;
    ngtcp2_path_storage_zero(&out);
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp now = now_ts();
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, &out.path, &pi, buf.data(), buf.size(), &ccerr, now);
    if (n <= 0) {
        enter_closed();
        return;
    }
    buf.resize(static_cast<std::size_t>(n));
    // The packet is saved so on_datagram can resend it to a peer that keeps sending.
    close_packet_ = std::move(buf);
    port_.send(
        Transmit::copy_of(close_packet_, copy_sockaddr(out.path.remote.addr, out.path.remote.addrlen)));
    phase = Phase::Closing;
    last_close_resend_ = now;
    // The closing period lasts three PTOs: with a PTO of 100 ms, the connection stays in Closing
    // for 300 ms before enter_closed.
    close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn);
    wake_all();
    // In Closing, arm_timer aims at close_deadline_ instead of ngtcp2's expiry.
    arm_timer();
}

// An EndpointClosed request while the connection is already closing cuts the closing period short.
void ConnCore::close_local(CloseReason::Kind kind, std::uint64_t code, std::string_view text,
                           bool application) {
    if (!is_open()) {
        if (kind == CloseReason::Kind::EndpointClosed && phase == Phase::Closing) enter_closed();
        return;
    }
    // A longer reason is cut to MAX_REASON_LEN bytes, and the recorded reason holds the same cut
    // text as the packet.
    if (text.size() > MAX_REASON_LEN) text = text.substr(0, MAX_REASON_LEN);
    reason = CloseReason{kind, code, std::string(text)};
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    auto* r = reinterpret_cast<const std::uint8_t*>(text.data());
    if (application) {
        ngtcp2_connection_close_error_set_application_error(&ccerr, code, r, text.size());
    } else {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, code, r, text.size());
    }
    write_close(ccerr);
}

// Every waiter (state, accept, open and each stream's) is woken so it can see the new phase.
void ConnCore::wake_all() {
    state_waiters.notify_all();
    accept_waiters.notify_all();
    open_waiters.notify_all();
    for (auto& [id, s] : streams) s->wake_all();
}

// Safe to call more than once: only the first call records a default reason, cancels the timer,
// tells the port and clears the queues.
void ConnCore::enter_closed() {
    if (phase == Phase::Closed) return;
    if (!reason) reason = CloseReason{CloseReason::Kind::Local, 0, {}};
    if (!handshake_done && !handshake_error) handshake_error = Error::connection_lost(*reason);
    phase = Phase::Closed;
    // Cancelling the timer makes timer_loop wake, see Closed and end.
    timer_.cancel();
    wake_all();
    port_.closed();
    send_queue_.clear();
    accept_queue.clear();
}

// ---- timer ---------------------------------------------------------------------------------------

void ConnCore::arm_timer() {
    // Closed connections need no timer; a Closing one waits only for close_deadline_.
    if (!conn || phase == Phase::Closed) return;
    ngtcp2_tstamp expiry = phase == Phase::Closing ? close_deadline_ : ngtcp2_conn_get_expiry(conn);
    // Moving a timer costs a system call, and the expiry moves with nearly every packet: keep an
    // earlier deadline and let it fire early (handling an expiry that has not come does nothing).
    if (timer_running_ && expiry >= armed_expiry_) return;
    // Deadlines a few microseconds away (delayed acknowledgements at an eighth of a loopback round
    // trip, pacing gaps) are met better by running again on the strand than by a kernel timer.
    if (expiry != UINT64_MAX && expiry <= now_ts() + NEAR_DEADLINE_NS) {
        // At most one such post is pending; it rechecks the due time on arrival, handles it if
        // reached, and otherwise arms again.
        if (!near_posted_) {
            near_posted_ = true;
            asio::post(strand, [self = shared_from_this()] {
                self->near_posted_ = false;
                if (self->phase == Phase::Closed || !self->conn) return;
                ngtcp2_tstamp due = self->phase == Phase::Closing ? self->close_deadline_
                                                                  : ngtcp2_conn_get_expiry(self->conn);
                if (due <= now_ts()) {
                    self->on_expiry();
                } else {
                    self->arm_timer();
                }
            });
        }
        return;
    }
    // Setting the expiry on a waiting timer aborts its pending wait, which timer_loop takes as a
    // re-arm and waits again.
    armed_expiry_ = expiry;
    // No expiry from ngtcp2 parks the timer forever until a later arm_timer or enter_closed.
    if (expiry == UINT64_MAX) {
        timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
        timer_.expires_at(asio::steady_timer::time_point(
            std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::nanoseconds(expiry))));
    }
    if (!timer_running_) {
        timer_running_ = true;
        // One loop per connection: timer_running_ stays set until the loop exits, so later calls
        // only move the expiry.
        asio::co_spawn(strand, timer_loop(), asio::detached);
    }
}

// self keeps the connection alive while the loop waits; the loop ends only once the phase is
// Closed.
asio::awaitable<void> ConnCore::timer_loop() {
    auto self = shared_from_this();
    while (phase != Phase::Closed) {
        auto [ec] = co_await timer_.async_wait(use_tuple);
        if (phase == Phase::Closed) break;
        if (ec == asio::error::operation_aborted) continue;  // re-armed
        // After firing nothing is armed, so the next arm_timer always sets a new expiry rather
        // than keeping a stale one.
        armed_expiry_ = UINT64_MAX;
        on_expiry();
    }
    timer_running_ = false;
}

void ConnCore::on_expiry() {
    if (!conn) return;
    ngtcp2_tstamp now = now_ts();
    // In Closing, an early wake-up only re-arms; the connection closes once the deadline has
    // passed.
    if (phase == Phase::Closing) {
        if (now >= close_deadline_) {
            enter_closed();
        } else {
            arm_timer();
        }
        return;
    }
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    // Idle and handshake timeouts close silently; before the handshake the error says which one
    // occurred.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        reason = CloseReason{CloseReason::Kind::TimedOut, 0, {}};
        if (!handshake_done) {
            handshake_error = Error(Error::Kind::TimedOut, rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT
                                                               ? "handshake timed out"
                                                               : "timed out waiting for the peer");
        }
        enter_closed();
        return;
    }
    if (rv != 0) {
        fail_transport(rv);
        return;
    }
    // Handling the expiry may have queued retransmissions or acknowledgements, which flush sends.
    flush();
}

// ---- output --------------------------------------------------------------------------------------

void ConnCore::schedule_flush() {
    // Coalesces requests: at most one flush is posted at a time, and flush clears the flag when it
    // runs.
    if (flush_posted_ || !is_open()) return;
    flush_posted_ = true;
    asio::post(strand, [self = shared_from_this()] { self->flush(); });
}

// A stream is queued at most once, and only while it has data and credit; the flush is scheduled
// either way, since it may have other frames to send.
void ConnCore::sendable(const std::shared_ptr<StreamCore>& s) {
    if (!s->in_send_queue && !s->tx_blocked && s->has_pending_send()) {
        s->in_send_queue = true;
        send_queue_.push_back(s);
    }
    schedule_flush();
}

// Writes one datagram into buf and returns its length, 0 when there is nothing to send; fatal is
// set when the connection failed, and the caller must then stop.
std::size_t ConnCore::write_streams(std::uint8_t* buf, std::size_t cap, ngtcp2_path_storage& out,
                                    ngtcp2_tstamp ts, bool& fatal) {
    ngtcp2_pkt_info pi{};
    for (;;) {
        // Streams that became blocked, ran out of data or closed while queued are dropped from the
        // front until one can send.
        while (!send_queue_.empty()) {
            auto& front = *send_queue_.front();
            if (!front.tx_blocked && front.has_pending_send() && !front.closed()) break;
            front.in_send_queue = false;
            send_queue_.pop_front();
        }
        if (send_queue_.empty()) {
            // With no stream data left, ngtcp2 still writes acknowledgements, retransmissions and
            // control frames.
            ngtcp2_ssize n = ngtcp2_conn_write_pkt(conn, &out.path, &pi, buf, cap, ts);
            if (n < 0) {
                fatal = true;
                fail_transport(static_cast<int>(n));
                return 0;
            }
            return static_cast<std::size_t>(n);
        }

        auto s = send_queue_.front();
        std::array<ByteView, 16> pieces{};
        std::array<ngtcp2_vec, 16> vecs{};
        // Up to 16 pieces of the stream's unsent data are offered in a single call.
        std::size_t nvec = s->unsent(pieces);
        std::uint64_t offered = 0;
        for (std::size_t i = 0; i < nvec; ++i) {
            vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
            offered += pieces[i].size();
        }
        // NGTCP2_WRITE_STREAM_FLAG_MORE lets ngtcp2 keep the packet open for further frames,
        // answering NGTCP2_ERR_WRITE_MORE while space remains.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        // FIN goes along only when the offered pieces are all the stream will ever send.
        if (s->ends_after(offered)) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &out.path, &pi, buf, cap, &ndatalen, flags, s->id,
                                                   vecs.data(), nvec, ts);
        // ndatalen is how many offered bytes went into the packet; it can be set even when n
        // signals WRITE_MORE, so the stream is told before the error is examined.
        if (ndatalen >= 0) {
            s->on_sent(static_cast<std::uint64_t>(ndatalen), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        }
        if (n < 0) {
            switch (n) {
                // The packet has room left: the loop goes on writing into the same buffer, from
                // this stream or the next.
                case NGTCP2_ERR_WRITE_MORE:
                    // Nothing taken while data is left means the stream cannot go on now.
                    if (!s->has_pending_send() || ndatalen <= 0) {
                        s->in_send_queue = false;
                        send_queue_.pop_front();
                    }
                    continue;
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    // Parked on blocked_, which flush rechecks once connection credit is
                    // available; extend_max_stream_data also clears the flag.
                    s->tx_blocked = true;
                    blocked_.push_back(s);
                    s->in_send_queue = false;
                    send_queue_.pop_front();
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    s->on_write_refused();
                    s->in_send_queue = false;
                    send_queue_.pop_front();
                    continue;
                default:
                    fatal = true;
                    fail_transport(static_cast<int>(n));
                    return 0;
            }
        }
        // Take turns between streams with data.
        send_queue_.pop_front();
        if (s->has_pending_send()) {
            send_queue_.push_back(s);
        } else {
            s->in_send_queue = false;
        }
        return static_cast<std::size_t>(n);
    }
}

// Writes packets in bursts of segmented sends until ngtcp2 has nothing more, the port backs up, or
// 16 full bursts have gone out.
void ConnCore::flush() {
    flush_posted_ = false;
    if (!conn || !is_open()) return;
    // While the port is backed up nothing is written; the port's writable call schedules the flush
    // again.
    if (port_.backed_up()) {
        port_.wait_writable();
        return;
    }
    std::size_t max_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
    // One segmented send carries at most 64 datagrams and 64 KiB.
    // They fit one buffer: a datagram is never larger than BUFFER_SIZE.
    std::size_t max_pkts =
        std::clamp<std::size_t>(std::min(quantum, MAX_GSO_BYTES) / max_payload, 1, MAX_GSO_SEGMENTS);

    // The peer's MAX_DATA has no callback: look again at streams that were out of credit.
    if (!blocked_.empty() && ngtcp2_conn_get_max_data_left(conn) > 0) {
        // Moving the list out lets still-blocked streams be put back on blocked_ within the same
        // pass.
        auto blocked = std::move(blocked_);
        blocked_.clear();
        for (auto& w : blocked) {
            auto s = w.lock();
            if (!s || !s->tx_blocked || s->closed()) continue;
            if (ngtcp2_conn_get_max_stream_data_left(conn, s->id) > 0) {
                s->tx_blocked = false;
                if (!s->in_send_queue && s->has_pending_send()) {
                    s->in_send_queue = true;
                    send_queue_.push_back(s);
                }
            } else {
                blocked_.push_back(w);
            }
        }
    }

    // One timestamp serves the whole flush, for writing and for pacing.
    ngtcp2_tstamp ts = now_ts();
    for (int burst = 0; burst < 16; ++burst) {
        // The packets go to the endpoint with their buffer; another is taken only after a send.
        if (!out_) out_ = make_buffer();
        ngtcp2_path_storage out;
        ngtcp2_path_storage_zero(&out);
        std::size_t off = 0, count = 0, segment = 0;
        bool fatal = false;
        while (count < max_pkts) {
            // Each datagram is written right after the previous one in out_, each at most
            // max_payload bytes.
            std::size_t n = write_streams(out_.get() + off, max_payload, out, ts, fatal);
            if (fatal) return;
            if (n == 0) break;
            // The first datagram sets the segment size; every later one must match it, and only
            // the last may be shorter.
            if (count == 0) segment = n;
            off += n;
            ++count;
            if (n < segment) break;  // a short datagram ends a segmented send
        }
        // A backed-up port stops the flush; the pacing time is still updated and the timer armed
        // so ngtcp2's deadlines are kept.
        if (count > 0 && !send_packets(off, segment, out.path)) {
            ngtcp2_conn_update_pkt_tx_time(conn, ts);
            arm_timer();
            return;
        }
        // Pacing matters while data waits; once everything went out, a pacing deadline would only
        // wake the timer for nothing after every small exchange.
        if (count == max_pkts || !send_queue_.empty()) ngtcp2_conn_update_pkt_tx_time(conn, ts);
        // A send with fewer datagrams than allowed means ngtcp2 ran dry, so the flush is done.
        if (count < max_pkts) break;
        // After 16 full bursts the flush yields the strand and goes on in a posted run.
        if (burst == 15) schedule_flush();
    }
    arm_timer();
}

// out_ moves to the port with the packets, so the next burst takes a fresh buffer; false means the
// port is backed up and will call writable.
bool ConnCore::send_packets(std::size_t len, std::size_t segment, const ngtcp2_path& path) {
    port_.send(Transmit{std::move(out_), len, segment, copy_sockaddr(path.remote.addr, path.remote.addrlen)});
    if (!port_.backed_up()) return true;
    port_.wait_writable();
    return false;
}

// ---- streams -------------------------------------------------------------------------------------

std::expected<std::shared_ptr<StreamCore>, Error> ConnCore::open_stream() {
    // When the connection is no longer open, failure() returns the reason it closed.
    if (!is_open() || !conn) return std::unexpected(*failure());
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
    // A null stream rather than an error: the peer's stream limit is reached for now, and
    // extend_max_local_streams_bidi wakes open_waiters once it rises.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return nullptr;
    if (rv != 0) {
        return std::unexpected(
            Error(Error::Kind::StreamClosed, std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
    }
    return add_stream(id);
}

std::shared_ptr<StreamCore> ConnCore::stream(std::int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
}

// Returns the known stream if there is one; otherwise creates one for a peer-opened bidirectional
// id and queues it for accept, while the connection is open.
std::shared_ptr<StreamCore> ConnCore::remote_stream(std::int64_t id) {
    if (auto s = stream(id)) return s;
    if (!ngtcp2_is_bidi_stream(id) || !is_open()) return nullptr;
    auto s = add_stream(id);
    s->awaiting_accept = true;
    accept_queue.push_back(s);
    accept_waiters.notify_all();
    return s;
}

// Hands the oldest waiting stream to the application; null when none waits.
std::shared_ptr<StreamCore> ConnCore::take_accepted() {
    if (accept_queue.empty()) return nullptr;
    auto s = std::move(accept_queue.front());
    accept_queue.pop_front();
    s->awaiting_accept = false;
    // It ended while it waited: its credit was held back until now.
    if (s->closed() && carries_streams()) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        schedule_flush();
    }
    return s;
}

// Each stream keeps a reference to this connection as its transport, for credit, stop-sending and
// reset.
std::shared_ptr<StreamCore> ConnCore::add_stream(std::int64_t id) {
    StreamTransport& transport = *this;
    auto s = std::make_shared<StreamCore>(id, transport);
    streams.emplace(id, s);
    return s;
}

// Stream credit is skipped for a closed stream, but the connection window is always widened by
// `n`, so bytes already counted are not lost from it.
void ConnCore::give_credit(const StreamCore& s, std::uint64_t n, bool stream_credit) {
    if (!conn) return;
    if (stream_credit && !s.closed()) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
}

// Asks the peer to stop sending on this stream, with the given application code.
void ConnCore::stop_sending(const StreamCore& s, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
}

// Abandons our sending side of the stream, with the given application code.
void ConnCore::reset_stream(const StreamCore& s, std::uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
}

}  // namespace qel::quic::detail
