// The public handles: each operation hops onto the strand of what it touches and resumes the
// caller on its own executor.
#include <algorithm>
#include <atomic>

#include "endpoint.hpp"
#include "limits.hpp"
#include "qel/crypto/crypto.hpp"

namespace qel::quic {

using detail::ConnCore;
using detail::EndpointCore;
using detail::on_strand;
using detail::StreamCore;

namespace detail {

// Members are destroyed in reverse order: what holds the io_context (directly or through the
// endpoint) comes first, so that it is released last, after every object that lives on it.
struct EndpointHandle {
    // An opaque owner passed to bind. Because it is declared first, it is destroyed after core.
    std::shared_ptr<void> keep_alive;
    std::shared_ptr<EndpointCore> core;
    // Shutdown runs on the endpoint strand, and the captured copy of core keeps the core alive
    // until that posted call has run.
    ~EndpointHandle() {
        asio::post(core->strand, [c = core] { c->shutdown(); });
    }
};

// Shared, in turn, by Incoming, Connecting and Connection, and by every stream handle opened on
// the connection. Its stage decides how the connection is closed when the last owner lets go.
struct ConnectionHandle {
    enum class Stage { Incoming, Connecting, Connection };
    std::shared_ptr<EndpointHandle> ep;
    std::shared_ptr<ConnCore> core;
    // Advanced by Incoming::accept and Connecting::handshake on the caller's executor, and read
    // once by the destructor.
    std::atomic<Stage> stage{Stage::Incoming};
    // An incoming attempt that was never accepted is refused with CONNECTION_REFUSED and false as
    // the last argument. At any later stage it is closed with code 0 and true.
    ~ConnectionHandle() {
        Stage at = stage.load();
        asio::post(core->strand, [c = core, at] {
            if (at == Stage::Incoming) {
                c->close_local(CloseReason::Kind::Local, detail::CONNECTION_REFUSED, {}, false);
            } else {
                c->close_local(CloseReason::Kind::Local, 0, {}, true);
            }
        });
    }
};

// One half of a stream. The connection handle keeps the connection, and so the stream's transport,
// alive.
struct StreamHandle {
    std::shared_ptr<ConnectionHandle> conn;
    std::shared_ptr<StreamCore> core;
    bool send_side = false;
    // Each half is dropped on its own, so destroying a SendStream leaves the matching RecvStream
    // usable. The unused capture of the connection core keeps it alive until the posted drop runs.
    ~StreamHandle() {
        asio::post(conn->core->strand, [s = core, c = conn->core, send = send_side] {
            if (send) {
                s->drop_send_half();
            } else {
                s->drop_recv_half();
            }
        });
    }
};

}  // namespace detail

using detail::ConnectionHandle;
using detail::EndpointHandle;
using detail::StreamHandle;

namespace {

using StreamPair = std::pair<std::shared_ptr<StreamHandle>, std::shared_ptr<StreamHandle>>;

// Both handles point at the same StreamCore and the same ConnectionHandle and differ only in
// send_side, which selects the half each one drops.
StreamPair stream_handles(const std::shared_ptr<StreamCore>& s, const std::shared_ptr<ConnectionHandle>& ch) {
    auto send = std::make_shared<StreamHandle>();
    send->core = s;
    send->conn = ch;
    send->send_side = true;
    auto recv = std::make_shared<StreamHandle>();
    recv->core = s;
    recv->conn = ch;
    recv->send_side = false;
    return {send, recv};
}

// What an operation on an empty stream handle reports.
Error empty_stream() { return Error(Error::Kind::StreamClosed, "the stream handle is empty"); }

// Runs `op(conn, stream)` on the stream's connection strand.
template <class T, class Op>
asio::awaitable<std::expected<T, Error>> on_stream(std::shared_ptr<StreamHandle> h, Op op) {
    // A moved-from or default handle gets StreamClosed instead of being dereferenced.
    if (!h) co_return std::unexpected(empty_stream());
    // The body holds its own copy of h, and that copy is what keeps the connection and stream
    // alive while op is suspended on the strand.
    auto body = [h, op]() -> asio::awaitable<std::expected<T, Error>> {
        co_return co_await op(*h->conn->core, *h->core);
    };
    co_return co_await on_strand<std::expected<T, Error>>(h->conn->core->strand, std::move(body));
}

// Runs `op(stream)` on the stream's connection strand, not waiting for it.
template <class Op>
void post_to_stream(const std::shared_ptr<StreamHandle>& h, Op op) {
    // An empty handle makes the call a silent no-op. Otherwise op runs later on the strand, and
    // any error it meets is not reported to the caller.
    if (!h) return;
    asio::post(h->conn->core->strand, [s = h->core, c = h->conn->core, op] { op(*s); });
}

// Returns only the first rule broken. The rules are at most 8 ALPN ids of 1 to 31 bytes each, at
// least one bind address, a positive idle timeout, and a UDP payload of 0 or 1200 to 65527, so
// 1199 is rejected while 0 passes.
std::optional<Error> validate(const EndpointConfig& config) {
    if (config.alpns.size() > 8) {
        return Error(Error::Kind::InvalidConfig, "at most 8 application protocol identifiers");
    }
    for (const auto& a : config.alpns) {
        if (a.empty() || a.size() > 31) {
            return Error(Error::Kind::InvalidConfig,
                         "an application protocol identifier must have 1 to 31 bytes");
        }
    }
    if (config.bind_addrs.empty()) return Error(Error::Kind::InvalidConfig, "no bind address");
    if (config.max_idle_timeout.count() <= 0)
        return Error(Error::Kind::InvalidConfig, "the idle timeout must be positive");
    if (config.max_udp_payload != 0 && (config.max_udp_payload < 1200 || config.max_udp_payload > 65527)) {
        return Error(Error::Kind::InvalidConfig, "the largest UDP payload must be 0 or 1200 to 65527 bytes");
    }
    return std::nullopt;
}

}  // namespace

// The stream operations below take the connection and the stream by reference: `on_stream` calls them
// with what its handle owns and awaits them at once, and the handle lives until they end.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)

// ---- SendStream ----------------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

// Returns 0 for an empty handle.
std::uint64_t SendStream::id() const { return h_ ? static_cast<std::uint64_t>(h_->core->id) : 0; }

// Copies data into the stream in pieces so unacked() never goes past SEND_BUFFER_LIMIT. With 100
// bytes of room and 300 to send, it appends 100, waits on writable(), then goes on. Errors are
// checked first on every pass, so empty data still reports a failed stream.
asio::awaitable<std::expected<void, Error>> SendStream::write_all(ByteView data) {
    auto op = [data](ConnCore& c, StreamCore& s) -> asio::awaitable<std::expected<void, Error>> {
        std::size_t off = 0;
        for (;;) {
            if (auto e = s.write_error(c.failure())) co_return std::unexpected(*e);
            if (off == data.size()) co_return std::expected<void, Error>{};
            if (s.unacked() >= detail::SEND_BUFFER_LIMIT) {
                co_await s.writable().wait(c.strand);
                continue;
            }
            // The first operand is what is left to send; the second is the room left under the
            // limit.
            std::size_t n = std::min(data.size() - off, detail::SEND_BUFFER_LIMIT - s.unacked());
            s.append(data.subspan(off, n));
            off += n;
        }
    };
    co_return co_await on_stream<void>(h_, std::move(op));
}

// Returns as soon as s.finish() has been called on the strand and never waits on writable(); only
// an existing write error fails it.
asio::awaitable<std::expected<void, Error>> SendStream::finish() {
    auto op = [](ConnCore& c, StreamCore& s) -> asio::awaitable<std::expected<void, Error>> {
        if (auto e = s.write_error(c.failure())) co_return std::unexpected(*e);
        s.finish();
        co_return std::expected<void, Error>{};
    };
    co_return co_await on_stream<void>(h_, std::move(op));
}

// Fire-and-forget: returns before the reset runs, and an empty handle does nothing.
void SendStream::reset(std::uint64_t code) {
    post_to_stream(h_, [code](StreamCore& s) { s.reset(code); });
}

// ---- RecvStream ----------------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;

std::uint64_t RecvStream::id() const { return h_ ? static_cast<std::uint64_t>(h_->core->id) : 0; }

// Drains buffered data before looking at end or error, so bytes that arrived before a failure are
// still used. If the stream ends first, the bytes gathered so far are discarded. With n equal to 0
// it succeeds at once, with no error check.
asio::awaitable<std::expected<Bytes, Error>> RecvStream::read_exact(std::size_t n) {
    auto op = [n](ConnCore& c, StreamCore& s) -> asio::awaitable<std::expected<Bytes, Error>> {
        Bytes out;
        for (;;) {
            if (out.size() == n) co_return out;
            if (s.buffered() > 0) {
                Bytes part = s.take(n - out.size());
                // The first piece is moved in whole to avoid a copy; later pieces are appended.
                if (out.empty()) {
                    out = std::move(part);
                } else {
                    out.insert(out.end(), part.begin(), part.end());
                }
                continue;
            }
            if (s.take_end())
                co_return std::unexpected(Error(Error::Kind::StreamFinishedEarly, "stream finished early"));
            if (auto e = s.read_error(c.failure())) co_return std::unexpected(*e);
            co_await s.readable().wait(c.strand);
        }
    };
    co_return co_await on_stream<Bytes>(h_, std::move(op));
}

// Returns up to max buffered bytes, nullopt once the end is taken, or an error. With max equal to
// 0 it never waits and returns empty Bytes, unless the end or an error is already there.
asio::awaitable<std::expected<std::optional<Bytes>, Error>> RecvStream::read_chunk(std::size_t max) {
    auto op = [max](ConnCore& c,
                    StreamCore& s) -> asio::awaitable<std::expected<std::optional<Bytes>, Error>> {
        for (;;) {
            if (s.buffered() > 0 && max > 0) co_return std::optional<Bytes>(s.take(max));
            if (s.take_end()) co_return std::optional<Bytes>();
            if (auto e = s.read_error(c.failure())) co_return std::unexpected(*e);
            if (max == 0) co_return std::optional<Bytes>(Bytes{});
            co_await s.readable().wait(c.strand);
        }
    };
    co_return co_await on_stream<std::optional<Bytes>>(h_, std::move(op));
}

// Fails before taking any bytes that would exceed limit, and what was gathered is then lost. With
// limit 10, 8 bytes held and 5 buffered, it returns ReadLimitExceeded, while exactly 10 bytes is
// allowed.
asio::awaitable<std::expected<Bytes, Error>> RecvStream::read_to_end(std::size_t limit) {
    auto op = [limit](ConnCore& c, StreamCore& s) -> asio::awaitable<std::expected<Bytes, Error>> {
        Bytes out;
        for (;;) {
            if (s.buffered() > 0) {
                if (out.size() + s.buffered() > limit) {
                    co_return std::unexpected(Error(Error::Kind::ReadLimitExceeded, "read limit exceeded"));
                }
                Bytes part = s.take(s.buffered());
                out.insert(out.end(), part.begin(), part.end());
                continue;
            }
            if (s.take_end()) co_return out;
            if (auto e = s.read_error(c.failure())) co_return std::unexpected(*e);
            co_await s.readable().wait(c.strand);
        }
    };
    co_return co_await on_stream<Bytes>(h_, std::move(op));
}

// Like reset, this is posted and not awaited.
void RecvStream::stop(std::uint64_t code) {
    post_to_stream(h_, [code](StreamCore& s) { s.stop(code); });
}

// NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionHandle> h) : h_(std::move(h)) {}

// Expects a non-empty handle and returns a reference into the connection core, valid while this
// Connection holds it.
const std::string& Connection::alpn() const { return h_->core->alpn; }

EndpointId Connection::remote_id() const { return h_->core->remote_id.value_or(EndpointId{}); }

// Always reports a single path: the core's current remote address, with false.
std::vector<PathInfo> Connection::paths() const { return {PathInfo{h_->core->remote_addr(), false}}; }

// open_stream yields an error, a stream, or null. On null the body waits on open_waiters and tries
// again, so this can stay suspended until open_stream stops returning null.
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::open_bi() {
    auto h = h_;
    auto c = h->core;
    auto body = [h, c]() -> asio::awaitable<std::expected<StreamPair, Error>> {
        for (;;) {
            auto s = c->open_stream();
            if (!s) co_return std::unexpected(s.error());
            if (*s) co_return stream_handles(*s, h);
            co_await c->open_waiters.wait(c->strand);
        }
    };
    auto r = co_await on_strand<std::expected<StreamPair, Error>>(c->strand, std::move(body));
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_pair(SendStream(std::move(r->first)), RecvStream(std::move(r->second)));
}

// A stream already queued is handed out even after the connection has closed. Only with the queue
// empty does a closed connection turn into its failure().
asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::accept_bi() {
    auto h = h_;
    auto c = h->core;
    auto body = [h, c]() -> asio::awaitable<std::expected<StreamPair, Error>> {
        for (;;) {
            if (auto s = c->take_accepted()) co_return stream_handles(s, h);
            if (!c->is_open()) co_return std::unexpected(*c->failure());
            co_await c->accept_waiters.wait(c->strand);
        }
    };
    auto r = co_await on_strand<std::expected<StreamPair, Error>>(c->strand, std::move(body));
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_pair(SendStream(std::move(r->first)), RecvStream(std::move(r->second)));
}

// Posted, so the connection is still open when this returns; closed() waits for the result.
void Connection::close(std::uint64_t code, std::string_view reason) {
    asio::post(h_->core->strand, [c = h_->core, code, text = std::string(reason)] {
        c->close_local(CloseReason::Kind::Local, code, text, true);
    });
}

// Waits on state_waiters until is_open() is false, and returns a default CloseReason if none was
// recorded.
asio::awaitable<CloseReason> Connection::closed() {
    auto c = h_->core;
    auto body = [c]() -> asio::awaitable<CloseReason> {
        while (c->is_open()) co_await c->state_waiters.wait(c->strand);
        co_return c->reason.value_or(CloseReason{});
    };
    co_return co_await on_strand<CloseReason>(c->strand, std::move(body));
}

// ---- Connecting and Incoming ---------------------------------------------------------------------

Connecting::Connecting(std::shared_ptr<detail::ConnectionHandle> h) : h_(std::move(h)) {}
Connecting::Connecting(Connecting&&) noexcept = default;
Connecting& Connecting::operator=(Connecting&&) noexcept = default;
Connecting::~Connecting() = default;

// Consumes the handle, so a second call fails. On failure h is dropped while still at the
// Connecting stage, and its destructor closes the connection with code 0.
asio::awaitable<std::expected<Connection, Error>> Connecting::handshake() {
    auto h = std::move(h_);
    if (!h)
        co_return std::unexpected(
            Error(Error::Kind::StreamClosed, "the connection attempt was already used"));
    auto c = h->core;
    auto body = [c]() -> asio::awaitable<std::optional<Error>> { co_return co_await c->settled(); };
    auto err = co_await on_strand<std::optional<Error>>(c->strand, std::move(body));
    if (err) co_return std::unexpected(*err);
    h->stage = ConnectionHandle::Stage::Connection;
    co_return Connection(std::move(h));
}

Incoming::Incoming(std::shared_ptr<detail::ConnectionHandle> h) : h_(std::move(h)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

SocketAddr Incoming::remote_addr() const { return h_ ? h_->core->remote_addr() : SocketAddr{}; }

// Consumes the handle. It fails only if the connection closed before its handshake finished;
// otherwise it returns at once without waiting for the handshake, and from then on dropping the
// handle no longer sends a refusal.
asio::awaitable<std::expected<Connecting, Error>> Incoming::accept() {
    auto h = std::move(h_);
    if (!h)
        co_return std::unexpected(Error(Error::Kind::StreamClosed, "the incoming attempt was already used"));
    auto c = h->core;
    auto body = [c]() -> asio::awaitable<std::optional<Error>> {
        if (!c->is_open() && !c->handshake_done) co_return c->failure();
        co_return std::nullopt;
    };
    auto err = co_await on_strand<std::optional<Error>>(c->strand, std::move(body));
    if (err) co_return std::unexpected(*err);
    h->stage = ConnectionHandle::Stage::Connecting;
    co_return Connecting(std::move(h));
}

// ---- Endpoint ------------------------------------------------------------------------------------

Endpoint::Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}

// Runs its steps in order: validate the config, derive the id, build TLS, draw the random secrets,
// open the sockets, start the core, then wait up to RELAY_BIND_WAIT for the relay. The first
// failure is returned, and a handle exists only once every step has succeeded.
asio::awaitable<std::expected<Endpoint, Error>> Endpoint::bind(asio::any_io_executor executor,
                                                               EndpointConfig config,
                                                               std::shared_ptr<void> keep_alive) {
    if (auto e = validate(config)) co_return std::unexpected(*e);
    auto shared = std::make_shared<detail::EndpointShared>();
    shared->id = endpoint_id_from_secret(config.secret_key);
    auto tls = detail::TlsContext::create(config.secret_key, shared->id);
    if (!tls) co_return std::unexpected(tls.error());
    shared->tls = std::move(*tls);
    // The config is moved only after secret_key has been read for the id and the TLS context.
    shared->config = std::move(config);
    crypto::random_bytes(shared->reset_secret);
    crypto::random_bytes(shared->retry_secret);
    auto core = std::make_shared<EndpointCore>(std::move(executor), std::move(shared));
    if (auto r = core->open_sockets(); !r) co_return std::unexpected(r.error());
    core->start();
    // What the endpoint hands out right after bind (a meet-up server's reply, say) should reach it
    // from beyond its NAT: its address names the relay once the allocation is made.
    // A named body, as everywhere here: g++ 12 destroys a lambda temporary of a co_await expression
    // twice, and with it the endpoint's count.
    auto settle = [core]() -> asio::awaitable<void> { co_await core->relay_ready(detail::RELAY_BIND_WAIT); };
    co_await on_strand<void>(core->strand, std::move(settle));
    auto h = std::make_shared<EndpointHandle>();
    h->core = std::move(core);
    h->keep_alive = std::move(keep_alive);
    co_return Endpoint(std::move(h));
}

// Each incoming connection gets a fresh ConnectionHandle at the Incoming stage that shares the
// endpoint handle. A null result from next_incoming becomes nullopt.
asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
    auto h = h_;
    auto body = [h]() -> asio::awaitable<std::shared_ptr<ConnectionHandle>> {
        auto c = co_await h->core->next_incoming();
        if (!c) co_return nullptr;
        auto ch = std::make_shared<ConnectionHandle>();
        ch->core = std::move(c);
        ch->ep = h;
        co_return ch;
    };
    auto ch = co_await on_strand<std::shared_ptr<ConnectionHandle>>(h->core->strand, std::move(body));
    if (!ch) co_return std::nullopt;
    co_return Incoming(std::move(ch));
}

// The dial finishes on the endpoint strand before a handle exists. The handle starts at the
// Connection stage, so dropping it closes with code 0 rather than refusing.
asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(EndpointAddr addr,
                                                                    std::string alpn) const {
    auto h = h_;
    auto body = [h, addr = std::move(addr),
                 alpn =
                     std::move(alpn)]() -> asio::awaitable<std::expected<std::shared_ptr<ConnCore>, Error>> {
        co_return co_await h->core->dial(addr, alpn);
    };
    auto r =
        co_await on_strand<std::expected<std::shared_ptr<ConnCore>, Error>>(h->core->strand, std::move(body));
    if (!r) co_return std::unexpected(r.error());
    auto ch = std::make_shared<ConnectionHandle>();
    ch->core = std::move(*r);
    ch->ep = h;
    ch->stage = ConnectionHandle::Stage::Connection;
    co_return Connection(std::move(ch));
}

// Reads the core directly, without hopping onto the strand.
EndpointId Endpoint::id() const { return h_->core->id(); }

EndpointAddr Endpoint::addr() const { return h_->core->addr(); }

// Calls shutdown() and then waits for released(). The copy h keeps the endpoint alive until that
// wait ends, and the handle's destructor will post shutdown once more later.
asio::awaitable<void> Endpoint::close() const {
    auto h = h_;
    auto body = [h]() -> asio::awaitable<void> {
        h->core->shutdown();
        co_await h->core->released();
    };
    co_await on_strand<void>(h->core->strand, std::move(body));
}

}  // namespace qel::quic
