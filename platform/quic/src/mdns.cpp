// The multicast DNS responder and querier of one endpoint: its sockets on port 5353, the links it
// serves, announcements, answers, goodbyes and lookups.
#include "mdns.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "qel/crypto/crypto.hpp"

#ifndef IP_MULTICAST_ALL
// Defined here only when the system headers lack it, so that the setsockopt calls in open_sockets
// still compile.
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace qel::quic::detail::mdns {

namespace {

// The most datagrams read from one socket per readiness wakeup before the receive loop waits
// again.
constexpr std::size_t RECV_BATCH = 32;
// The IPv4 and IPv6 groups that join subscribes each link to and that send_multicast addresses.
constexpr std::array<std::uint8_t, 4> GROUP4{224, 0, 0, 251};
constexpr std::array<std::uint8_t, 16> GROUP6{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

// True when `a` is of the family `v6` names: IPv6 when true, IPv4 when false.
bool same_family(const SocketAddr& a, bool v6) { return a.is_v6() == v6; }

// Whether the interface has any address of that family; refresh joins a family's group on a link
// only then.
bool has_family(const Interface& i, bool v6) {
    return std::any_of(i.addrs.begin(), i.addrs.end(),
                       [&](const auto& a) { return same_family(a.first, v6); });
}

// The same address with another port; for IPv4 only the first four of the copied bytes are used,
// and an IPv6 address keeps its scope id.
SocketAddr with_port(const SocketAddr& a, std::uint16_t port) {
    std::array<std::uint8_t, 16> b{};
    std::copy(a.addr_bytes().begin(), a.addr_bytes().end(), b.begin());
    if (a.is_v4()) return SocketAddr::v4({b[0], b[1], b[2], b[3]}, port);
    return SocketAddr::v6(b, port, 0, a.scope_id());
}

// Compares family and address bytes only, so the port and IPv6 scope id play no part.
bool same_address(const SocketAddr& a, const SocketAddr& b) {
    return a.is_v6() == b.is_v6() && std::ranges::equal(a.addr_bytes(), b.addr_bytes());
}

// The endpoint's addresses on `iface`: an unspecified bound address stands for all of the
// interface's addresses of its family.
std::vector<SocketAddr> addrs_on(const Interface& iface, const std::vector<SocketAddr>& bound) {
    std::vector<SocketAddr> out;
    for (const auto& b : bound) {
        for (const auto& [addr, mask] : iface.addrs) {
            if (!same_family(addr, b.is_v6())) continue;
            if (b.is_unspecified() || same_address(addr, b)) out.push_back(with_port(addr, b.port()));
        }
    }
    return out;
}

}  // namespace

// Indexed by interface index; only interfaces that are up and multicast-capable, and only their
// IPv4 and IPv6 addresses, are kept. An empty map comes back when getifaddrs fails.
std::map<unsigned, Interface> scan_interfaces() {
    std::map<unsigned, Interface> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
        int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        // from_sockaddr needs the length of the family's structure, and the netmask and broadcast
        // entries share it.
        socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto addr = from_sockaddr(i->ifa_addr, len);
        if (!addr) continue;
        std::optional<SocketAddr> mask;
        // A netmask of another family is ignored and replaced below, like a missing one.
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == family)
            mask = from_sockaddr(i->ifa_netmask, len);
        if (!mask) {
            std::array<std::uint8_t, 16> ones;
            ones.fill(0xff);
            // Without a usable netmask the address gets an all-ones mask of its family, the
            // narrowest prefix.
            mask = family == AF_INET6 ? SocketAddr::v6(ones, 0) : SocketAddr::v4({255, 255, 255, 255}, 0);
        }
        // if_nametoindex gives 0 when the name cannot be resolved; such entries are skipped
        // because links are keyed by index.
        unsigned index = if_nametoindex(i->ifa_name);
        if (index == 0) continue;
        // getifaddrs lists one entry per address, so entries with the same index accumulate into
        // one Interface.
        auto& iface = out[index];
        iface.index = index;
        iface.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        iface.addrs.emplace_back(*addr, *mask);
        // Only IPv4 has broadcast addresses; they are kept for the Arrival handed to
        // heard_addresses.
        if (family == AF_INET && (i->ifa_flags & IFF_BROADCAST) != 0 && i->ifa_broadaddr != nullptr &&
            i->ifa_broadaddr->sa_family == AF_INET) {
            if (auto b = from_sockaddr(i->ifa_broadaddr, len)) {
                auto v = b->addr_bytes();
                iface.broadcast.push_back({v[0], v[1], v[2], v[3]});
            }
        }
    }
    // Reached only after a successful getifaddrs, which is the only case with a list to free.
    freeifaddrs(list);
    return out;
}

namespace {

// The endpoint's own strand when that is what `ex` is: calls made on it then act at once. (Asio's
// `target` casts without checking the type, hence the check first.)
Strand strand_of(const asio::any_io_executor& ex) {
    if (ex.target_type() == typeid(Strand)) return *ex.target<Strand>();
    return asio::make_strand(ex);
}

}  // namespace

// The generator seeded from crypto::random_bytes drives response_delay, so that responders on one
// link spread their answers apart.
Responder::Responder(const asio::any_io_executor& ex) : strand_(strand_of(ex)), rescan_timer_(strand_) {
    std::uint32_t seed = 0;
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    rng_.seed(seed);
}

Responder::~Responder() = default;

// Runs on the strand and holds a shared pointer to the responder while it runs. The first call
// opens the sockets and starts one receive loop per family that opened, plus the rescan loop.
// Every call replaces the identity and bound addresses and then refreshes the links. After
// withdraw nothing happens.
void Responder::publish(const EndpointId& self, std::vector<SocketAddr> addrs) {
    run_on(strand_, [me = shared_from_this(), self, addrs = std::move(addrs)]() mutable {
        if (me->closed_) return;
        me->self_ = self;
        me->bound_ = std::move(addrs);
        if (!me->started_) {
            me->started_ = true;
            me->open_sockets();
            if (me->sock4_) asio::co_spawn(me->strand_, me->receive_loop(false), asio::detached);
            if (me->sock6_) asio::co_spawn(me->strand_, me->receive_loop(true), asio::detached);
            asio::co_spawn(me->strand_, me->rescan_loop(), asio::detached);
        }
        me->refresh();
    });
}

// Posted like publish, so a withdraw made after a publish on the same thread is handled after it.
void Responder::withdraw() {
    run_on(strand_, [me = shared_from_this()] { me->stop(); });
}

// Tries IPv4 and then IPv6 separately. Any failure to open, bind or make a socket non-blocking
// leaves that family's socket unset, and every use of it is then skipped.
void Responder::open_sockets() {
    for (bool v6 : {false, true}) {
        asio::ip::udp::socket s(strand_);
        std::error_code ec;
        s.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
        if (ec) continue;
        int fd = s.native_handle();
        // Hop limit 255 on multicast and unicast sends, for both families.
        int one = 1, zero = 0, hops = 255;
        // Every responder on the machine listens on the same port; multicast reaches them all.
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (v6) {
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
            (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
        } else {
            (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
            (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
            (void)setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
            (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
            // Only the groups this socket joined, not those of every socket on the machine.
            (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        }
        // The wildcard address on PORT; the groups to receive are added per interface through
        // join.
        asio::ip::udp::endpoint where(v6 ? asio::ip::address(asio::ip::address_v6::any())
                                         : asio::ip::address(asio::ip::address_v4::any()),
                                      PORT);
        s.bind(where, ec);
        if (!ec) s.non_blocking(true, ec);
        if (ec) continue;  // that family stays silent: discovery is an addition, not a condition of binding
        (v6 ? sock6_ : sock4_).emplace(std::move(s));
    }
}

// Keeps `joined_` in step with the kernel's memberships, so joining twice or leaving a group not
// joined does nothing.
void Responder::join(bool v6, unsigned ifindex, bool on) {
    auto& sock = v6 ? sock6_ : sock4_;
    if (!sock || !sock->is_open()) return;
    // The pair is already in the requested state.
    if (joined_.contains({v6, ifindex}) == on) return;
    int fd = sock->native_handle();
    int rv;
    if (v6) {
        ipv6_mreq m{};
        std::memcpy(&m.ipv6mr_multiaddr, GROUP6.data(), 16);
        m.ipv6mr_interface = ifindex;
        rv = setsockopt(fd, IPPROTO_IPV6, on ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof m);
    } else {
        // ip_mreqn selects the interface by index rather than by address.
        ip_mreqn m{};
        std::memcpy(&m.imr_multiaddr, GROUP4.data(), 4);
        m.imr_ifindex = static_cast<int>(ifindex);
        rv = setsockopt(fd, IPPROTO_IP, on ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    // A failed join is not recorded, so a later refresh tries it again. A leave is forgotten even
    // when the kernel refused it.
    if (on && rv != 0) return;
    if (on) {
        joined_.insert({v6, ifindex});
    } else {
        joined_.erase({v6, ifindex});
    }
}

// Sends only where this family's group is joined on the link, so a family without addresses there
// stays silent. A message that fails to encode is dropped.
void Responder::send_multicast(bool v6, const Link& link, const dns::Message& m) {
    auto& sock = v6 ? sock6_ : sock4_;
    if (!sock || !sock->is_open() || !joined_.contains({v6, link.iface.index})) return;
    auto wire = dns::encode(m);
    if (!wire) return;
    int fd = sock->native_handle();
    SockAddr to;
    if (v6) {
        // The scope id set to the interface index is what picks the outgoing link for IPv6.
        to = to_sockaddr(SocketAddr::v6(GROUP6, PORT, 0, link.iface.index));
    } else {
        // One IPv4 socket serves every link, so the outgoing interface is set on the socket before
        // each send.
        ip_mreqn m4{};
        m4.imr_ifindex = static_cast<int>(link.iface.index);
        // The interface's own address as the source, so receivers see a sender on their link.
        for (const auto& [addr, mask] : link.iface.addrs) {
            if (addr.is_v4()) {
                std::memcpy(&m4.imr_address, addr.addr_bytes().data(), 4);
                break;
            }
        }
        // If the interface cannot be selected, nothing is sent, rather than going out on whatever
        // interface was set last.
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m4, sizeof m4) != 0) return;
        to = to_sockaddr(SocketAddr::v4(GROUP4, PORT));
    }
    // Lost datagrams are what multicast DNS expects; a full buffer drops this one.
    (void)::sendto(fd, wire->data(), wire->size(), MSG_DONTWAIT, to.get(), to.len);
    // Records multicast now may not go out again on this link within MIN_REPEAT.
    if (m.is_response()) pending_[{v6, link.iface.index}].last_sent = Clock::now();
}

// Rebuilds the set of links from a fresh interface scan. It sends goodbyes for records no longer
// true, leaves the groups of links that vanished and joins the groups of the current ones. Links
// whose records are new or changed get two announcements.
void Responder::refresh() {
    if (closed_) return;
    auto ifaces = scan_interfaces();
    std::map<unsigned, Link> next;
    for (auto& [index, iface] : ifaces) {
        auto mine = addrs_on(iface, bound_);
        // Interfaces carrying none of the endpoint's addresses are not served and not joined.
        if (mine.empty()) continue;
        auto records = records_for(self_, mine);
        next.emplace(index, Link{std::move(iface), std::move(records)});
    }
    // Links that went away or changed: goodbye for what is no longer true there.
    for (auto& [index, old] : links_) {
        auto it = next.find(index);
        std::vector<dns::Record> gone;
        for (const auto& r : old.records) {
            bool kept = it != next.end() && std::find(it->second.records.begin(), it->second.records.end(),
                                                      r) != it->second.records.end();
            if (!kept) gone.push_back(r);
        }
        if (!gone.empty()) {
            // A zero TTL tells receivers to drop these records. It is sent on both families;
            // send_multicast skips a family that is not joined there.
            for (bool v6 : {false, true}) send_multicast(v6, old, response(gone, 0));
        }
        // The link vanished: its memberships and queued answers go with it.
        if (it == next.end()) {
            join(false, index, false);
            join(true, index, false);
            pending_.erase({false, index});
            pending_.erase({true, index});
        }
    }
    std::vector<unsigned> changed;
    for (auto& [index, link] : next) {
        auto it = links_.find(index);
        // New links, and links whose record list differs in any entry or order, count as changed.
        if (it == links_.end() || it->second.records != link.records) changed.push_back(index);
        for (bool v6 : {false, true}) {
            if (has_family(link.iface, v6)) join(v6, index, true);
        }
    }
    // `links_` is replaced only after the goodbyes above, which needed the old records.
    links_ = std::move(next);
    for (unsigned index : changed) {
        // Queued answers name records of the old set.
        for (bool v6 : {false, true}) {
            if (auto p = pending_.find({v6, index}); p != pending_.end()) {
                // They hold indices into the old record list, which no longer match the new one.
                p->second.answers.clear();
                p->second.additional.clear();
            }
        }
        // Announced twice: at once, and again after ANNOUNCE_REPEAT.
        announce(index, 2);
    }
}

// Each call bumps the link's generation, so repeats left from an earlier series end without
// sending. For example, times = 3 sends now, after one ANNOUNCE_REPEAT and after two.
void Responder::announce(unsigned ifindex, int times) {
    auto it = links_.find(ifindex);
    if (it == links_.end() || closed_) return;
    std::uint64_t generation = ++announce_generation_[ifindex];
    for (bool v6 : {false, true}) send_multicast(v6, it->second, response(it->second.records));
    if (times > 1) asio::co_spawn(strand_, announce_later(ifindex, times - 1, generation), asio::detached);
}

// The timer is entered in `sleepers_` so that stop can cancel it. After waking, the coroutine
// sends only if still open, still in the same generation and the link still exists.
asio::awaitable<void> Responder::announce_later(unsigned ifindex, int times, std::uint64_t generation) {
    auto self = shared_from_this();
    asio::steady_timer t(strand_, ANNOUNCE_REPEAT);
    sleepers_.insert(&t);
    (void)co_await t.async_wait(use_tuple);
    sleepers_.erase(&t);
    if (closed_ || announce_generation_[ifindex] != generation) co_return;
    auto it = links_.find(ifindex);
    if (it == links_.end()) co_return;
    for (bool v6 : {false, true}) send_multicast(v6, it->second, response(it->second.records));
    if (times > 1) asio::co_spawn(strand_, announce_later(ifindex, times - 1, generation), asio::detached);
}

// Sent on every current link in both families; answers arrive through on_packet into the cache.
void Responder::send_query(const EndpointId& id) {
    auto q = query_for(id);
    for (const auto& [index, link] : links_) {
        for (bool v6 : {false, true}) send_multicast(v6, link, q);
    }
}

// Picks up interfaces and addresses that appear or vanish, every RESCAN_INTERVAL; stop cancels the
// timer to end it.
asio::awaitable<void> Responder::rescan_loop() {
    auto self = shared_from_this();
    while (!closed_) {
        rescan_timer_.expires_after(RESCAN_INTERVAL);
        (void)co_await rescan_timer_.async_wait(use_tuple);
        if (closed_) break;
        refresh();
    }
}

// ---- input ---------------------------------------------------------------------------------------

asio::awaitable<void> Responder::receive_loop(bool v6) {
    auto self = shared_from_this();
    // This loop is spawned only for a socket that opened.
    auto& sock = v6 ? *sock6_ : *sock4_;
    std::vector<std::uint8_t> buf(dns::MAX_MESSAGE + 1);
    // Room for the packet-info control message that names the arrival interface.
    alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
    while (!closed_) {
        auto [ec] = co_await sock.async_wait(asio::ip::udp::socket::wait_read, use_tuple);
        // Closing the socket in stop aborts the wait and ends the loop; any other wait error just
        // waits again.
        if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        if (ec) continue;
        for (std::size_t n = 0; n < RECV_BATCH && !closed_; ++n) {
            sockaddr_storage from{};
            iovec iov{buf.data(), buf.size()};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.data();
            msg.msg_controllen = control.size();
            // Non-blocking, so an empty socket ends the batch instead of stalling the strand.
            ssize_t got = recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
            if (got < 0) {
                // An interrupted read is retried, though it still counts against the batch.
                if (errno == EINTR) continue;
                break;
            }
            // A truncated control part may also have lost the packet info.
            if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) continue;  // over MAX_MESSAGE
            unsigned ifindex = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = static_cast<unsigned>(info.ipi_ifindex);
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = info.ipi6_ifindex;
                }
            }
            auto source = from_sockaddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
            // Without an arrival interface a datagram cannot be matched to a link.
            if (!source || ifindex == 0) continue;
            on_packet(v6, ifindex, *source, ByteView(buf.data(), static_cast<std::size_t>(got)));
        }
    }
}

void Responder::on_packet(bool v6, unsigned ifindex, const SocketAddr& from, ByteView data) {
    auto it = links_.find(ifindex);
    // Only the links this endpoint is on, and only senders on that link.
    if (it == links_.end() || !on_link(from, it->second.iface.addrs)) return;
    auto m = dns::decode(data);
    // Only standard queries and responses with no error code are handled.
    if (!m || m->opcode() != 0 || m->rcode() != 0) return;
    if (!m->is_response()) {
        on_query(v6, it->second, from, *m);
        return;
    }
    // Only responses sent from the multicast DNS port are believed; queries from other ports are
    // answered on the unicast path in on_query.
    if (from.port() != PORT) return;
    Arrival where{ifindex, it->second.iface.loopback, it->second.iface.broadcast, it->second.iface.addrs};
    auto heard = heard_addresses(*m, where);
    auto now = Clock::now();
    // Each address heard is cached with the time of arrival, and resolvers waiting in resolve_here
    // are woken to look again.
    for (const auto& h : heard) cache_.add(h, now);
    if (!heard.empty()) heard_.notify_all();
}

// A uniform random delay in whole milliseconds between MIN_RESPONSE_DELAY and MAX_RESPONSE_DELAY,
// inclusive.
Clock::duration Responder::response_delay() {
    std::uniform_int_distribution<long> d(MIN_RESPONSE_DELAY.count(), MAX_RESPONSE_DELAY.count());
    return std::chrono::milliseconds(d(rng_));
}

void Responder::on_query(bool v6, Link& link, const SocketAddr& from, const dns::Message& m) {
    // reply_to yields indices into link.records for answers and additional records; an empty reply
    // means nothing here matches.
    auto reply = reply_to(m, link.records);
    if (reply.empty()) return;
    auto now = Clock::now();
    if (from.port() != PORT) {
        // A plain resolver asking on the multicast address: a unicast answer of its own, limited.
        if (now - legacy_window_ >= std::chrono::seconds(1)) {
            legacy_window_ = now;
            legacy_replies_ = 0;
        }
        // The count is raised before the check, so with a limit of N the first N in a window are
        // answered and the rest dropped.
        if (legacy_replies_++ >= MAX_LEGACY_REPLIES_PER_SECOND) return;
        dns::Message out;
        out.id = m.id;
        out.flags = dns::Message::FLAG_RESPONSE | dns::Message::FLAG_AUTHORITATIVE;
        out.questions = m.questions;
        for (auto i : reply.answers) out.answers.push_back(link.records[i]);
        for (auto i : reply.additional) out.additional.push_back(link.records[i]);
        for (auto* s : {&out.answers, &out.additional}) {
            // TTLs are capped at LEGACY_TTL for these replies; the echoed id and questions let the
            // resolver match the answer.
            for (auto& r : *s) r.ttl = std::min(r.ttl, LEGACY_TTL);
        }
        auto wire = dns::encode(out);
        auto& sock = v6 ? sock6_ : sock4_;
        if (!wire || !sock || !sock->is_open()) return;
        SockAddr to = to_sockaddr(from);
        (void)::sendto(sock->native_handle(), wire->data(), wire->size(), MSG_DONTWAIT, to.get(), to.len);
        return;
    }
    // Matches from further queries join the pending sets, so all queries that arrive while a timer
    // runs share one multicast response.
    auto& p = pending_[{v6, link.iface.index}];
    p.answers.insert(reply.answers.begin(), reply.answers.end());
    p.additional.insert(reply.additional.begin(), reply.additional.end());
    if (p.timer_running) return;
    p.timer_running = true;
    // Due after a random delay, but never sooner than MIN_REPEAT after the last multicast response
    // on this link and family.
    p.due = std::max(now + response_delay(), p.last_sent + MIN_REPEAT);
    asio::co_spawn(strand_, respond_later(v6, link.iface.index), asio::detached);
}

// Sends the collected answers once due. It takes and clears the pending sets first, so queries
// arriving afterwards start a new timer. It sends nothing when closed, when the link is gone or
// when no answers were gathered.
asio::awaitable<void> Responder::respond_later(bool v6, unsigned ifindex) {
    auto self = shared_from_this();
    asio::steady_timer t(strand_, pending_[{v6, ifindex}].due);
    sleepers_.insert(&t);
    (void)co_await t.async_wait(use_tuple);
    sleepers_.erase(&t);
    auto p = pending_.find({v6, ifindex});
    if (p == pending_.end()) co_return;
    p->second.timer_running = false;
    auto answers = std::move(p->second.answers);
    auto additional = std::move(p->second.additional);
    // A moved-from set is valid but of unspecified contents; clearing makes it empty for sure.
    p->second.answers.clear();
    p->second.additional.clear();
    auto link = links_.find(ifindex);
    if (closed_ || link == links_.end() || answers.empty()) co_return;
    dns::Message out = response({});
    for (auto i : answers) {
        // Indices past the current record list are skipped rather than read.
        if (i < link->second.records.size()) out.answers.push_back(link->second.records[i]);
    }
    for (auto i : additional) {
        // A record already among the answers is not repeated as an additional one.
        if (i < link->second.records.size() && !answers.contains(i))
            out.additional.push_back(link->second.records[i]);
    }
    send_multicast(v6, link->second, out);
}

// ---- lookups -------------------------------------------------------------------------------------

asio::awaitable<std::vector<SocketAddr>> Responder::resolve(EndpointId id) {
    // Runs the lookup on the responder's strand, so resolve may be awaited from any executor.
    auto self = shared_from_this();
    auto body = [self, id]() -> asio::awaitable<std::vector<SocketAddr>> {
        co_return co_await self->resolve_here(id);
    };
    co_return co_await on_strand<std::vector<SocketAddr>>(strand_, std::move(body));
}

// Answers from the cache when it can. Otherwise it shares one question per id among concurrent
// resolvers, sends queries at growing intervals and waits for answers to be heard. It gives up
// with an empty list after LOOKUP_WAIT or on close.
asio::awaitable<std::vector<SocketAddr>> Responder::resolve_here(EndpointId id) {
    auto now = Clock::now();
    const Time deadline = now + LOOKUP_WAIT;
    if (closed_) co_return std::vector<SocketAddr>{};
    if (auto found = cache_.lookup(id, now); !found.empty()) co_return found;

    auto it = questions_.find(id);
    if (it == questions_.end()) {
        // At the limit, the question that ended longest ago among those no resolver is using is
        // evicted. If every question is in use, none is evicted and the table grows past the
        // limit.
        if (questions_.size() >= MAX_QUESTIONS) {
            auto oldest = questions_.end();
            for (auto q = questions_.begin(); q != questions_.end(); ++q) {
                if (q->second.active == 0 &&
                    (oldest == questions_.end() || q->second.last_end < oldest->second.last_end))
                    oldest = q;
            }
            if (oldest != questions_.end()) questions_.erase(oldest);
        }
        // A new question is due for its first query at once.
        it = questions_.emplace(id, Question{now, QUERY_INTERVAL, now, 0}).first;
    } else if (it->second.active == 0 && now - it->second.last_end > it->second.interval) {
        // Not asked for a while: a new series of queries.
        it->second.next = now;
        it->second.interval = QUERY_INTERVAL;
    }
    Question& q = it->second;
    // `active` counts the resolvers on this question. Leave undoes the count and stamps the end on
    // every exit, each co_return included, and the eviction and restart checks above rely on both.
    ++q.active;
    struct Leave {
        Question& q;
        ~Leave() {
            --q.active;
            q.last_end = Clock::now();
        }
    } leave{q};

    for (;;) {
        now = Clock::now();
        if (closed_) co_return std::vector<SocketAddr>{};
        if (auto found = cache_.lookup(id, now); !found.empty()) co_return found;
        if (now >= deadline) co_return std::vector<SocketAddr>{};
        if (now >= q.next) {
            send_query(id);
            // The interval doubles after each query up to MAX_QUERY_INTERVAL. With interval I,
            // queries go out at 0, I, 3I, 7I and so on from the series' start.
            q.next = now + q.interval;
            q.interval = std::min<Clock::duration>(q.interval * 2, MAX_QUERY_INTERVAL);
        }
        // Wakes when anything is heard or at the next query time, whichever comes first, but never
        // past the deadline.
        co_await heard_.wait(strand_, std::min(deadline, q.next));
    }
}

// ---- closing -------------------------------------------------------------------------------------

void Responder::stop() {
    // Only the first call acts.
    if (closed_) return;
    for (const auto& [index, link] : links_) {
        // Goodbyes must go out before the sockets close and `joined_` is cleared, because
        // send_multicast needs both.
        for (bool v6 : {false, true}) send_multicast(v6, link, response(link.records, 0));
    }
    closed_ = true;
    links_.clear();
    pending_.clear();
    // Closing the sockets aborts the receive loops' waits.
    for (auto* s : {&sock4_, &sock6_}) {
        if (*s) {
            std::error_code ec;
            (*s)->close(ec);
        }
    }
    joined_.clear();
    rescan_timer_.cancel();
    // Cancelling the rescan and sleeping timers ends those coroutines. Waking resolvers lets them
    // see `closed_` and return empty.
    for (auto* t : sleepers_) t->cancel();
    heard_.notify_all();
}

}  // namespace qel::quic::detail::mdns

namespace qel::quic::detail {

namespace {

// Adapts the responder to the Discovery interface of the endpoint.
class LocalNetworkDiscovery final : public Discovery {
  public:
    explicit LocalNetworkDiscovery(const asio::any_io_executor& ex)
        : responder_(std::make_shared<mdns::Responder>(ex)) {}
    // The responder outlives this object while its strand still holds work that shares it;
    // withdraw posts the goodbyes and the close.
    ~LocalNetworkDiscovery() override { responder_->withdraw(); }

    // Only the direct addresses are published on the local network.
    void publish(const EndpointAddr& self) override { responder_->publish(self.id, self.direct_addrs()); }
    void withdraw() override { responder_->withdraw(); }
    asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId& id) override {
        auto found = co_await responder_->resolve(id);
        // Each found SocketAddr becomes a TransportAddr through its conversion.
        co_return std::vector<TransportAddr>(found.begin(), found.end());
    }

  private:
    std::shared_ptr<mdns::Responder> responder_;
};

}  // namespace

// Each call makes a new responder on `executor`, with its own sockets once it publishes.
std::unique_ptr<Discovery> local_network_discovery(const asio::any_io_executor& executor) {
    return std::make_unique<LocalNetworkDiscovery>(executor);
}

}  // namespace qel::quic::detail
