// Multicast on a network of the test's own: a child process in a new network namespace whose
// loopback interface carries multicast, and a plain socket that hears what is sent to the group.
#pragma once

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "netns_testing.hpp"
#include "qel/quic/dns.hpp"

namespace qel::quic::testing {

using os::Bytes;
using os::ByteView;

inline constexpr int SKIP_STATUS = 77;

// Runs `body` in a child process alone in a new network namespace with `lo` up and flagged
// MULTICAST (IPv4 multicast then loops back on it). The test is skipped where no namespace can be
// made (not root).
#define QEL_IN_PRIVATE_NETWORK(...)                                                                    \
    do {                                                                                               \
        pid_t pid_ = fork();                                                                           \
        ASSERT_GE(pid_, 0);                                                                            \
        if (pid_ == 0) {                                                                               \
            if (unshare(CLONE_NEWNET) != 0) _exit(::qel::quic::testing::SKIP_STATUS);                  \
            if (!::qel::quic::testing::loopback_multicast()) _exit(::qel::quic::testing::SKIP_STATUS); \
            (__VA_ARGS__)();                                                                           \
            _exit(::testing::Test::HasFailure() ? 1 : 0);                                              \
        }                                                                                              \
        auto status_ = ::qel::quic::testing::wait_child(pid_, std::chrono::seconds(120));              \
        if (status_ == ::qel::quic::testing::SKIP_STATUS)                                              \
            GTEST_SKIP() << "cannot make a network namespace here (needs root and CLONE_NEWNET)";      \
        ASSERT_EQ(status_, 0) << "the test body failed in its namespace (see above)";                  \
    } while (0)

inline bool loopback_multicast() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
}

// A socket on port 5353 that shares the port and hears the IPv4 group on `lo`.
class Listener {
  public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(0xe00000fb);
        m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        EXPECT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
        in_addr src{};
        src.s_addr = htonl(0x7f000001);
        m.imr_address = src;
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The next datagram within `limit`, none past it.
    std::optional<Bytes> next(std::chrono::milliseconds limit) {
        timeval tv{static_cast<time_t>(limit.count() / 1000),
                   static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Bytes buf(65536);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // The next datagram that decodes to a message `pred` accepts, within `limit` in all.
    std::optional<dns::Message> next_matching(const std::function<bool(const dns::Message&)>& pred,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto b = next(std::max(left, std::chrono::milliseconds(1)));
            if (!b) return std::nullopt;
            auto m = dns::decode(*b);
            if (m && pred(*m)) return *m;
        }
        return std::nullopt;
    }
    // Sends to the group on `lo` from port 5353.
    void send(ByteView data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(5353);
        to.sin_addr.s_addr = htonl(0xe00000fb);
        (void)sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

  private:
    int fd_ = -1;
};

}  // namespace qel::quic::testing
