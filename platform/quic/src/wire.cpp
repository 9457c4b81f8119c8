// Sending datagrams on a socket shared between strands.
#include "wire.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "limits.hpp"

#ifndef UDP_SEGMENT
// The Linux socket option for UDP segmentation offload, defined here for system headers that lack
// it.
#define UDP_SEGMENT 103
#endif

namespace qel::quic::detail {

namespace {

// One sendmsg, segmented by the kernel when `segment` is shorter than `len`. Returns 0 or errno.
int send_segmented(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment,
                   const SockAddr& dest) {
    // The data goes as a single buffer. With a UDP_SEGMENT control message, the kernel splits it
    // into datagrams of segment bytes, and the last one may be shorter.
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dest.get());
    msg.msg_namelen = dest.len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for one control header carrying the 16-bit segment size. It is attached only when
    // splitting is wanted, and it is aligned so the CMSG macros can use it.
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
    // Retried only on EINTR; any other error is returned for the caller to handle.
    for (;;) {
        if (sendmsg(fd, &msg, 0) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The same datagrams one by one, batched in sendmmsg. Returns 0, or errno with `sent` telling how far
// it got.
int send_each(int fd, const std::uint8_t* data, std::size_t len, std::size_t segment, const SockAddr& dest,
              std::size_t& sent) {
    // Covers at most MAX_GSO_SEGMENTS datagrams per call, starting at offset sent. For example,
    // len 3000 with segment 1200 gives datagrams of 1200, 1200 and 600 bytes.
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
        // sendmmsg may send fewer messages than asked, so sent grows by the lengths of those it
        // sent, and the rest is submitted again.
        for (int i = 0; i < n; ++i) sent += iovs[done + static_cast<std::size_t>(i)].iov_len;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// ENOBUFS is treated like a full send queue, as a condition to wait out.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// sent is both input and output: it says how much is already out, so a caller can resume after a
// would-block error without sending anything twice.
int Wire::send(const std::uint8_t* data, std::size_t len, std::size_t segment, const SockAddr& dest,
               std::size_t& sent) {
    // Many strands can send at once under the shared lock. close takes the lock exclusively, so it
    // waits until no send is still using fd_.
    std::shared_lock lock(mutex_);
    if (fd_ < 0) return EBADF;
    // Segmentation offload is tried while gso_ holds. Errors that mean the kernel or device cannot
    // segment switch it off for all later sends, and this call falls through to sending datagram
    // by datagram.
    if (segment < len - sent && gso_.load(std::memory_order_relaxed)) {
        int err = send_segmented(fd_, data + sent, len - sent, segment, dest);
        if (err == 0) {
            sent = len;
            return 0;
        }
        // Other errors, such as EAGAIN, are returned with sent unchanged.
        if (err != EIO && err != EINVAL && err != EOPNOTSUPP && err != ENOPROTOOPT) return err;
        gso_.store(false, std::memory_order_relaxed);  // no segmentation offload here
    }
    // What is left fits in one datagram, so it goes as a plain sendmsg with no control message.
    if (segment >= len - sent) {
        int err = send_segmented(fd_, data + sent, len - sent, len - sent, dest);
        if (err == 0) sent = len;
        return err;
    }
    // Looped because one send_each call handles at most MAX_GSO_SEGMENTS datagrams.
    while (sent < len) {
        if (int err = send_each(fd_, data, len, segment, dest, sent); err != 0) return err;
    }
    return 0;
}

void Wire::close() {
    std::unique_lock lock(mutex_);
    // Only forgets the descriptor, so later sends return EBADF.
    fd_ = -1;
}

}  // namespace qel::quic::detail
