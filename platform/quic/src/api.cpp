// The public handles: each operation hops onto the endpoint's strand and resumes the caller on its
// own executor.
#include <algorithm>

#include "core.hpp"

namespace qel::quic {

using detail::ConnCore;
using detail::ConnectionHandle;
using detail::EndpointCore;
using detail::EndpointHandle;
using detail::on_strand;
using detail::StreamCore;
using detail::StreamHandle;

namespace {

constexpr std::uint64_t CONNECTION_REFUSED = 0x2;

using StreamPair = std::pair<std::shared_ptr<StreamHandle>, std::shared_ptr<StreamHandle>>;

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

// The connection of a stream, or what an operation on a dead handle reports.
std::expected<std::shared_ptr<ConnCore>, Error> stream_conn(const std::shared_ptr<StreamHandle>& h) {
    if (!h) return std::unexpected(Error(Error::Kind::StreamClosed, "the stream handle is empty"));
    auto c = h->core->conn.lock();
    if (!c) return std::unexpected(Error::connection_lost(CloseReason{CloseReason::Kind::Local, 0, {}}));
    return c;
}

std::optional<Error> send_check(const ConnCore& c, const StreamCore& s) {
    if (s.tx_reset) return Error(Error::Kind::StreamClosed, "stream was reset");
    if (s.tx_fin) return Error(Error::Kind::StreamClosed, "stream already finished");
    if (s.tx_stopped) {
        if (!c.is_open()) return c.failure();
        return Error(Error::Kind::StreamStopped,
                     "stream stopped by peer: code " + std::to_string(s.tx_stop_code), s.tx_stop_code);
    }
    if (!c.is_open()) return c.failure();
    return std::nullopt;
}

std::optional<Error> recv_check(const ConnCore& c, const StreamCore& s) {
    if (s.rx_reset) {
        return Error(Error::Kind::StreamReset, "stream reset by peer: code " + std::to_string(*s.rx_reset),
                     *s.rx_reset);
    }
    if (s.rx_stopped) return Error(Error::Kind::StreamClosed, "stream was stopped");
    if (!c.is_open()) return c.failure();
    return std::nullopt;
}

void append_tx(StreamCore& s, ByteView data) {
    // Bytes the transport has not seen yet may still be moved; the rest must stay put until acked.
    if (!s.tx_chunks.empty()) {
        auto& back = s.tx_chunks.back();
        if (s.tx_queued - back.size() >= s.tx_sent && back.size() + data.size() <= 65536) {
            back.insert(back.end(), data.begin(), data.end());
            s.tx_queued += data.size();
            return;
        }
    }
    s.tx_chunks.emplace_back(data.begin(), data.end());
    s.tx_queued += data.size();
}

Bytes take_rx(ConnCore& c, StreamCore& s, std::size_t max) {
    Bytes out;
    if (s.rx_front_offset == 0 && !s.rx_chunks.empty() && s.rx_chunks.front().size() <= max) {
        out = std::move(s.rx_chunks.front());
        s.rx_chunks.pop_front();
    }
    while (out.size() < max && !s.rx_chunks.empty()) {
        auto& front = s.rx_chunks.front();
        std::size_t k = std::min(front.size() - s.rx_front_offset, max - out.size());
        auto from = front.begin() + static_cast<std::ptrdiff_t>(s.rx_front_offset);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
        s.rx_front_offset += k;
        if (s.rx_front_offset == front.size()) {
            s.rx_chunks.pop_front();
            s.rx_front_offset = 0;
        }
    }
    s.rx_buffered -= out.size();
    c.consumed(s, out.size());
    return out;
}

// Dials the candidates, loopback first, each after the one before had ATTEMPT_STAGGER to answer;
// the first completed handshake wins and the other attempts are closed.
asio::awaitable<std::expected<std::shared_ptr<ConnectionHandle>, Error>> dial(
    std::shared_ptr<EndpointHandle> h, EndpointAddr addr, std::string alpn) {
    auto& core = *h->core;
    if (core.closed) co_return std::unexpected(detail::endpoint_closed_error());
    if (alpn.empty() || alpn.size() > 255) {
        co_return std::unexpected(
            Error(Error::Kind::InvalidConfig, "invalid application protocol identifier"));
    }
    std::vector<SocketAddr> candidates = addr.direct_addrs();
    if (candidates.empty()) candidates = detail::lookup(addr.id);
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const SocketAddr& a) { return a.is_loopback(); });
    std::vector<std::pair<SocketAddr, std::size_t>> usable;
    for (const auto& a : candidates) {
        auto index = core.socket_for(a);
        bool seen = std::any_of(usable.begin(), usable.end(), [&](const auto& u) { return u.first == a; });
        if (index && !seen) usable.emplace_back(a, *index);
    }
    if (usable.empty()) {
        co_return std::unexpected(Error(
            Error::Kind::NoAddress,
            (candidates.empty() ? "no address known for endpoint " : "no local socket reaches endpoint ") +
                to_string(addr.id)));
    }

    std::vector<std::shared_ptr<ConnCore>> attempts;
    std::shared_ptr<ConnCore> winner;
    struct CloseLosers {
        std::vector<std::shared_ptr<ConnCore>>& attempts;
        std::shared_ptr<ConnCore>& winner;
        ~CloseLosers() {
            for (auto& a : attempts) {
                if (a != winner) a->close_local(CloseReason::Kind::Local, 0, {}, true);
            }
        }
    } close_losers{attempts, winner};

    std::optional<Error> last_error;
    std::size_t next = 0;
    auto start_next = [&] {
        auto [remote, index] = usable[next++];
        auto c = std::make_shared<ConnCore>(h->core, false, index);
        auto r = c->init_client(core.sockets[index]->local_sa, detail::to_sockaddr(remote), addr.id, alpn);
        if (!r) {
            core.forget(*c);
            last_error = r.error();
            return;
        }
        attempts.push_back(c);
        c->flush();
    };
    start_next();
    auto stagger_at = std::chrono::steady_clock::now() + detail::ATTEMPT_STAGGER;
    asio::steady_timer timer(core.strand);
    for (;;) {
        bool any_open = false;
        for (auto& a : attempts) {
            if (a->handshake_done && a->is_open()) {
                winner = a;
                auto ch = std::make_shared<ConnectionHandle>();
                ch->core = a;
                ch->ep = h;
                ch->stage = ConnectionHandle::Stage::Connection;
                co_return ch;
            }
            if (a->is_open()) {
                any_open = true;
            } else if (auto e = a->failure()) {
                last_error = e;
            }
        }
        if (core.closed) co_return std::unexpected(detail::endpoint_closed_error());
        bool more = next < usable.size();
        if (!any_open && !more) {
            co_return std::unexpected(
                last_error.value_or(Error(Error::Kind::HandshakeFailed, "connect failed")));
        }
        if (more && (!any_open || std::chrono::steady_clock::now() >= stagger_at)) {
            start_next();
            stagger_at = std::chrono::steady_clock::now() + detail::ATTEMPT_STAGGER;
            continue;
        }
        timer.expires_at(more ? stagger_at : asio::steady_timer::time_point::max());
        for (auto& a : attempts) a->state_waiters.attach(&timer);
        struct Detach {
            std::vector<std::shared_ptr<ConnCore>>& attempts;
            asio::steady_timer* t;
            ~Detach() {
                for (auto& a : attempts) a->state_waiters.detach(t);
            }
        } detach{attempts, &timer};
        (void)co_await timer.async_wait(detail::use_tuple);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
    }
}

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
    return std::nullopt;
}

}  // namespace

// ---- handles -------------------------------------------------------------------------------------

namespace detail {

EndpointHandle::~EndpointHandle() {
    asio::post(core->strand, [c = core] { c->shutdown(); });
}

ConnectionHandle::~ConnectionHandle() {
    Stage at = stage.load();
    asio::post(core->strand, [c = core, at] {
        if (at == Stage::Incoming) {
            c->close_local(CloseReason::Kind::Local, CONNECTION_REFUSED, {}, false);
        } else {
            c->close_local(CloseReason::Kind::Local, 0, {}, true);
        }
    });
}

StreamHandle::~StreamHandle() {
    auto c = core->conn.lock();
    if (!c) return;
    asio::post(c->strand, [s = core, c, send = send_side] {
        bool live = c->conn != nullptr && c->is_open() && !s->closed;
        if (send) {
            if (!s->tx_fin && !s->tx_reset && !s->tx_stopped) {
                if (live) ngtcp2_conn_shutdown_stream_write(c->conn, s->id, 0);
                s->tx_reset = true;
                c->schedule_flush();
            }
        } else if (!s->rx_done && !s->rx_reset && !s->rx_stopped) {
            if (live && !s->rx_fin) ngtcp2_conn_shutdown_stream_read(c->conn, s->id, 0);
            s->rx_stopped = true;
            c->drop_rx(*s);
        }
    });
}

}  // namespace detail

// ---- SendStream ----------------------------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

std::uint64_t SendStream::id() const { return h_ ? static_cast<std::uint64_t>(h_->core->id) : 0; }

asio::awaitable<std::expected<void, Error>> SendStream::write_all(ByteView data) {
    auto h = h_;
    auto conn = stream_conn(h);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = *conn;
    auto body = [h, c, data]() -> asio::awaitable<std::expected<void, Error>> {
        auto& s = *h->core;
        std::size_t off = 0;
        for (;;) {
            if (auto e = send_check(*c, s)) co_return std::unexpected(*e);
            if (off == data.size()) co_return std::expected<void, Error>{};
            if (s.tx_unacked() >= detail::SEND_BUFFER_LIMIT) {
                co_await s.tx_waiters.wait(c->strand);
                continue;
            }
            std::size_t n = std::min(data.size() - off, detail::SEND_BUFFER_LIMIT - s.tx_unacked());
            append_tx(s, data.subspan(off, n));
            off += n;
            c->mark_sendable(h->core);
        }
    };
    co_return co_await on_strand<std::expected<void, Error>>(c->strand, std::move(body));
}

asio::awaitable<std::expected<void, Error>> SendStream::finish() {
    auto h = h_;
    auto conn = stream_conn(h);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = *conn;
    auto body = [h, c]() -> asio::awaitable<std::expected<void, Error>> {
        auto& s = *h->core;
        if (auto e = send_check(*c, s)) co_return std::unexpected(*e);
        s.tx_fin = true;
        c->mark_sendable(h->core);
        co_return std::expected<void, Error>{};
    };
    co_return co_await on_strand<std::expected<void, Error>>(c->strand, std::move(body));
}

void SendStream::reset(std::uint64_t code) {
    if (!h_) return;
    auto c = h_->core->conn.lock();
    if (!c) return;
    asio::post(c->strand, [s = h_->core, c, code] {
        if (s->tx_reset || s->tx_stopped || (s->tx_fin_sent && s->tx_acked == s->tx_queued)) return;
        if (c->conn && c->is_open() && !s->closed) ngtcp2_conn_shutdown_stream_write(c->conn, s->id, code);
        s->tx_reset = true;
        s->tx_waiters.notify_all();
        c->schedule_flush();
    });
}

// ---- RecvStream ----------------------------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<detail::StreamHandle> h) : h_(std::move(h)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;

std::uint64_t RecvStream::id() const { return h_ ? static_cast<std::uint64_t>(h_->core->id) : 0; }

asio::awaitable<std::expected<Bytes, Error>> RecvStream::read_exact(std::size_t n) {
    auto h = h_;
    auto conn = stream_conn(h);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = *conn;
    auto body = [h, c, n]() -> asio::awaitable<std::expected<Bytes, Error>> {
        auto& s = *h->core;
        Bytes out;
        for (;;) {
            if (out.size() == n) co_return out;
            if (s.rx_buffered > 0) {
                Bytes part = take_rx(*c, s, n - out.size());
                if (out.empty()) {
                    out = std::move(part);
                } else {
                    out.insert(out.end(), part.begin(), part.end());
                }
                continue;
            }
            if (s.rx_fin && !s.rx_reset && !s.rx_stopped) {
                s.rx_done = true;
                co_return std::unexpected(Error(Error::Kind::StreamFinishedEarly, "stream finished early"));
            }
            if (auto e = recv_check(*c, s)) co_return std::unexpected(*e);
            co_await s.rx_waiters.wait(c->strand);
        }
    };
    co_return co_await on_strand<std::expected<Bytes, Error>>(c->strand, std::move(body));
}

asio::awaitable<std::expected<std::optional<Bytes>, Error>> RecvStream::read_chunk(std::size_t max) {
    auto h = h_;
    auto conn = stream_conn(h);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = *conn;
    auto body = [h, c, max]() -> asio::awaitable<std::expected<std::optional<Bytes>, Error>> {
        auto& s = *h->core;
        for (;;) {
            if (s.rx_buffered > 0 && max > 0) co_return std::optional<Bytes>(take_rx(*c, s, max));
            if (s.rx_fin && s.rx_buffered == 0 && !s.rx_reset && !s.rx_stopped) {
                s.rx_done = true;
                co_return std::optional<Bytes>();
            }
            if (auto e = recv_check(*c, s)) co_return std::unexpected(*e);
            if (max == 0) co_return std::optional<Bytes>(Bytes{});
            co_await s.rx_waiters.wait(c->strand);
        }
    };
    co_return co_await on_strand<std::expected<std::optional<Bytes>, Error>>(c->strand, std::move(body));
}

asio::awaitable<std::expected<Bytes, Error>> RecvStream::read_to_end(std::size_t limit) {
    auto h = h_;
    auto conn = stream_conn(h);
    if (!conn) co_return std::unexpected(conn.error());
    auto c = *conn;
    auto body = [h, c, limit]() -> asio::awaitable<std::expected<Bytes, Error>> {
        auto& s = *h->core;
        Bytes out;
        for (;;) {
            if (s.rx_buffered > 0) {
                if (out.size() + s.rx_buffered > limit) {
                    co_return std::unexpected(Error(Error::Kind::ReadLimitExceeded, "read limit exceeded"));
                }
                Bytes part = take_rx(*c, s, s.rx_buffered);
                out.insert(out.end(), part.begin(), part.end());
                continue;
            }
            if (s.rx_fin && !s.rx_reset && !s.rx_stopped) {
                s.rx_done = true;
                co_return out;
            }
            if (auto e = recv_check(*c, s)) co_return std::unexpected(*e);
            co_await s.rx_waiters.wait(c->strand);
        }
    };
    co_return co_await on_strand<std::expected<Bytes, Error>>(c->strand, std::move(body));
}

void RecvStream::stop(std::uint64_t code) {
    if (!h_) return;
    auto c = h_->core->conn.lock();
    if (!c) return;
    asio::post(c->strand, [s = h_->core, c, code] {
        if (s->rx_done || s->rx_reset || s->rx_stopped) return;
        if (c->conn && c->is_open() && !s->closed && !s->rx_fin)
            ngtcp2_conn_shutdown_stream_read(c->conn, s->id, code);
        s->rx_stopped = true;
        c->drop_rx(*s);
        s->rx_waiters.notify_all();
        c->schedule_flush();
    });
}

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<detail::ConnectionHandle> h) : h_(std::move(h)) {}

const std::string& Connection::alpn() const { return h_->core->alpn; }

EndpointId Connection::remote_id() const { return h_->core->remote_id.value_or(EndpointId{}); }

std::vector<PathInfo> Connection::paths() const { return {PathInfo{h_->core->remote_addr(), false}}; }

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::open_bi() {
    auto h = h_;
    auto c = h->core;
    auto body = [h, c]() -> asio::awaitable<std::expected<StreamPair, Error>> {
        for (;;) {
            if (!c->is_open() || !c->conn) co_return std::unexpected(*c->failure());
            std::int64_t id = -1;
            int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
            if (rv == 0) {
                auto s = std::make_shared<StreamCore>(id, c);
                c->streams.emplace(id, s);
                co_return stream_handles(s, h);
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return std::unexpected(Error(Error::Kind::StreamClosed,
                                                std::string("cannot open a stream: ") + ngtcp2_strerror(rv)));
            }
            co_await c->open_waiters.wait(c->strand);
        }
    };
    auto r = co_await on_strand<std::expected<StreamPair, Error>>(c->strand, std::move(body));
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_pair(SendStream(std::move(r->first)), RecvStream(std::move(r->second)));
}

asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> Connection::accept_bi() {
    auto h = h_;
    auto c = h->core;
    auto body = [h, c]() -> asio::awaitable<std::expected<StreamPair, Error>> {
        for (;;) {
            if (!c->accept_queue.empty()) {
                auto s = c->accept_queue.front();
                c->accept_queue.pop_front();
                co_return stream_handles(s, h);
            }
            if (!c->is_open()) co_return std::unexpected(*c->failure());
            co_await c->accept_waiters.wait(c->strand);
        }
    };
    auto r = co_await on_strand<std::expected<StreamPair, Error>>(c->strand, std::move(body));
    if (!r) co_return std::unexpected(r.error());
    co_return std::make_pair(SendStream(std::move(r->first)), RecvStream(std::move(r->second)));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
    asio::post(h_->core->strand, [c = h_->core, code, text = std::string(reason)] {
        c->close_local(CloseReason::Kind::Local, code, text, true);
    });
}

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

asio::awaitable<std::expected<Connection, Error>> Connecting::handshake() {
    auto h = std::move(h_);
    if (!h)
        co_return std::unexpected(
            Error(Error::Kind::StreamClosed, "the connection attempt was already used"));
    auto c = h->core;
    auto body = [c]() -> asio::awaitable<std::optional<Error>> {
        for (;;) {
            if (c->handshake_done) co_return std::nullopt;
            if (!c->is_open()) co_return c->failure();
            co_await c->state_waiters.wait(c->strand);
        }
    };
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

asio::awaitable<std::expected<Endpoint, Error>> Endpoint::bind(asio::any_io_executor executor,
                                                               EndpointConfig config,
                                                               std::shared_ptr<void> keep_alive) {
    if (auto e = validate(config)) co_return std::unexpected(*e);
    auto core = std::make_shared<EndpointCore>(std::move(executor), std::move(config));
    auto tls = detail::TlsContext::create(core->config.secret_key, core->id);
    if (!tls) co_return std::unexpected(tls.error());
    core->tls = std::move(*tls);
    if (auto r = core->open_sockets(); !r) co_return std::unexpected(r.error());
    core->start();
    auto h = std::make_shared<EndpointHandle>();
    h->core = std::move(core);
    h->keep_alive = std::move(keep_alive);
    co_return Endpoint(std::move(h));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
    auto h = h_;
    auto body = [h]() -> asio::awaitable<std::shared_ptr<ConnectionHandle>> {
        auto& core = *h->core;
        for (;;) {
            // Only an attempt whose handshake completed: the client may still refuse one that is
            // running, and the server learns that only a flight later.
            auto it = std::find_if(core.incoming.begin(), core.incoming.end(),
                                   [](const auto& c) { return c->handshake_done && c->is_open(); });
            if (it != core.incoming.end()) {
                auto ch = std::make_shared<ConnectionHandle>();
                ch->core = std::move(*it);
                ch->ep = h;
                core.incoming.erase(it);
                co_return ch;
            }
            if (core.closed) co_return nullptr;
            co_await core.incoming_waiters.wait(core.strand);
        }
    };
    auto ch = co_await on_strand<std::shared_ptr<ConnectionHandle>>(h->core->strand, std::move(body));
    if (!ch) co_return std::nullopt;
    co_return Incoming(std::move(ch));
}

asio::awaitable<std::expected<Connection, Error>> Endpoint::connect(EndpointAddr addr,
                                                                    std::string alpn) const {
    auto h = h_;
    auto body = [h, addr = std::move(addr), alpn = std::move(alpn)]()
        -> asio::awaitable<std::expected<std::shared_ptr<ConnectionHandle>, Error>> {
        co_return co_await dial(h, addr, alpn);
    };
    auto r = co_await on_strand<std::expected<std::shared_ptr<ConnectionHandle>, Error>>(h->core->strand,
                                                                                         std::move(body));
    if (!r) co_return std::unexpected(r.error());
    co_return Connection(std::move(*r));
}

EndpointId Endpoint::id() const { return h_->core->id; }

EndpointAddr Endpoint::addr() const { return h_->core->addr; }

asio::awaitable<void> Endpoint::close() const {
    auto h = h_;
    auto body = [h]() -> asio::awaitable<void> {
        h->core->shutdown();
        co_return;
    };
    co_await on_strand<void>(h->core->strand, std::move(body));
}

}  // namespace qel::quic
