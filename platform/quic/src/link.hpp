// The seam between an endpoint and its connections. Each side keeps to its own strand (today the
// connections share their endpoint's); they meet only here. The endpoint hands a connection owned
// datagrams; a connection hands its endpoint owned packets to send and tells it of its connection
// ids, of its completed handshake and of its end. Neither waits for the other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "buffer.hpp"
#include "qel/quic/quic.hpp"
#include "sockaddr.hpp"
#include "strand.hpp"
#include "tls.hpp"

namespace qel::quic::detail {

// One received datagram.
struct Datagram {
    Buffer bytes;
    std::size_t len = 0;
    SockAddr from;
};

// Packets to send: `len` bytes as datagrams of `segment` bytes each (the last may be shorter).
struct Transmit {
    Buffer bytes;
    std::size_t len = 0;
    std::size_t segment = 0;
    SockAddr dest;

    // One datagram holding a copy of `data` (at most BUFFER_SIZE bytes).
    static Transmit copy_of(ByteView data, const SockAddr& dest);
};

// What the connections of an endpoint share with it, fixed at bind: read on any strand.
struct EndpointShared {
    EndpointConfig config;
    EndpointId id;
    std::unique_ptr<TlsContext> tls;
    std::array<std::uint8_t, 32> reset_secret{};
};

class EndpointCore;

// A connection's only way to its endpoint. Each call runs on the endpoint's strand (at once when the
// caller is on it already); what it carries is handed over.
class EndpointPort {
  public:
    EndpointPort(std::weak_ptr<EndpointCore> ep, Strand strand, std::uint64_t conn, std::size_t socket,
                 SockAddr local, std::shared_ptr<const std::atomic<bool>> backed_up, bool relayed = false)
        : ep_(std::move(ep)),
          strand_(std::move(strand)),
          conn_(conn),
          socket_(socket),
          local_(local),
          backed_up_(std::move(backed_up)),
          relayed_(relayed) {}

    // The connection's number at its endpoint.
    std::uint64_t conn() const { return conn_; }
    // The local address of the connection's socket.
    const SockAddr& local() const { return local_; }
    // The connection's peer is reached through the endpoint's relay: its remote address is the
    // peer's relayed address, and its packets go in TURN framing, at most 1200 bytes each.
    bool relayed() const { return relayed_; }

    void send(Transmit t) const;
    // True while the connection's socket has packets waiting for room: the connection holds its
    // own back and asks for wait_writable.
    bool backed_up() const { return backed_up_->load(std::memory_order_acquire); }
    // Asks for ConnCore::writable once the socket has room (at once if it has).
    void wait_writable() const;
    // Datagrams to this connection id are routed to the connection, from now on or no longer.
    void cid_added(Bytes cid) const;
    void cid_removed(Bytes cid) const;
    // A server connection completed its handshake: it may be handed out by accept.
    void established() const;
    // The connection ended: its ids and its entries are forgotten.
    void closed() const;

  private:
    template <class F>
    void call(F f) const;

    std::weak_ptr<EndpointCore> ep_;
    Strand strand_;
    std::uint64_t conn_;
    std::size_t socket_;
    SockAddr local_;
    std::shared_ptr<const std::atomic<bool>> backed_up_;
    bool relayed_;
};

}  // namespace qel::quic::detail
