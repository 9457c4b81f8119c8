// Conversions between SocketAddr and the kernel's socket addresses.
#include "sockaddr.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace qel::quic::detail {

SockAddr to_sockaddr(const SocketAddr& a) {
    // The storage comes zero-filled from SockAddr's initializer, so fields not set below, such as
    // the IPv4 padding, stay zero.
    SockAddr out;
    if (a.is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
        sin->sin_family = AF_INET;
        // Ports, and the IPv6 flow label below, go in in network byte order; the scope id is
        // copied as it is.
        sin->sin_port = htons(a.port());
        std::memcpy(&sin->sin_addr, a.addr_bytes().data(), 4);
        // len tells the kernel how much of the storage holds the address: the size of the
        // structure for the family used.
        out.len = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(a.port());
        sin6->sin6_flowinfo = htonl(a.flow_info());
        sin6->sin6_scope_id = a.scope_id();
        std::memcpy(&sin6->sin6_addr, a.addr_bytes().data(), 16);
        out.len = sizeof(sockaddr_in6);
    }
    return out;
}

std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len) {
    // A family other than IPv4 or IPv6, or a length shorter than that family's structure, gives
    // nothing rather than reading past what the caller said is there.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &sin->sin_addr, 4);
        return SocketAddr::v4(b, ntohs(sin->sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        return SocketAddr::v6(b, ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo), sin6->sin6_scope_id);
    }
    return std::nullopt;
}

SockAddr copy_sockaddr(const sockaddr* sa, socklen_t len) {
    SockAddr out;
    // The length is clamped to the storage size, so a longer input is cut short instead of
    // overrunning it.
    out.len = std::min<socklen_t>(len, sizeof out.storage);
    std::memcpy(&out.storage, sa, out.len);
    return out;
}

std::vector<SocketAddr> interface_addrs(bool v6, std::uint16_t port) {
    std::vector<SocketAddr> out;
    ifaddrs* list = nullptr;
    // If the interface list cannot be read, the result is empty.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // Interfaces that are down, or that list no address, are skipped.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        int family = i->ifa_addr->sa_family;
        if (family != (v6 ? AF_INET6 : AF_INET)) continue;
        auto a = from_sockaddr(i->ifa_addr, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        if (!a) continue;
        // The address goes out to a kernel structure and back only to put `port` in place of the
        // interface's own, keeping any IPv6 scope id.
        SockAddr sa = to_sockaddr(*a);
        if (v6) {
            reinterpret_cast<sockaddr_in6*>(&sa.storage)->sin6_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in*>(&sa.storage)->sin_port = htons(port);
        }
        if (auto b = from_sockaddr(sa.get(), sa.len)) out.push_back(*b);
    }
    // Freed on this path only; the early return above is taken only when getifaddrs failed and
    // handed back no list.
    freeifaddrs(list);
    return out;
}

}  // namespace qel::quic::detail
