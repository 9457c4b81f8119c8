// The seam between an endpoint and its connections. Each keeps to its own strand; they meet only
// here. The endpoint hands a connection owned datagrams; a connection sends its packets on the
// socket itself while it has room (and hands them to its endpoint otherwise) and tells the endpoint
// of its connection ids, of its completed handshake and of its end. Neither waits for the other.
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
#include "wire.hpp"

namespace qel::quic::detail {

// One received datagram.
struct Datagram {
    Buffer bytes;
    std::size_t len = 0;
    SockAddr from;

    // What keeping one of `len` bytes costs, which the bound on a connection's received packets
    // counts: a tiny datagram in a whole packet buffer would otherwise hold thousands of times its size.
    static std::size_t held_for(std::size_t len) { return sizeof(Datagram) + kept_size(len); }
    std::size_t held() const { return held_for(len); }
};

// The datagram of `len` bytes received in `slot`: a small one is copied out, a large one takes the
// slot's buffer and the slot gets another.
Datagram take_datagram(Buffer& slot, std::size_t len, const SockAddr& from);

// Packets to send: `len` bytes as datagrams of `segment` bytes each (the last may be shorter).
struct Transmit {
    Buffer bytes;
    std::size_t len = 0;
    std::size_t segment = 0;
    SockAddr dest;

    // One datagram holding a copy of `data` (at most BUFFER_SIZE bytes).
    static Transmit copy_of(ByteView data, const SockAddr& dest);
    // What keeping it costs, which the bound on packets waiting for a socket counts.
    std::size_t held() const { return sizeof(Transmit) + held_bytes(bytes); }
};

// What the connections of an endpoint share with it, fixed at bind: read on any strand.
struct EndpointShared {
    EndpointConfig config;
    EndpointId id;
    std::unique_ptr<TlsContext> tls;
    std::array<std::uint8_t, 32> reset_secret{};
    std::array<std::uint8_t, 32> retry_secret{};  // keys the Retry tokens
};

class EndpointCore;

// A connection's only way to its endpoint. Each call but send runs on the endpoint's strand (at once
// when the caller is on it already); what it carries is handed over. Calls from one connection take
// effect in order: a packet goes out only after the connection ids it announces are routed.
class EndpointPort {
  public:
    EndpointPort(std::weak_ptr<EndpointCore> ep, Strand strand, std::uint64_t conn, std::size_t socket,
                 SockAddr local, std::shared_ptr<Wire> wire, bool relayed = false)
        : ep_(std::move(ep)),
          strand_(std::move(strand)),
          conn_(conn),
          socket_(socket),
          local_(local),
          wire_(std::move(wire)),
          relayed_(relayed) {}

    // The connection's number at its endpoint.
    std::uint64_t conn() const { return conn_; }
    // The local address of the connection's socket.
    const SockAddr& local() const { return local_; }
    // The connection's peer is reached through the endpoint's relay: its remote address is the
    // peer's relayed address, and its packets go in TURN framing, at most 1200 bytes each.
    bool relayed() const { return relayed_; }

    // On the socket at once when it has room and nothing of this connection waits at the endpoint;
    // else through the endpoint, after what waits there.
    void send(Transmit t) const;
    // True while the connection's socket has packets waiting for room, or this connection's wait at
    // the endpoint: the connection holds its own back and asks for wait_writable.
    bool backed_up() const {
        return wire_->backed_up.load(std::memory_order_acquire) ||
               order_->held.load(std::memory_order_acquire) > 0;
    }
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
    // Calls on their way to the endpoint's strand that a direct send must not overtake, and among
    // them the packets handed over for want of room.
    struct Order {
        std::atomic<std::size_t> ahead{0};
        std::atomic<std::size_t> held{0};
    };

    template <class F>
    void call(F f) const;
    // A call that later sends must follow.
    template <class F>
    void call_ordered(F f, bool held = false) const;

    std::weak_ptr<EndpointCore> ep_;
    Strand strand_;
    std::uint64_t conn_;
    std::size_t socket_;
    SockAddr local_;
    std::shared_ptr<Wire> wire_;
    std::shared_ptr<Order> order_ = std::make_shared<Order>();
    bool relayed_;
};

}  // namespace qel::quic::detail
