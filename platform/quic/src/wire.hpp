// The sending side of one UDP socket, shared by its endpoint and the connections on it: each sends
// from its own strand while the socket has room, so that connections on several threads do not queue
// behind one strand. Once the socket has no room, the endpoint holds the packets and drains them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "sockaddr.hpp"

namespace qel::quic::detail {

class Wire {
  public:
    explicit Wire(int fd) : fd_(fd) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Sends the datagrams of `segment` bytes each in `data` from byte `sent` on (the last may be
    // shorter), segmented by the kernel where it can. Returns 0 or errno, with `sent` telling how far
    // it got (whole datagrams). Any thread.
    int send(const std::uint8_t* data, std::size_t len, std::size_t segment, const SockAddr& dest,
             std::size_t& sent);
    // From now on sends fail with EBADF; none is still using the descriptor when this returns, so it
    // may be closed (and its number reused).
    void close();

    // Set while the endpoint holds packets back for room on the socket: senders leave theirs to it
    // meanwhile. Only the endpoint changes it.
    std::atomic<bool> backed_up{false};

  private:
    std::shared_mutex mutex_;  // shared by sends, exclusive to close
    int fd_;
    std::atomic<bool> gso_{true};  // cleared once the kernel refused segmentation offload
};

// The socket has no room now: EAGAIN or ENOBUFS.
bool would_block(int err);

}  // namespace qel::quic::detail
