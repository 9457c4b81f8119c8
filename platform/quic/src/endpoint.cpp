// The endpoint: its UDP sockets, the table from connection id to connection, and new connections.
#include "endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "limits.hpp"
#include "qel/crypto/crypto.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace qel::quic::detail {

namespace {

constexpr std::size_t RECV_BATCH = 16;
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;

std::string key_of(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

std::string key_of(const Bytes& cid) { return key_of(cid.data(), cid.size()); }

asio::ip::udp::endpoint to_asio(const SocketAddr& a) {
    SockAddr sa = to_sockaddr(a);
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), sa.get(), sa.len);
    ep.resize(sa.len);
    return ep;
}

Error bind_error(const SocketAddr& where, const std::error_code& ec) {
    std::string text = "failed to bind " + to_string(where);
    if (ec) text += ": " + ec.message();
    return Error(Error::Kind::Bind, std::move(text));
}

// The datagram in `slot` takes its buffer; the slot gets another one.
Datagram take_datagram(Buffer& slot, std::size_t len, const SockAddr& from) {
    Datagram d{std::move(slot), len, from};
    slot = make_buffer();
    return d;
}

}  // namespace

Transmit Transmit::copy_of(ByteView data, const SockAddr& dest) {
    Transmit t{make_buffer(), data.size(), data.size(), dest};
    std::memcpy(t.bytes.get(), data.data(), data.size());
    return t;
}

// ---- the port --------------------------------------------------------------------------------------

template <class F>
void EndpointPort::call(F f) const {
    run_on(strand_, [ep = ep_, f = std::move(f)]() mutable {
        if (auto e = ep.lock()) f(*e);
    });
}

void EndpointPort::send(Transmit t) const {
    call([socket = socket_, t = std::move(t)](EndpointCore& e) mutable { e.send(socket, std::move(t)); });
}

void EndpointPort::wait_writable() const {
    call([conn = conn_, socket = socket_](EndpointCore& e) { e.wait_writable(conn, socket); });
}

void EndpointPort::cid_added(Bytes cid) const {
    call(
        [conn = conn_, cid = std::move(cid)](EndpointCore& e) mutable { e.cid_added(conn, std::move(cid)); });
}

void EndpointPort::cid_removed(Bytes cid) const {
    call([conn = conn_, cid = std::move(cid)](EndpointCore& e) { e.cid_removed(conn, cid); });
}

void EndpointPort::established() const {
    call([conn = conn_](EndpointCore& e) { e.established(conn); });
}

void EndpointPort::closed() const {
    call([conn = conn_](EndpointCore& e) { e.forget(conn); });
}

// ---- set-up ----------------------------------------------------------------------------------------

EndpointCore::EndpointCore(const asio::any_io_executor& ex, std::shared_ptr<const EndpointShared> shared)
    : strand(asio::make_strand(ex)),
      shared_(std::move(shared)),
      discovery_(make_discovery(shared_->config, strand)) {}

EndpointCore::~EndpointCore() = default;

std::expected<void, Error> EndpointCore::open_sockets() {
    std::set<TransportAddr> addrs;
    std::set<TransportAddr> published;
    for (const auto& bind_addr : shared_->config.bind_addrs) {
        auto s = std::make_unique<Socket>(asio::ip::udp::socket(strand));
        std::error_code ec;
        auto where = to_asio(bind_addr);
        s->sock.open(where.protocol(), ec);
        if (!ec && bind_addr.is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s->sock.bind(where, ec);
        if (!ec) s->sock.non_blocking(true, ec);
        if (ec) return std::unexpected(bind_error(bind_addr, ec));
        int fd = s->sock.native_handle();
        int size = SOCKET_BUFFER;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // Path MTU discovery needs datagrams that routers do not fragment.
        if (bind_addr.is_v4()) {
            int val = IP_PMTUDISC_DO;
            (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof val);
        } else {
            int val = IPV6_PMTUDISC_DO;
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof val);
        }
        auto local = s->sock.local_endpoint(ec);
        if (ec) return std::unexpected(bind_error(bind_addr, ec));
        auto l = from_sockaddr(local.data(), static_cast<socklen_t>(local.size()));
        if (!l) return std::unexpected(bind_error(bind_addr, {}));
        s->local = *l;
        s->local_sa = to_sockaddr(*l);
        if (l->is_unspecified()) {
            for (const auto& a : interface_addrs(l->is_v6(), l->port())) {
                addrs.insert(a);
                published.insert(a);
            }
            // Within the process the loopback form is always a way in.
            published.insert(l->is_v6()
                                 ? SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, l->port())
                                 : SocketAddr::v4({127, 0, 0, 1}, l->port()));
        } else {
            addrs.insert(*l);
            published.insert(*l);
        }
        sockets_.push_back(std::move(s));
    }
    addr_ = EndpointAddr{id(), std::move(addrs)};
    published_ = EndpointAddr{id(), std::move(published)};
    discovery_->publish(published_);
    return {};
}

void EndpointCore::start() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        asio::co_spawn(strand, receive_loop(i), asio::detached);
    }
}

// ---- closing ---------------------------------------------------------------------------------------

void EndpointCore::shutdown() {
    if (closed_) return;
    closed_ = true;
    discovery_->withdraw();
    std::vector<std::shared_ptr<ConnCore>> live;
    for (auto& [id, entry] : conns_) {
        if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
    handshaking_.clear();
    ready_.clear();
    incoming_waiters_.notify_all();
    // Each says its last and then forgets itself here; the sockets go once all have.
    for (auto& c : live) c->endpoint_closed();
    std::erase_if(conns_, [](const auto& kv) { return kv.second.conn.expired(); });
    release_when_idle();
}

void EndpointCore::release_when_idle() {
    if (!closed_ || released_ || !conns_.empty()) return;
    released_ = true;
    by_cid_.clear();
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        drain_pending(i);
        std::error_code ec;
        sockets_[i]->sock.close(ec);
        sockets_[i]->pending.clear();
        sockets_[i]->waiting.clear();
    }
    released_waiters_.notify_all();
}

asio::awaitable<void> EndpointCore::released() {
    while (!released_) co_await released_waiters_.wait(strand);
}

// ---- the table -------------------------------------------------------------------------------------

std::shared_ptr<ConnCore> EndpointCore::make_conn(std::size_t socket, bool server) {
    std::uint64_t n = next_conn_++;
    const auto& s = *sockets_[socket];
    EndpointPort port(weak_from_this(), strand, n, socket, s.local_sa, s.backed_up);
    auto c = std::make_shared<ConnCore>(shared_, std::move(port), connection_strand(), server);
    conns_.emplace(n, Entry{c, {}});
    return c;
}

void EndpointCore::add_route(std::uint64_t conn, const Bytes& cid) {
    auto it = conns_.find(conn);
    if (closed_ || it == conns_.end()) return;
    by_cid_[key_of(cid)] = Route{conn, it->second.conn};
    it->second.cids.push_back(cid);
}

void EndpointCore::cid_added(std::uint64_t conn, const Bytes& cid) { add_route(conn, cid); }

void EndpointCore::cid_removed(std::uint64_t conn, const Bytes& cid) {
    auto route = by_cid_.find(key_of(cid));
    if (route != by_cid_.end() && route->second.conn == conn) by_cid_.erase(route);
    if (auto it = conns_.find(conn); it != conns_.end()) std::erase(it->second.cids, cid);
}

void EndpointCore::established(std::uint64_t conn) {
    auto it = handshaking_.find(conn);
    if (it == handshaking_.end()) return;
    ready_.push_back(std::move(it->second));
    handshaking_.erase(it);
    incoming_waiters_.notify_all();
}

void EndpointCore::forget(std::uint64_t conn) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    for (const auto& cid : it->second.cids) {
        auto route = by_cid_.find(key_of(cid));
        if (route != by_cid_.end() && route->second.conn == conn) by_cid_.erase(route);
    }
    conns_.erase(it);
    handshaking_.erase(conn);
    std::erase_if(ready_, [&](const auto& c) { return c->id() == conn; });
    release_when_idle();
}

asio::awaitable<std::shared_ptr<ConnCore>> EndpointCore::next_incoming() {
    for (;;) {
        if (!ready_.empty()) {
            auto c = std::move(ready_.front());
            ready_.pop_front();
            co_return c;
        }
        if (closed_) co_return nullptr;
        co_await incoming_waiters_.wait(strand);
    }
}

std::expected<std::shared_ptr<ConnCore>, Error> EndpointCore::open_client(const SocketAddr& remote,
                                                                          std::size_t socket,
                                                                          const EndpointId& expected,
                                                                          const std::string& alpn) {
    auto c = make_conn(socket, false);
    auto cids = c->init_client(to_sockaddr(remote), expected, alpn);
    if (!cids) {
        conns_.erase(c->id());
        return std::unexpected(cids.error());
    }
    for (const auto& cid : *cids) add_route(c->id(), cid);
    c->start();
    return c;
}

std::optional<std::size_t> EndpointCore::socket_for(const SocketAddr& remote) const {
    std::optional<std::size_t> any;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        const auto& local = sockets_[i]->local;
        if (local.is_v6() != remote.is_v6()) continue;
        // A loopback socket reaches only loopback peers, and is the natural way to them.
        if (local.is_loopback()) {
            if (remote.is_loopback()) return i;
            continue;
        }
        if (!any) any = i;
    }
    return any;
}

// ---- input -----------------------------------------------------------------------------------------

asio::awaitable<void> EndpointCore::receive_loop(std::size_t index) {
    auto self = shared_from_this();
    std::array<Buffer, RECV_BATCH> slots;
    for (auto& b : slots) b = make_buffer();
    std::array<mmsghdr, RECV_BATCH> msgs{};
    std::array<iovec, RECV_BATCH> iovs{};
    std::array<sockaddr_storage, RECV_BATCH> froms{};
    // Each connection gets the datagrams of one round together, and answers them once.
    std::vector<std::pair<std::shared_ptr<ConnCore>, std::vector<Datagram>>> batches;
    while (!closed_) {
        auto& s = *sockets_[index];
        auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
        if (closed_) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        for (int round = 0; round < 8 && !closed_; ++round) {
            for (std::size_t i = 0; i < RECV_BATCH; ++i) {
                iovs[i] = iovec{slots[i].get(), BUFFER_SIZE};
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_name = &froms[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_len = 0;
            }
            int n = recvmmsg(s.sock.native_handle(), msgs.data(), RECV_BATCH, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;  // EAGAIN, or an error report of an earlier send: nothing to read now
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
                SockAddr from =
                    copy_sockaddr(reinterpret_cast<const sockaddr*>(&froms[i]), msgs[i].msg_hdr.msg_namelen);
                std::size_t len = msgs[i].msg_len;
                auto c = route(index, from, slots[i].get(), len);
                if (!c || c->inbox_bytes() + len > MAX_INBOX_BYTES) continue;
                auto batch =
                    std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == c; });
                if (batch == batches.end())
                    batch = batches.emplace(batches.end(), std::move(c), std::vector<Datagram>{});
                batch->second.push_back(take_datagram(slots[i], len, from));
            }
            for (auto& [c, batch] : batches) c->deliver(std::move(batch));
            batches.clear();
            if (static_cast<std::size_t>(n) < RECV_BATCH) break;
        }
    }
}

std::shared_ptr<ConnCore> EndpointCore::route(std::size_t index, const SockAddr& from,
                                              const std::uint8_t* data, std::size_t len) {
    if (len == 0) return nullptr;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, SCID_LEN);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(index, from, vc);
        return nullptr;
    }
    if (rv != 0) return nullptr;

    auto it = by_cid_.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        if (auto c = it->second.core.lock()) return c;
        by_cid_.erase(it);
    }
    if (closed_ || vc.version == 0) return nullptr;  // a short header for a connection we do not know

    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    if (handshaking_.size() + ready_.size() >= MAX_PENDING_INCOMING || conns_.size() >= MAX_CONNECTIONS) {
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
        ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                              &hd.dcid, CONNECTION_REFUSED, nullptr, 0);
        if (n > 0) send(index, Transmit::copy_of(ByteView(buf).first(static_cast<std::size_t>(n)), from));
        return nullptr;
    }
    auto c = make_conn(index, true);
    auto cids = c->init_server(from, hd);
    if (!cids) {
        conns_.erase(c->id());
        return nullptr;
    }
    for (const auto& cid : *cids) add_route(c->id(), cid);
    handshaking_.emplace(c->id(), c);
    return c;
}

void EndpointCore::send_version_negotiation(std::size_t index, const SockAddr& to,
                                            const ngtcp2_version_cid& vc) {
    // Answer only datagrams large enough to be a client's first flight, so we amplify nothing.
    std::array<std::uint8_t, 256> buf{};
    std::uint8_t unused = 0;
    crypto::random_bytes({&unused, 1});
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send(index, Transmit::copy_of(ByteView(buf).first(static_cast<std::size_t>(n)), to));
}

// ---- output ----------------------------------------------------------------------------------------

namespace {

// One sendmsg, segmented by the kernel when `segment` is shorter than `len`. Returns 0 or errno.
int send_segmented(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment,
                   const SockAddr& dest) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dest.get());
    msg.msg_namelen = dest.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    if (segment < len) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(segment);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    for (;;) {
        if (sendmsg(fd, &msg, 0) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The same datagrams one by one, batched in sendmmsg. Returns 0, or errno with `sent` telling how far
// it got.
int send_each(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment, const SockAddr& dest,
              std::size_t& sent) {
    std::array<mmsghdr, MAX_GSO_SEGMENTS> msgs{};
    std::array<iovec, MAX_GSO_SEGMENTS> iovs{};
    std::size_t count = 0;
    for (std::size_t off = sent; off < len && count < MAX_GSO_SEGMENTS; off += segment, ++count) {
        iovs[count] = iovec{const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
        msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(dest.get());
        msgs[count].msg_hdr.msg_namelen = dest.len;
        msgs[count].msg_hdr.msg_iov = &iovs[count];
        msgs[count].msg_hdr.msg_iovlen = 1;
    }
    std::size_t done = 0;
    while (done < count) {
        int n = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(count - done), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (int i = 0; i < n; ++i) sent += iovs[done + static_cast<std::size_t>(i)].iov_len;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

int EndpointCore::try_send(std::size_t index, const std::uint8_t* data, std::size_t len, std::size_t segment,
                           const SockAddr& dest, std::size_t& sent) {
    auto& s = *sockets_[index];
    int fd = s.sock.native_handle();
    if (segment < len && s.gso && sent == 0) {
        int err = send_segmented(fd, data, len, segment, dest);
        if (err == 0) {
            sent = len;
            return 0;
        }
        if (err != EIO && err != EINVAL && err != EOPNOTSUPP && err != ENOPROTOOPT) return err;
        s.gso = false;  // no segmentation offload here
    }
    if (segment >= len) {
        int err = send_segmented(fd, data, len, len, dest);
        if (err == 0) sent = len;
        return err;
    }
    while (sent < len) {
        if (int err = send_each(fd, data, len, segment, dest, sent); err != 0) return err;
    }
    return 0;
}

void EndpointCore::send(std::size_t index, Transmit t) {
    auto& s = *sockets_[index];
    if (!s.sock.is_open()) return;  // closed: the datagrams are lost, as on a dead link
    if (s.blocked()) {
        s.pending.push_back(Queued{std::move(t)});
        return;
    }
    std::size_t sent = 0;
    int err = try_send(index, t.bytes.get(), t.len, t.segment, t.dest, sent);
    // Sent, or an unreachable network and the like: lost datagrams, which the transport handles.
    if (!would_block(err)) return;
    s.pending.push_back(Queued{std::move(t), sent});
    s.backed_up->store(true, std::memory_order_release);
    asio::co_spawn(
        strand,
        [self = shared_from_this(), index]() -> asio::awaitable<void> {
            auto& sock = *self->sockets_[index];
            while (sock.blocked() && sock.sock.is_open()) {
                auto [ec] = co_await sock.sock.async_wait(asio::ip::udp::socket::wait_write, use_tuple);
                if (ec) break;
                self->drain_pending(index);
            }
        },
        asio::detached);
}

void EndpointCore::drain_pending(std::size_t index) {
    auto& s = *sockets_[index];
    if (!s.sock.is_open()) return;
    while (!s.pending.empty()) {
        auto& q = s.pending.front();
        // Whole datagrams went out, so what is left starts at a datagram.
        std::size_t sent = 0;
        int err = try_send(index, q.t.bytes.get() + q.sent, q.t.len - q.sent, q.t.segment, q.t.dest, sent);
        if (would_block(err)) {
            q.sent += sent;
            return;
        }
        s.pending.pop_front();
    }
    s.backed_up->store(false, std::memory_order_release);
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting) {
        if (auto c = w.lock()) c->writable();
    }
}

void EndpointCore::wait_writable(std::uint64_t conn, std::size_t socket) {
    auto it = conns_.find(conn);
    if (it == conns_.end()) return;
    auto c = it->second.conn.lock();
    if (!c) return;
    auto& s = *sockets_[socket];
    if (!s.blocked()) {
        c->writable();
        return;
    }
    for (const auto& w : s.waiting) {
        if (w.lock() == c) return;
    }
    s.waiting.push_back(c);
}

}  // namespace qel::quic::detail
