// A TURN client (UDP allocations with long-term credentials) as a state machine without a socket:
// the owner hands it every datagram that came from the relay server's address, asks it to send to
// peers through the relay, and calls it again at the deadline it names. It sends through a hook,
// so that it runs on whatever socket the owner has (the endpoint's own QUIC socket: what comes from
// the server's address is the client's, whatever it looks like).
//
// Not thread-safe: the owner serialises every call (its strand).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "qel/quic/quic.hpp"
#include "stun.hpp"

namespace qel::quic::turn {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The largest datagram relayed for a peer: a relayed QUIC path keeps its packets to this size, so
// that with the TURN framing they still cross any link of the usual MTU.
inline constexpr std::size_t MAX_RELAYED_PAYLOAD = 1200;
// Peers (channels) and peer addresses (permissions) one client keeps; past these it refuses.
inline constexpr std::size_t MAX_CHANNELS = 256;
inline constexpr std::size_t MAX_PERMISSIONS = 256;
// Datagrams held for a peer while its permission or channel is being set up.
inline constexpr std::size_t MAX_QUEUED_PER_PEER = 8;

struct Credentials {
    std::string username;
    std::string password;
};

struct Timing {
    std::chrono::milliseconds rto{500};  // first retransmission timeout, doubled after each send
    int transmissions = 7;               // sends of one request before it is given up...
    int last_wait_rtos = 16;             // ...this many first timeouts after the last send
    std::chrono::seconds lifetime{600};  // asked for in Allocate and Refresh
    std::chrono::seconds refresh_margin{60};
    std::chrono::seconds permission_refresh{240};  // permissions last 300 s
    std::chrono::seconds channel_refresh{540};     // channel bindings last 600 s
    // A Binding indication to the server this often while allocated: a NAT forgets an idle UDP
    // mapping after as little as 30 s, and the server then no longer reaches us, nor knows our new one.
    // Zero: none.
    std::chrono::seconds keepalive{15};
};

class Client {
  public:
    enum class State { Idle, Allocating, Allocated, Failed, Closed };

    struct Hooks {
        std::function<void(ByteView)> send_to_server;
        // A datagram a peer sent to the relayed address.
        std::function<void(const SocketAddr& peer, ByteView data)> on_data;
        // After every change of `state()`.
        std::function<void(State)> on_state;
    };

    Client(Credentials credentials, Hooks hooks, Timing timing = {});

    // Asks for an allocation.
    void start(TimePoint now);
    // A datagram that came from the server's address; whatever it is not is dropped.
    void on_datagram(ByteView datagram, TimePoint now);
    // Retransmissions, refreshes and time-outs that are due.
    void on_timer(TimePoint now);
    // When `on_timer` is next wanted, if ever.
    std::optional<TimePoint> next_deadline() const;

    // Lets the peer address's IP (any port) send to the relayed address, for as long as the client
    // lives. False when no more permissions can be had.
    bool permit(const SocketAddr& peer, TimePoint now);
    // Relays `data` to `peer`: over its channel once bound; before that it is held (a few datagrams)
    // while the channel is being bound, or goes in a Send indication where a permission already
    // exists. False when it was dropped: not allocated, too large, too many peers, or the hold full.
    bool send(const SocketAddr& peer, ByteView data, TimePoint now);
    // Gives the allocation back (one Refresh with lifetime 0, not retried) and stops.
    void close(TimePoint now);

    State state() const { return state_; }
    // Why the client failed, once it has.
    const std::string& error() const { return error_; }
    std::optional<SocketAddr> relayed_addr() const { return relayed_; }
    // This side's address as the server saw it.
    std::optional<SocketAddr> mapped_addr() const { return mapped_; }
    // Whether `peer` has a bound channel (for tests and statistics).
    bool channel_bound(const SocketAddr& peer) const;

  private:
    enum class Kind { Allocate, Refresh, Permission, Channel };
    struct Transaction {
        Kind kind;
        Bytes request;
        int sent = 0;
        TimePoint next;
        bool nonce_retried = false;
        bool authenticated = false;        // sent with credentials
        SocketAddr peer;                   // Permission: the IP (port 0); Channel: the peer
        std::chrono::seconds lifetime{0};  // Allocate and Refresh
    };
    struct Permission {
        bool installed = false;
        bool pending = false;
        bool wanted = false;  // asked for with `permit`: kept without traffic
        bool used = false;    // traffic since the last refresh
        TimePoint refresh_at;
    };
    struct Channel {
        std::uint16_t number = 0;
        bool bound = false;
        bool pending = false;
        bool used = false;
        TimePoint refresh_at;
    };
    struct Peer {
        std::deque<Bytes> held;
    };

    void fail(std::string why);
    void set_state(State s);
    void send_request(Kind kind, std::chrono::seconds lifetime, const SocketAddr& peer, TimePoint now,
                      bool nonce_retried = false);
    Bytes build(Kind kind, const stun::TransactionId& tid, const SocketAddr& peer,
                std::chrono::seconds lifetime) const;
    void on_message(const stun::Message& msg, TimePoint now);
    void on_success(const Transaction& t, const stun::Message& msg, TimePoint now);
    void on_error(Transaction t, const stun::Message& msg, TimePoint now);
    void on_given_up(const Transaction& t);
    void flush_held(const SocketAddr& peer);
    void relay(const SocketAddr& peer, ByteView data);
    void schedule_refresh(std::uint32_t lifetime_secs, TimePoint now);
    static SocketAddr ip_of(const SocketAddr& a);

    Credentials creds_;
    Hooks hooks_;
    Timing timing_;
    State state_ = State::Idle;
    std::string error_;
    std::optional<SocketAddr> relayed_, mapped_;

    // Long-term credentials once the server named its realm and nonce.
    std::string realm_, nonce_;
    std::optional<stun::Key> key_;

    std::map<stun::TransactionId, Transaction> pending_;
    std::optional<TimePoint> refresh_at_;
    std::optional<TimePoint> keepalive_at_;
    std::map<SocketAddr, Permission> permissions_;  // by IP, port 0
    std::map<SocketAddr, Channel> channels_;        // by peer
    std::map<std::uint16_t, SocketAddr> by_number_;
    std::map<SocketAddr, Peer> peers_;  // held datagrams
    std::uint16_t next_channel_ = stun::FIRST_CHANNEL;
    std::uint64_t indications_ = 0;
};

std::string to_string(Client::State s);

}  // namespace qel::quic::turn
