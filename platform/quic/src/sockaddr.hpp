// Socket addresses as the kernel takes them, and the addresses of this machine's interfaces.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <vector>

#include "qel/quic/quic.hpp"

namespace qel::quic::detail {

struct SockAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

SockAddr to_sockaddr(const SocketAddr& a);
std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
// A copy of the `len` bytes at `sa`.
SockAddr copy_sockaddr(const sockaddr* sa, socklen_t len);

// The addresses of the up interfaces of one family (loopback included), each with `port`: where a
// socket bound to 0.0.0.0 or [::] can be reached.
std::vector<SocketAddr> interface_addrs(bool v6, std::uint16_t port);

}  // namespace qel::quic::detail
