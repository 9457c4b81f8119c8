// The endpoint: its UDP sockets, the table from connection id to connection, and new connections.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core.hpp"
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

asio::ip::udp::endpoint to_asio(const SocketAddr& a) {
    SockAddr sa = to_sockaddr(a);
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), sa.get(), sa.len);
    ep.resize(sa.len);
    return ep;
}

// The addresses a socket bound to 0.0.0.0 or [::] can be reached at: those of the up interfaces.
std::vector<SocketAddr> interface_addrs(bool v6, std::uint16_t port) {
    std::vector<SocketAddr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        int family = i->ifa_addr->sa_family;
        if (family != (v6 ? AF_INET6 : AF_INET)) continue;
        auto a = from_sockaddr(i->ifa_addr, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (!a) continue;
        SockAddr sa = to_sockaddr(*a);
        if (v6) {
            reinterpret_cast<sockaddr_in6*>(&sa.storage)->sin6_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in*>(&sa.storage)->sin_port = htons(port);
        }
        if (auto b = from_sockaddr(sa.get(), sa.len)) out.push_back(*b);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

EndpointCore::EndpointCore(asio::any_io_executor ex, EndpointConfig cfg)
    : strand(asio::make_strand(std::move(ex))),
      config(std::move(cfg)),
      id(endpoint_id_from_secret(config.secret_key)) {
    crypto::random_bytes(reset_secret);
}

EndpointCore::~EndpointCore() {
    if (lookup_token != 0) withdraw(lookup_token);
}

std::expected<void, Error> EndpointCore::open_sockets() {
    std::set<TransportAddr> addrs;
    std::vector<SocketAddr> published;
    for (const auto& bind_addr : config.bind_addrs) {
        auto s = std::make_unique<Socket>(asio::ip::udp::socket(strand));
        std::error_code ec;
        auto where = to_asio(bind_addr);
        s->sock.open(where.protocol(), ec);
        if (!ec && bind_addr.is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
        if (!ec) s->sock.bind(where, ec);
        if (!ec) s->sock.non_blocking(true, ec);
        if (ec) {
            return std::unexpected(
                Error(Error::Kind::Bind, "failed to bind " + to_string(bind_addr) + ": " + ec.message()));
        }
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
        if (ec)
            return std::unexpected(
                Error(Error::Kind::Bind, "failed to bind " + to_string(bind_addr) + ": " + ec.message()));
        auto l = from_sockaddr(local.data(), static_cast<socklen_t>(local.size()));
        if (!l) return std::unexpected(Error(Error::Kind::Bind, "failed to bind " + to_string(bind_addr)));
        s->local = *l;
        s->local_sa = to_sockaddr(*l);
        if (l->is_unspecified()) {
            for (const auto& a : interface_addrs(l->is_v6(), l->port())) {
                addrs.insert(a);
                published.push_back(a);
            }
            // Within the process the loopback form is always a way in.
            published.push_back(
                l->is_v6() ? SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, l->port())
                           : SocketAddr::v4({127, 0, 0, 1}, l->port()));
        } else {
            addrs.insert(*l);
            published.push_back(*l);
        }
        sockets.push_back(std::move(s));
    }
    addr = EndpointAddr{id, std::move(addrs)};
    lookup_token = publish(id, std::move(published));
    return {};
}

void EndpointCore::start() {
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        asio::co_spawn(strand, receive_loop(i), asio::detached);
    }
}

void EndpointCore::shutdown() {
    if (closed) return;
    closed = true;
    if (lookup_token != 0) {
        withdraw(lookup_token);
        lookup_token = 0;
    }
    std::vector<std::shared_ptr<ConnCore>> live;
    for (auto& [ptr, weak] : conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) c->abort_for_endpoint_close();
    conns.clear();
    by_cid.clear();
    incoming.clear();
    incoming_waiters.notify_all();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        drain_pending(i);
        std::error_code ec;
        sockets[i]->sock.close(ec);
        sockets[i]->pending.clear();
        sockets[i]->waiting.clear();
    }
}

void EndpointCore::register_cid(const Bytes& cid, const std::shared_ptr<ConnCore>& c) {
    if (closed) return;
    by_cid[key_of(cid.data(), cid.size())] = c;
}

void EndpointCore::unregister_cid(const Bytes& cid) { by_cid.erase(key_of(cid.data(), cid.size())); }

void EndpointCore::forget(ConnCore& c) {
    for (const auto& cid : c.cids) {
        auto it = by_cid.find(key_of(cid.data(), cid.size()));
        if (it != by_cid.end()) {
            auto held = it->second.lock();
            if (!held || held.get() == &c) by_cid.erase(it);
        }
    }
    conns.erase(&c);
    std::erase_if(incoming, [&](const auto& p) { return p.get() == &c; });
}

std::optional<std::size_t> EndpointCore::socket_for(const SocketAddr& remote) const {
    std::optional<std::size_t> any;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        const auto& local = sockets[i]->local;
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

// ---- input ---------------------------------------------------------------------------------------

asio::awaitable<void> EndpointCore::receive_loop(std::size_t index) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buffers(RECV_BATCH * MAX_DATAGRAM);
    std::array<mmsghdr, RECV_BATCH> msgs{};
    std::array<iovec, RECV_BATCH> iovs{};
    std::array<sockaddr_storage, RECV_BATCH> froms{};
    std::vector<std::shared_ptr<ConnCore>> touched;
    while (!closed) {
        auto& s = *sockets[index];
        auto [ec] = co_await s.sock.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
        if (closed) break;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            continue;
        }
        for (int round = 0; round < 8 && !closed; ++round) {
            for (std::size_t i = 0; i < RECV_BATCH; ++i) {
                iovs[i] = iovec{buffers.data() + i * MAX_DATAGRAM, MAX_DATAGRAM};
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
            touched.clear();
            for (int i = 0; i < n; ++i) {
                if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
                SockAddr from;
                std::memcpy(&from.storage, &froms[i], sizeof(sockaddr_storage));
                from.len = msgs[i].msg_hdr.msg_namelen;
                on_datagram(index, from, buffers.data() + static_cast<std::size_t>(i) * MAX_DATAGRAM,
                            msgs[i].msg_len, touched);
            }
            std::sort(touched.begin(), touched.end());
            touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
            for (auto& c : touched) c->flush();
            touched.clear();
            if (static_cast<std::size_t>(n) < RECV_BATCH) break;
        }
    }
}

void EndpointCore::on_datagram(std::size_t index, const SockAddr& from, std::uint8_t* data, std::size_t len,
                               std::vector<std::shared_ptr<ConnCore>>& touched) {
    if (len == 0) return;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, SCID_LEN);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(index, from, vc);
        return;
    }
    if (rv != 0) return;

    auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen));
    if (it != by_cid.end()) {
        if (auto c = it->second.lock()) {
            c->on_datagram(sockets[index]->local_sa, from, data, len);
            touched.push_back(std::move(c));
            return;
        }
        by_cid.erase(it);
    }
    if (closed || vc.version == 0) return;  // a short header for a connection we do not know

    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (incoming.size() >= MAX_PENDING_INCOMING || conns.size() >= MAX_CONNECTIONS) {
        std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf{};
        ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
            buf.data(), buf.size(), hd.version, &hd.scid, &hd.dcid, 0x2 /* CONNECTION_REFUSED */, nullptr, 0);
        if (n > 0) send(index, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), from);
        return;
    }
    auto c = std::make_shared<ConnCore>(shared_from_this(), true, index);
    if (!c->init_server(sockets[index]->local_sa, from, hd)) {
        forget(*c);
        return;
    }
    incoming.push_back(c);
    incoming_waiters.notify_all();
    c->on_datagram(sockets[index]->local_sa, from, data, len);
    touched.push_back(std::move(c));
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
    if (n > 0) send(index, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n), to);
}

// ---- output --------------------------------------------------------------------------------------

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

}  // namespace

int EndpointCore::try_send(std::size_t index, const std::uint8_t* data, std::size_t len, std::size_t segment,
                           const SockAddr& dest, std::size_t& sent) {
    auto& s = *sockets[index];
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

bool EndpointCore::send(std::size_t index, const std::uint8_t* data, std::size_t len, std::size_t segment,
                        const SockAddr& dest) {
    auto& s = *sockets[index];
    if (!s.sock.is_open()) return true;  // closed: the datagrams are lost, as on a dead link
    if (s.write_blocked) {
        s.pending.emplace_back(Bytes(data, data + len), std::make_pair(dest, segment));
        return false;
    }
    std::size_t sent = 0;
    int err = try_send(index, data, len, segment, dest, sent);
    if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS) {
        // Sent, or an unreachable network and the like: lost datagrams, which the transport handles.
        return true;
    }
    s.pending.emplace_back(Bytes(data + sent, data + len), std::make_pair(dest, segment));
    s.write_blocked = true;
    asio::co_spawn(
        strand,
        [self = shared_from_this(), index]() -> asio::awaitable<void> {
            auto& sock = *self->sockets[index];
            while (sock.write_blocked && sock.sock.is_open()) {
                auto [ec] = co_await sock.sock.async_wait(asio::ip::udp::socket::wait_write, use_tuple);
                if (ec) break;
                self->drain_pending(index);
            }
        },
        asio::detached);
    return false;
}

void EndpointCore::drain_pending(std::size_t index) {
    auto& s = *sockets[index];
    if (!s.sock.is_open()) return;
    while (!s.pending.empty()) {
        auto& [data, where] = s.pending.front();
        std::size_t sent = 0;
        int err = try_send(index, data.data(), data.size(), where.second, where.first, sent);
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent));
            return;
        }
        s.pending.pop_front();
    }
    s.write_blocked = false;
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting) {
        if (auto c = w.lock()) c->schedule_flush();
    }
}

void EndpointCore::wait_writable(std::size_t index, const std::shared_ptr<ConnCore>& c) {
    auto& w = sockets[index]->waiting;
    for (const auto& x : w) {
        if (x.lock() == c) return;
    }
    w.push_back(c);
}

}  // namespace qel::quic::detail
