// The endpoint: its UDP sockets, the table from connection id to connection, and new connections.
#include "endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "limits.hpp"
#include "qel/crypto/crypto.hpp"

namespace qel::quic::detail {

namespace {

// Number of datagrams one recvmmsg call asks for. receive_loop runs at most 8 such rounds per
// readiness wake-up, so it reads up to 8 × 16 = 128 datagrams before it waits again.
constexpr std::size_t RECV_BATCH = 16;
// 4 × 1024 × 1024 = 4194304 bytes, requested for both the receive and the send kernel buffer.
// open_sockets ignores whether the kernel grants the size.
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;

// Makes a map key from raw bytes, copied byte for byte with the given length, so ids that contain
// zero bytes keep their full length. For example, an 8-byte id gives an 8-character key.
std::string key_of(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

// Gives the same key for an owned id as for raw bytes, so a lookup made from a packet's pointer
// and length finds a route that was added from Bytes.
std::string key_of(const Bytes& cid) { return key_of(cid.data(), cid.size()); }

// Copies the sockaddr bytes straight into the asio endpoint. The resize then records the length,
// so asio reads the endpoint as IPv4 or IPv6 according to the stored family.
asio::ip::udp::endpoint to_asio(const SocketAddr& a) {
    SockAddr sa = to_sockaddr(a);
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), sa.get(), sa.len);
    ep.resize(sa.len);
    return ep;
}

// Who sent a connection attempt, as far as the sender cannot choose it freely: an IPv4 address, or
// the /64 of an IPv6 one (a host is given a whole /64 to pick from), but the whole address on the
// link, where every host shares fe80::/64.
std::string source_of(const SockAddr& from) {
    // The key is the 4 address bytes and the port is ignored, so every port of one IPv4 host
    // counts as one source.
    if (from.get()->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(from.get());
        return key_of(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4);
    }
    if (from.get()->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from.get());
        const std::uint8_t* a = in6->sin6_addr.s6_addr;
        // A v4-mapped address (::ffff:a.b.c.d) keys on its last 4 bytes. It therefore shares its
        // count with the same sender over plain IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return key_of(a + 12, 4);
        // The key is the first 8 bytes (the /64), or all 16 bytes for a link-local address.
        return key_of(a, IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) ? 16 : 8);
    }
    // Any other family gets an empty key, so all such senders share a single count in
    // pending_from_.
    return {};
}

// ec is empty when the failure came from converting the local address rather than from a socket
// call, and then the text names no cause.
Error bind_error(const SocketAddr& where, const std::error_code& ec) {
    std::string text = "failed to bind " + to_string(where);
    if (ec) text += ": " + ec.message();
    return Error(Error::Kind::Bind, std::move(text));
}

}  // namespace

// A packet of at most SMALL_PACKET bytes is copied out, and the receive slot stays for reuse. A
// larger packet takes the slot's buffer itself, and a fresh buffer from make_buffer replaces it,
// so the next recvmmsg round has a buffer in every slot.
Datagram take_datagram(Buffer& slot, std::size_t len, const SockAddr& from) {
    if (len <= SMALL_PACKET) return Datagram{copy_buffer(ByteView(slot.get(), len)), len, from};
    Datagram d{std::move(slot), len, from};
    slot = make_buffer();
    return d;
}

// The copy frees the caller's buffer at once. Both length and segment are data.size(), so
// send_relayed cuts the data into a single piece.
Transmit Transmit::copy_of(ByteView data, const SockAddr& dest) {
    return Transmit{copy_buffer(data), data.size(), data.size(), dest};
}

// ---- the port --------------------------------------------------------------------------------------

template <class F>
void EndpointPort::call(F f) const {
    // The endpoint is held only weakly, so a call that runs on the strand after the endpoint is
    // gone does nothing.
    run_on(strand_, [ep = ep_, f = std::move(f)]() mutable {
        if (auto e = ep.lock()) f(*e);
    });
}

// ahead counts calls that are posted but have not run yet, and send uses it to decide whether it
// may write directly. If it could write while an earlier ordered call was still queued, that call
// would be overtaken. held also counts a send whose direct write would block. The release
// decrements pair with the acquire load in send.
template <class F>
void EndpointPort::call_ordered(F f, bool held) const {
    // A relayed connection reaches its socket only through the endpoint: its calls keep their order.
    if (relayed_) return call(std::move(f));
    order_->ahead.fetch_add(1, std::memory_order_relaxed);
    if (held) order_->held.fetch_add(1, std::memory_order_relaxed);
    run_on(strand_, [ep = ep_, order = order_, held, f = std::move(f)]() mutable {
        if (auto e = ep.lock()) f(*e);
        if (held) order->held.fetch_sub(1, std::memory_order_release);
        order->ahead.fetch_sub(1, std::memory_order_release);
    });
}

// The fast path writes from the calling thread only when no relay is involved, no ordered call of
// this port is waiting on the strand and the socket is not backed up. In every other case, and
// when the direct write would block, the transmit goes to EndpointCore::send on the strand. sent
// passes along how much the direct attempt already wrote, so the strand side resumes after it.
void EndpointPort::send(Transmit t) const {
    std::size_t sent = 0;
    bool held = false;
    if (!relayed_ && order_->ahead.load(std::memory_order_acquire) == 0 &&
        !wire_->backed_up.load(std::memory_order_acquire)) {
        // Sent, or an unreachable network and the like: lost datagrams, which the transport handles.
        if (!would_block(wire_->send(t.bytes.get(), t.len, t.segment, t.dest, sent))) return;
        held = true;
    }
    // Posted as an ordered call, so any later send from this port also waits behind it instead of
    // writing directly.
    call_ordered([socket = socket_, relayed = relayed_, sent,
                  t = std::move(t)](EndpointCore& e) mutable { e.send(socket, std::move(t), relayed, sent); },
                 held);
}

// The endpoint either calls writable() at once or puts the connection on the socket's waiting
// list, which drain_pending empties.
void EndpointPort::wait_writable() const {
    call([conn = conn_, socket = socket_](EndpointCore& e) { e.wait_writable(conn, socket); });
}

// Ordered like sends: until the route exists, ahead is non-zero, so a later send from this port
// cannot reach the peer before a reply to the new id can be routed.
void EndpointPort::cid_added(Bytes cid) const {
    call_ordered(
        [conn = conn_, cid = std::move(cid)](EndpointCore& e) mutable { e.cid_added(conn, std::move(cid)); });
}

// Not ordered. cid_removed drops a route only if the route still belongs to this connection.
void EndpointPort::cid_removed(Bytes cid) const {
    call([conn = conn_, cid = std::move(cid)](EndpointCore& e) { e.cid_removed(conn, cid); });
}

void EndpointPort::established() const {
    call([conn = conn_](EndpointCore& e) { e.established(conn); });
}

// The connection's entry, routes and queue places are all removed in forget.
void EndpointPort::closed() const {
    call([conn = conn_](EndpointCore& e) { e.forget(conn); });
}

// ---- set-up ----------------------------------------------------------------------------------------

EndpointCore::EndpointCore(const asio::any_io_executor& ex, std::shared_ptr<const EndpointShared> shared)
    : strand(asio::make_strand(ex)), shared_(std::move(shared)) {}

EndpointCore::~EndpointCore() = default;

// For each bind address, open_sockets opens the socket, sets v6-only, binds and sets non-blocking
// mode; the first failure returns a Bind error. addrs feeds addr(), and published feeds discovery.
// The two sets differ only by the loopback form added for wildcard binds.
std::expected<void, Error> EndpointCore::open_sockets() {
    std::set<TransportAddr> addrs;
    std::set<TransportAddr> published;
    for (const auto& bind_addr : shared_->config.bind_addrs) {
        auto s = std::make_unique<Socket>(asio::ip::udp::socket(strand));
        std::error_code ec;
        auto where = to_asio(bind_addr);
        s->sock.open(where.protocol(), ec);
        // With v6-only set, a [::] socket receives no IPv4 traffic; IPv4 is left to a socket bound
        // for it.
        if (!ec && bind_addr.is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s->sock.bind(where, ec);
        // Ports call Wire::send from other threads and must get would-block back instead of
        // waiting, and the strand must never stall on a write.
        if (!ec) s->sock.non_blocking(true, ec);
        if (ec) return std::unexpected(bind_error(bind_addr, ec));
        int fd = s->sock.native_handle();
        // make_conn hands this Wire to each port made for the socket, which lets connections write
        // to the descriptor without going through the strand.
        s->wire = std::make_shared<Wire>(fd);
        // If the kernel refuses a size, the default buffer stays; failures are ignored.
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
        // Read back after bind, so a bind to port 0 reports the port the kernel chose.
        auto local = s->sock.local_endpoint(ec);
        if (ec) return std::unexpected(bind_error(bind_addr, ec));
        auto l = from_sockaddr(local.data(), static_cast<socklen_t>(local.size()));
        if (!l) return std::unexpected(bind_error(bind_addr, {}));
        s->local = *l;
        s->local_sa = to_sockaddr(*l);
        // A wildcard bind is reported as every interface address of its family, each with the
        // bound port.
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
    // One batch list per socket, indexed like sockets_, shared by receive_loop and relay_data.
    batches_.resize(sockets_.size());
    // These flags tell make_discovery whether any socket reaches past loopback and whether any
    // bound address is public.
    bool beyond_loopback = false, public_interface = false;
    for (const auto& s : sockets_) beyond_loopback = beyond_loopback || !s->local.is_loopback();
    for (const auto& a : addrs) {
        if (const auto* ip = std::get_if<SocketAddr>(&a))
            public_interface = public_interface || is_public(*ip);
    }
    discovery_ = make_discovery(shared_->config, strand, beyond_loopback, public_interface);
    bound_ = std::move(addrs);
    bound_published_ = std::move(published);
    addresses_changed();
    return {};
}

// addr_ is written under this mutex and copied out under it, so readers off the strand get a whole
// value. published_ is not guarded and stays on the strand.
EndpointAddr EndpointCore::addr() const {
    std::lock_guard lock(addr_mutex_);
    return addr_;
}

// addresses_changed rebuilds both sets from the bound ones. It adds the relay's URL, and a public
// mapped address, only while the allocation holds. It runs after open_sockets and on relay state
// changes.
void EndpointCore::addresses_changed() {
    std::set<TransportAddr> addrs = bound_, published = bound_published_;
    if (relay_ && relay_->client->state() == turn::Client::State::Allocated) {
        // Joins the server with the relayed address; relayed_candidates reads such a URL back with
        // parse_relay_url.
        const RelayUrl url{relay_url(relay_->server, *relay_->client->relayed_addr())};
        addrs.insert(url);
        published.insert(url);
        // Where the relay saw us come from: others may reach us there directly, or after a punch.
        if (auto mapped = relay_->client->mapped_addr(); mapped && is_public(*mapped)) {
            addrs.insert(*mapped);
            published.insert(*mapped);
        }
    }
    {
        std::lock_guard lock(addr_mutex_);
        addr_ = EndpointAddr{id(), std::move(addrs)};
    }
    published_ = EndpointAddr{id(), std::move(published)};
    // After shutdown, discovery has withdrawn, so a late state change does not publish the address
    // again.
    if (!closed_) discovery_->publish(published_);
}

// start spawns one receive coroutine per socket. For the relay it uses only the first server in
// the map that has a socket of its family (socket_for); there is no relay with the loopback
// option, with relaying disabled, or when there is no map.
void EndpointCore::start() {
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        asio::co_spawn(strand, receive_loop(i), asio::detached);
    }
    const auto& config = shared_->config;
    if (config.loopback_option || config.relay_mode == RelayMode::Disabled) return;
    const auto map = config.relay_mode == RelayMode::Custom ? config.relay_map : default_relay_map();
    if (!map) return;
    for (const auto& server : map->servers) {
        if (auto socket = socket_for(server.addr)) {
            run_on(strand, [self = shared_from_this(), server, socket = *socket] {
                self->start_relay(server, socket);
            });
            return;
        }
    }
}

// ---- closing ---------------------------------------------------------------------------------------

void EndpointCore::shutdown() {
    // Repeated calls return here, so shutdown runs once.
    if (closed_) return;
    closed_ = true;
    if (discovery_) discovery_->withdraw();
    if (relay_) {
        relay_->client->close(turn::Clock::now());
        relay_->timer.cancel();
        relay_->changed.notify_all();
    }
    // Strong references are taken first, so every connection stays alive while endpoint_closed
    // runs for it.
    std::vector<std::shared_ptr<ConnCore>> live;
    for (auto& [id, entry] : conns_) {
        if (auto c = entry.conn.lock()) live.push_back(std::move(c));
    }
    handshaking_.clear();
    ready_.clear();
    pending_source_.clear();
    pending_from_.clear();
    // next_incoming wakes, finds ready_ empty and closed_ set, and returns nullptr.
    incoming_waiters_.notify_all();
    // Each says its last and then forgets itself here; the sockets go once all have.
    for (auto& c : live) c->endpoint_closed();
    // Entries whose connection is already destroyed are dropped here. Otherwise they would keep
    // conns_ non-empty and hold off release_when_idle.
    std::erase_if(conns_, [](const auto& kv) { return kv.second.conn.expired(); });
    release_when_idle();
}

void EndpointCore::release_when_idle() {
    // This runs once, only after shutdown and only when no connection entry is left. forget calls
    // it after each removal, so the last one to go releases the sockets.
    if (!closed_ || released_ || !conns_.empty()) return;
    released_ = true;
    by_cid_.clear();
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
        // Datagrams still queued, such as final closes, get one last try while the descriptor is
        // open.
        drain_pending(i);
        // No connection sends on the descriptor any more when it closes.
        sockets_[i]->wire->close();
        std::error_code ec;
        sockets_[i]->sock.close(ec);
        sockets_[i]->pending.clear();
        sockets_[i]->pending_bytes = 0;
        sockets_[i]->waiting.clear();
    }
    released_waiters_.notify_all();
}

// A waiter also wakes when released_waiters_ is notified for another reason, so the loop checks
// the flag again.
asio::awaitable<void> EndpointCore::released() {
    while (!released_) co_await released_waiters_.wait(strand);
}

// ---- the table -------------------------------------------------------------------------------------

std::shared_ptr<ConnCore> EndpointCore::make_conn(std::size_t socket, bool server, bool relayed) {
    // Ids come from a counter and are not reused within the endpoint. The port carries the socket
    // index, local address and shared Wire. The entry starts with no ids, and the caller adds
    // routes or erases the entry if initialisation fails.
    std::uint64_t n = next_conn_++;
    const auto& s = *sockets_[socket];
    EndpointPort port(weak_from_this(), strand, n, socket, s.local_sa, s.wire, relayed);
    auto c = std::make_shared<ConnCore>(shared_, std::move(port), connection_strand(), server);
    conns_.emplace(n, Entry{c, {}});
    return c;
}

// add_route ignores the call after shutdown or for an unknown connection. An id already routed is
// taken over by the newest connection that adds it. The id is also kept in the entry, so forget
// can remove its route.
void EndpointCore::add_route(std::uint64_t conn, const Bytes& cid) {
    auto it = conns_.find(conn);
    if (closed_ || it == conns_.end()) return;
    by_cid_[key_of(cid)] = Route{conn, it->second.conn};
    it->second.cids.push_back(cid);
}

void EndpointCore::cid_added(std::uint64_t conn, const Bytes& cid) { add_route(conn, cid); }

// The route is dropped only if it still points at this connection, so an id taken over by another
// connection keeps its route.
void EndpointCore::cid_removed(std::uint64_t conn, const Bytes& cid) {
    auto route = by_cid_.find(key_of(cid));
    if (route != by_cid_.end() && route->second.conn == conn) by_cid_.erase(route);
    if (auto it = conns_.find(conn); it != conns_.end()) std::erase(it->second.cids, cid);
}

// Only server connections wait in handshaking_, so a client's call returns here. Otherwise the
// connection moves to ready_, and waiting acceptors wake.
void EndpointCore::established(std::uint64_t conn) {
    auto it = handshaking_.find(conn);
    if (it == handshaking_.end()) return;
    // The key is fixed once the handshake completed, and this call came after that.
    if (it->second->relayed() && it->second->remote_id) punch_toward(*it->second->remote_id);
    ready_.push_back(std::move(it->second));
    handshaking_.erase(it);
    incoming_waiters_.notify_all();
}

// forget removes the routes this connection still owns, then its entry, its place in either queue
// and its per-source count, and finally lets the endpoint release if it is closing.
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
    no_longer_pending(conn);
    release_when_idle();
}

// Taking a connection frees its per-source count, so a source's slots count only until their
// connections are accepted. Once the endpoint is closed and ready_ is empty, it returns nullptr.
asio::awaitable<std::shared_ptr<ConnCore>> EndpointCore::next_incoming() {
    for (;;) {
        if (!ready_.empty()) {
            auto c = std::move(ready_.front());
            ready_.pop_front();
            no_longer_pending(c->id());
            co_return c;
        }
        if (closed_) co_return nullptr;
        co_await incoming_waiters_.wait(strand);
    }
}

std::expected<std::shared_ptr<ConnCore>, Error> EndpointCore::open_client(const SocketAddr& remote,
                                                                          std::size_t socket,
                                                                          const EndpointId& expected,
                                                                          const std::string& alpn,
                                                                          bool relayed) {
    // A client gets no per-source count and never enters handshaking_, so established ignores it.
    auto c = make_conn(socket, false, relayed);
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
    // Keeps the endpoint alive for as long as the coroutine runs.
    auto self = shared_from_this();
    std::array<Buffer, RECV_BATCH> slots;
    for (auto& b : slots) b = make_buffer();
    std::array<mmsghdr, RECV_BATCH> msgs{};
    std::array<iovec, RECV_BATCH> iovs{};
    std::array<sockaddr_storage, RECV_BATCH> froms{};
    // Each connection gets the datagrams of one round together, and answers them once.
    Batches& batches = batches_[index];
    bool relay_seen = false;
    // The loop waits for readability through asio, then reads straight from the descriptor with
    // recvmmsg, in batches.
    while (!closed_) {
        auto& s = *sockets_[index];
        auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
        if (closed_) break;
        if (ec) {
            // Once the socket is closed, the wait fails with one of these codes and the loop ends;
            // any other error just waits again.
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        for (int round = 0; round < 8 && !closed_; ++round) {
            for (std::size_t i = 0; i < RECV_BATCH; ++i) {
                iovs[i] = iovec{slots[i].get(), BUFFER_SIZE};
                // recvmmsg overwrites the name length, flags and byte count, so every round
                // rebuilds the headers. Slots whose buffer take_datagram replaced also get the new
                // pointer.
                msgs[i].msg_hdr = msghdr{};
                msgs[i].msg_hdr.msg_name = &froms[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_len = 0;
            }
            int n = recvmmsg(s.sock.native_handle(), msgs.data(), RECV_BATCH, MSG_DONTWAIT, nullptr);
            if (n < 0) {
                // An interrupted call starts a new round, which counts toward the 8.
                if (errno == EINTR) continue;
                break;  // EAGAIN, or an error report of an earlier send: nothing to read now
            }
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
                // A datagram longer than BUFFER_SIZE arrives cut short and is dropped whole.
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
                SockAddr from =
                    copy_sockaddr(reinterpret_cast<const sockaddr*>(&froms[i]), msgs[i].msg_hdr.msg_namelen);
                std::size_t len = msgs[i].msg_len;
                // On the relay's socket, traffic from the relay server goes to the TURN client
                // instead of being routed.
                if (relay_ && index == relay_->socket &&
                    from_sockaddr(from.get(), from.len) == relay_->server) {
                    // What it relays for peers joins `batches` (relay_data).
                    relay_->client->on_datagram(ByteView(slots[i].get(), len), turn::Clock::now());
                    relay_seen = true;
                    continue;
                }
                auto c = route(index, from, slots[i].get(), len);
                // Checked before the packet is taken, so a connection that is behind costs no copy.
                if (!c || c->inbox_bytes() + Datagram::held_for(len) > MAX_INBOX_BYTES) continue;
                add_to_batch(batches, std::move(c), take_datagram(slots[i], len, from));
            }
            // on_datagram may have moved the TURN client's next deadline, so the timer is set
            // again.
            if (relay_seen) arm_relay_timer();
            relay_seen = false;
            // Each connection gets all its datagrams of the round in one deliver call, including
            // relayed ones that relay_data added during on_datagram.
            for (auto& [c, batch] : batches) c->deliver(std::move(batch));
            batches.clear();
            // A short read means the socket is empty for now.
            if (static_cast<std::size_t>(n) < RECV_BATCH) break;
        }
    }
}

// route returns the connection a datagram belongs to. For an acceptable new Initial it creates a
// server connection. nullptr means the datagram is dropped, sometimes after an answer has been
// sent.
std::shared_ptr<ConnCore> EndpointCore::route(std::size_t index, const SockAddr& from,
                                              const std::uint8_t* data, std::size_t len, bool relayed) {
    if (len == 0) return nullptr;
    ngtcp2_version_cid vc{};
    // SCID_LEN is the length assumed for a short header's destination id, which carries no length
    // field.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, SCID_LEN);
    // An unsupported version gets a version negotiation packet instead of a connection.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(index, from, vc, relayed);
        return nullptr;
    }
    if (rv != 0) return nullptr;

    auto it = by_cid_.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        // A route whose connection is gone is pruned here, on first use.
        if (auto c = it->second.core.lock()) return c;
        by_cid_.erase(it);
    }
    if (closed_ || vc.version == 0) return nullptr;  // a short header for a connection we do not know

    ngtcp2_pkt_hd hd{};
    // ngtcp2_accept rejects anything that is not a client Initial a server may accept.
    if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
    // pending counts server connections still handshaking plus those ready but not yet taken by
    // next_incoming.
    const std::size_t pending = handshaking_.size() + ready_.size();
    if (pending >= MAX_PENDING_INCOMING || conns_.size() >= MAX_CONNECTIONS) {
        refuse(index, from, hd, CONNECTION_REFUSED, relayed);
        return nullptr;
    }
    // Anyone can send Initials from addresses that are not theirs, and each would hold a slot until
    // its handshake times out. Once half the slots are taken, only a sender that shows it receives at
    // its address (by echoing a token sent there) gets one; the rest get the token, which costs no
    // state and is smaller than what asked for it.
    std::optional<ngtcp2_cid> retried_from;
    // The first byte marks the kind of token; only retry tokens are treated specially.
    const bool retry_token = hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    // We hand out no other tokens, so any other is as good as none, and a client's own first id is at
    // least this long (ngtcp2_accept lets any token skip that check).
    if (!retry_token && hd.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return nullptr;
    const std::string source = source_of(from);
    if (retry_token) {
        const auto& secret = shared_->retry_secret;
        ngtcp2_cid odcid{};
        if (ngtcp2_crypto_verify_retry_token(
                &odcid, hd.token.base, hd.token.len, secret.data(), secret.size(), hd.version, from.get(),
                from.len, &hd.dcid,
                static_cast<ngtcp2_duration>(std::chrono::nanoseconds(RETRY_TOKEN_LIFETIME).count()),
                now_ts()) != 0) {
            refuse(index, from, hd, NGTCP2_INVALID_TOKEN, relayed);
            return nullptr;
        }
        // A sender who receives at its address can echo as many tokens as it likes: it gets no more
        // than its share of what is left. Past that its Initial is dropped, as a full socket would
        // drop it: the client sends it again, and gets in once its earlier attempts are done with
        // (a burst of connections from one host is slowed, not refused).
        const auto held = pending_from_.find(source);
        // A source already holding MAX_PENDING_PER_SOURCE slots is dropped only while pending is
        // at least RETRY_ABOVE. Below that, a valid token always gets in.
        if (pending >= RETRY_ABOVE && held != pending_from_.end() && held->second >= MAX_PENDING_PER_SOURCE)
            return nullptr;
        // odcid is the id the client first sent, recovered from the token; init_server needs it
        // for its handshake.
        retried_from = odcid;
    } else if (pending >= RETRY_ABOVE) {
        // Half full and no token: the client gets a Retry and no state is kept.
        send_retry(index, from, hd, relayed);
        return nullptr;
    }
    auto c = make_conn(index, true, relayed);
    // If init_server fails, the entry is erased, so no slot is held and no per-source count is
    // added.
    auto cids = c->init_server(from, hd, retried_from ? &*retried_from : nullptr);
    if (!cids) {
        conns_.erase(c->id());
        return nullptr;
    }
    for (const auto& cid : *cids) add_route(c->id(), cid);
    handshaking_.emplace(c->id(), c);
    // The slot counts against its source until next_incoming takes the connection or forget
    // removes it.
    ++pending_from_[source];
    pending_source_.emplace(c->id(), source);
    return c;
}

// The count is decremented, and the source is erased when its count reaches zero, so pending_from_
// holds only sources with slots taken.
void EndpointCore::no_longer_pending(std::uint64_t conn) {
    auto it = pending_source_.find(conn);
    if (it == pending_source_.end()) return;
    auto from = pending_from_.find(it->second);
    if (from != pending_from_.end() && --from->second == 0) pending_from_.erase(from);
    pending_source_.erase(it);
}

void EndpointCore::answer(std::size_t index, const SockAddr& to, ByteView buf, ngtcp2_ssize written,
                          bool relayed) {
    // A negative result is an error from the writer, and zero means nothing was written.
    if (written <= 0) return;  // the packet could not be made: the attempt goes unanswered
    send(index, Transmit::copy_of(buf.first(static_cast<std::size_t>(written)), to), relayed);
}

void EndpointCore::refuse(std::size_t index, const SockAddr& to, const ngtcp2_pkt_hd& hd, std::uint64_t code,
                          bool relayed) {
    // Source and destination ids are swapped, because the packet goes back to the client and must
    // carry its ids the other way around.
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                          &hd.dcid, code, nullptr, 0);
    answer(index, to, ByteView(buf), n, relayed);
}

void EndpointCore::send_retry(std::size_t index, const SockAddr& to, const ngtcp2_pkt_hd& hd, bool relayed) {
    const auto& secret = shared_->retry_secret;
    // The new id is the one the client must use next. The token binds it to the client's address
    // and its first id, so ngtcp2_crypto_verify_retry_token in route can check both later.
    const ngtcp2_cid scid = random_cid(SCID_LEN);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), secret.data(), secret.size(), hd.version, to.get(), to.len, &scid, &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
    const ngtcp2_ssize n =
        ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                  static_cast<std::size_t>(tokenlen));
    answer(index, to, ByteView(buf), n, relayed);
}

void EndpointCore::send_version_negotiation(std::size_t index, const SockAddr& to,
                                            const ngtcp2_version_cid& vc, bool relayed) {
    // Answer only datagrams large enough to be a client's first flight, so we amplify nothing.
    std::array<std::uint8_t, 256> buf{};
    // One random byte fills the header's unused bits.
    std::uint8_t unused = 0;
    crypto::random_bytes({&unused, 1});
    // Version 1 is the only version offered.
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, versions, 1);
    answer(index, to, ByteView(buf), n, relayed);
}

// ---- output ----------------------------------------------------------------------------------------

void EndpointCore::send(std::size_t index, Transmit t, bool relayed, std::size_t sent) {
    // send on the strand runs relayed transmits through TURN and drops datagrams for a closed
    // socket. While the socket counts as blocked, a new transmit queues behind the others, which
    // keeps their order. When a direct write would block, the transmit is queued, backed_up stops
    // the ports' fast path, and a coroutine drains the queue each time the socket becomes
    // writable.
    if (relayed) return send_relayed(t);
    auto& s = *sockets_[index];
    if (!s.sock.is_open()) return;  // closed: the datagrams are lost, as on a dead link
    if (s.blocked()) {
        hold(s, std::move(t), sent);
        return;
    }
    int err = s.wire->send(t.bytes.get(), t.len, t.segment, t.dest, sent);
    // Sent, or an unreachable network and the like: lost datagrams, which the transport handles.
    if (!would_block(err)) return;
    hold(s, std::move(t), sent);
    s.wire->backed_up.store(true, std::memory_order_release);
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

// sent is kept with the transmit, so drain_pending resumes after what was already written. Past
// MAX_PENDING_BYTES the transmit is dropped whole.
void EndpointCore::hold(Socket& s, Transmit t, std::size_t sent) {
    if (s.pending_bytes + t.held() > MAX_PENDING_BYTES) return;  // lost, which the transport handles
    s.pending_bytes += t.held();
    s.pending.push_back(Queued{std::move(t), sent});
}

void EndpointCore::drain_pending(std::size_t index) {
    auto& s = *sockets_[index];
    if (!s.sock.is_open()) return;
    while (!s.pending.empty()) {
        auto& q = s.pending.front();
        // Whole datagrams went out, so what is left starts at a datagram.
        if (would_block(s.wire->send(q.t.bytes.get(), q.t.len, q.t.segment, q.t.dest, q.sent))) return;
        // Sent, or what an error left unsent is lost.
        s.pending_bytes -= q.t.held();
        s.pending.pop_front();
    }
    // Only once the queue is empty may ports write directly again.
    s.wire->backed_up.store(false, std::memory_order_release);
    // The list is moved out before any call, so a connection that registers again from inside
    // writable() goes into a fresh list rather than the one being walked.
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting) {
        if (auto c = w.lock()) c->writable();
    }
}

// wait_writable answers at once if the socket is not blocked. Otherwise it adds the connection
// once, so a drain wakes it once.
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

// ---- the relay -------------------------------------------------------------------------------------

namespace qel::quic::detail {

// start_relay replaces any earlier relay, destroying it. The hooks hold only weak pointers: the
// first sends TURN messages to the server through the normal send on the relay's socket, the
// second routes data relayed from peers, and the third reports state changes.
void EndpointCore::start_relay(const RelayServer& server, std::size_t socket) {
    if (closed_) return;
    relay_ = std::make_unique<Relay>(strand);
    relay_->socket = socket;
    relay_->server = server.addr;
    relay_->server_sa = to_sockaddr(server.addr);
    relay_->login = server;
    std::weak_ptr<EndpointCore> weak = weak_from_this();
    turn::Client::Hooks hooks{[weak](ByteView d) {
                                  if (auto self = weak.lock(); self && self->relay_)
                                      self->send(self->relay_->socket,
                                                 Transmit::copy_of(d, self->relay_->server_sa));
                              },
                              [weak](const SocketAddr& peer, ByteView d) {
                                  if (auto self = weak.lock()) self->relay_data(peer, d);
                              },
                              [weak](turn::Client::State state) {
                                  if (auto self = weak.lock()) self->relay_state(state);
                              }};
    relay_->client =
        std::make_unique<turn::Client>(turn::Credentials{server.username, server.password}, std::move(hooks));
    relay_->client->start(turn::Clock::now());
    arm_relay_timer();
}

// Each change wakes relay_settled.
void EndpointCore::relay_state(turn::Client::State state) {
    relay_->changed.notify_all();
    if (state == turn::Client::State::Allocated) {
        // Whoever allocates on the same relay may send: the acceptor need not know the dialer.
        relay_->client->permit(*relay_->client->relayed_addr(), turn::Clock::now());
        addresses_changed();
    } else if (state == turn::Client::State::Failed && !closed_) {
        addresses_changed();
        // Try again later with a new allocation.
        auto self = shared_from_this();
        asio::co_spawn(
            strand,
            [self]() -> asio::awaitable<void> {
                asio::steady_timer t(self->strand, RELAY_RETRY);
                co_await t.async_wait(use_tuple);
                if (!self->closed_ && self->relay_ &&
                    self->relay_->client->state() == turn::Client::State::Failed) {
                    const RelayServer server = self->relay_->login;
                    const std::size_t socket = self->relay_->socket;
                    self->start_relay(server, socket);
                }
            },
            asio::detached);
    }
}

// relay_data copies the data and routes it with relayed set, so any Retry, close or negotiation
// answer also goes back through the relay. Data larger than BUFFER_SIZE is dropped, as it would be
// on a socket.
void EndpointCore::relay_data(const SocketAddr& peer, ByteView data) {
    if (closed_ || data.empty() || data.size() > BUFFER_SIZE) return;
    Datagram d{copy_buffer(data), data.size(), to_sockaddr(peer)};
    auto c = route(relay_->socket, d.from, d.bytes.get(), d.len, true);
    if (!c || c->inbox_bytes() + d.held() > MAX_INBOX_BYTES) return;
    // Handed over with the rest of the receive loop's round.
    add_to_batch(batches_[relay_->socket], std::move(c), std::move(d));
}

// The search is linear, and each connection has one batch per round, in which datagrams keep their
// arrival order.
void EndpointCore::add_to_batch(Batches& batches, std::shared_ptr<ConnCore> c, Datagram d) {
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == c; });
    if (batch == batches.end()) batch = batches.emplace(batches.end(), std::move(c), std::vector<Datagram>{});
    batch->second.push_back(std::move(d));
}

// Each segment becomes its own TURN send. For example, len 3000 with segment 1200 sends 1200, 1200
// and 600 bytes; a segment of 0 sends the whole as one piece.
void EndpointCore::send_relayed(const Transmit& t) {
    if (!relay_) return;
    const auto peer = from_sockaddr(t.dest.get(), t.dest.len);
    if (!peer) return;
    const auto now = turn::Clock::now();
    const std::size_t segment = t.segment == 0 ? t.len : t.segment;
    for (std::size_t off = 0; off < t.len; off += segment) {
        relay_->client->send(*peer, ByteView(t.bytes.get() + off, std::min(segment, t.len - off)), now);
    }
    arm_relay_timer();
}

// arm_relay_timer keeps one timer at the earliest deadline. With no deadline, the timer is
// cancelled. For example, armed for 5 s with next at 8 s, the timer stays, because the 5 s wake-up
// arms it again after on_timer. With next at 3 s, expires_at cancels the old wait, whose handler
// then sees an error and returns.
void EndpointCore::arm_relay_timer() {
    if (!relay_) return;
    const auto next = relay_->client->next_deadline();
    if (!next) {
        if (relay_->armed) relay_->timer.cancel();
        relay_->armed.reset();
        return;
    }
    if (relay_->armed && *relay_->armed <= *next) return;  // woken early enough already
    relay_->armed = *next;
    relay_->timer.expires_at(*next);
    relay_->timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || !self->relay_) return;
        self->relay_->armed.reset();
        self->relay_->client->on_timer(turn::Clock::now());
        self->arm_relay_timer();
    });
}

// Only relay URLs that name this endpoint's own relay server, with a relayed address of the
// server's family, are returned.
std::vector<SocketAddr> EndpointCore::relayed_candidates(const std::vector<TransportAddr>& addrs) const {
    std::vector<SocketAddr> out;
    if (!relay_) return out;
    for (const auto& a : addrs) {
        const auto* url = std::get_if<RelayUrl>(&a);
        if (!url) continue;
        auto r = parse_relay_url(url->url);
        if (r && r->server == relay_->server && r->relayed.is_v6() == relay_->server.is_v6())
            out.push_back(r->relayed);
    }
    return out;
}

// punch_toward runs at most MAX_PUNCH_LOOKUPS lookups at once. Once the peer's addresses resolve,
// it sends a 1-byte datagram from the relay's socket to at most MAX_PUNCH_TARGETS of them, which
// must be public and of that socket's family.
void EndpointCore::punch_toward(const EndpointId& peer) {
    if (closed_ || !relay_ || punch_lookups_ >= MAX_PUNCH_LOOKUPS) return;
    ++punch_lookups_;
    asio::co_spawn(
        strand,
        [self = shared_from_this(), peer]() -> asio::awaitable<void> {
            const auto found = co_await self->discovery_->resolve(peer);
            --self->punch_lookups_;
            if (self->closed_ || !self->relay_) co_return;
            const std::size_t socket = self->relay_->socket;
            const bool v6 = self->sockets_[socket]->local.is_v6();
            // Too short to be a QUIC packet: the peer's endpoint drops it.
            static constexpr std::uint8_t PUNCH[1] = {0};
            std::size_t sent = 0;
            for (const auto& a : found) {
                const auto* ip = std::get_if<SocketAddr>(&a);
                if (ip == nullptr || !is_public(*ip) || ip->is_v6() != v6) continue;
                self->send(socket, Transmit::copy_of(ByteView(PUNCH), to_sockaddr(*ip)));
                if (++sent == MAX_PUNCH_TARGETS) break;
            }
        },
        asio::detached);
}

// relay_settled returns at once if there is no relay or the relay is not allocating. Otherwise it
// waits until the state changes away from allocating, the endpoint closes, or the limit passes.
asio::awaitable<void> EndpointCore::relay_settled(std::chrono::milliseconds limit) {
    const auto deadline = asio::steady_timer::clock_type::now() + limit;
    while (relay_ && !closed_ && relay_->client->state() == turn::Client::State::Allocating &&
           asio::steady_timer::clock_type::now() < deadline) {
        co_await relay_->changed.wait(strand, deadline);
    }
}

}  // namespace qel::quic::detail
