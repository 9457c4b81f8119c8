// Socket addresses between the facility's type and the system's, for tests that use plain sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "qel/quic/quic.hpp"

namespace qel::quic::testing {

// Fills a zeroed sockaddr_storage and returns it with the size of the family's own struct, which
// bind and sendto take as the address length.
inline std::pair<sockaddr_storage, socklen_t> to_sockaddr_storage(const SocketAddr& a) {
    sockaddr_storage ss{};
    if (a.is_v4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port());
        std::memcpy(&s->sin_addr, a.addr_bytes().data(), 4);
        return {ss, sizeof(sockaddr_in)};
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port());
    // Flow info goes into network order like the port, while the scope id is stored in host order.
    s->sin6_flowinfo = htonl(a.flow_info());
    s->sin6_scope_id = a.scope_id();
    std::memcpy(&s->sin6_addr, a.addr_bytes().data(), 16);
    return {ss, sizeof(sockaddr_in6)};
}

// Gives none for families other than IPv4 and IPv6, and when `len` is shorter than that family's
// struct, as a truncated recvfrom result would be.
inline std::optional<SocketAddr> from_sockaddr_storage(const sockaddr_storage& ss, socklen_t len) {
    if (ss.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &s->sin_addr, 4);
        return SocketAddr::v4(b, ntohs(s->sin_port));
    }
    if (ss.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &s->sin6_addr, 16);
        return SocketAddr::v6(b, ntohs(s->sin6_port), ntohl(s->sin6_flowinfo), s->sin6_scope_id);
    }
    return std::nullopt;
}

// Keeps family, address bytes, flow info and scope id, and replaces only the port.
inline SocketAddr with_port(const SocketAddr& a, std::uint16_t port) {
    const ByteView b = a.addr_bytes();
    if (a.is_v4()) return SocketAddr::v4({b[0], b[1], b[2], b[3]}, port);
    std::array<std::uint8_t, 16> v6{};
    std::memcpy(v6.data(), b.data(), 16);
    return SocketAddr::v6(v6, port, a.flow_info(), a.scope_id());
}

// The address alone, without brackets or port.
inline std::string ip_text(const SocketAddr& a) {
    const std::string s = to_string(with_port(a, 0));
    if (a.is_v4()) return s.substr(0, s.rfind(':'));
    return s.substr(1, s.rfind(']') - 1);
}

}  // namespace qel::quic::testing
