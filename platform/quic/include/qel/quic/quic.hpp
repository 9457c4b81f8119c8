// Peer-to-peer QUIC endpoints keyed by Ed25519 identities.
//
// An endpoint binds UDP sockets, authenticates both sides of every connection by their Ed25519
// keys (TLS 1.3 with raw public keys) and speaks QUIC v1. Every handle below may be used from any
// thread; the asynchronous operations are Asio coroutines that resume on the caller's executor and
// honour Asio cancellation (a cancelled operation throws `asio::system_error` with
// `operation_aborted`, like every Asio operation). Nothing here throws otherwise: failures are
// `Error` values.
//
// Lifetime: an endpoint lives while any handle to it (Endpoint, Incoming, Connecting, Connection,
// stream) is alive, or until `Endpoint::close`. Dropping the last handle closes it. The
// io_context behind the executor must outlive the endpoint; pass the runtime's keep-alive handle to
// `bind` when the runtime may be dropped first.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/os/bytes.hpp"

namespace qel::quic {

using os::Bytes;
using os::ByteView;

// ---- identities and addresses ------------------------------------------------------------------

// The endpoint identifier: a compressed Ed25519 public key.
struct EndpointId {
    std::array<std::uint8_t, 32> bytes{};

    friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
};
// 64 lowercase hex digits.
std::string to_string(const EndpointId& id);
// The identifier of the key pair made from `secret` (RFC 8032).
EndpointId endpoint_id_from_secret(const std::array<std::uint8_t, 32>& secret);

// An IPv4 or IPv6 socket address. The order is: IPv4 before IPv6, then the address bytes, the
// port, the flow information and the scope identifier.
class SocketAddr {
  public:
    SocketAddr() = default;  // 0.0.0.0:0
    static SocketAddr v4(std::array<std::uint8_t, 4> addr, std::uint16_t port);
    static SocketAddr v6(std::array<std::uint8_t, 16> addr, std::uint16_t port, std::uint32_t flow_info = 0,
                         std::uint32_t scope_id = 0);
    // "1.2.3.4:5", "[::1]:5", "[fe80::1%2]:5" (the scope as a number).
    static std::optional<SocketAddr> parse(std::string_view text);

    bool is_v6() const { return v6_; }
    bool is_v4() const { return !v6_; }
    // 4 bytes for IPv4, 16 for IPv6.
    ByteView addr_bytes() const { return {addr_.data(), v6_ ? 16u : 4u}; }
    std::uint16_t port() const { return port_; }
    std::uint32_t flow_info() const { return flow_info_; }
    std::uint32_t scope_id() const { return scope_id_; }
    bool is_unspecified() const;
    bool is_loopback() const;

    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

  private:
    // Field order is the comparison order; an IPv4 address keeps bytes 4..15, flow and scope zero.
    bool v6_ = false;
    std::array<std::uint8_t, 16> addr_{};
    std::uint16_t port_ = 0;
    std::uint32_t flow_info_ = 0;
    std::uint32_t scope_id_ = 0;
};
// "1.2.3.4:5"; IPv6 in RFC 5952 form in brackets, with "%scope" only when the scope is nonzero
// ("[fe80::1%2]:5"). The flow information is not written.
std::string to_string(const SocketAddr& addr);

struct RelayUrl {
    std::string url;

    friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

// The address of a custom transport: its 64-bit identifier and opaque bytes.
struct CustomAddr {
    std::uint64_t id = 0;
    Bytes data;

    friend auto operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// One transport address. The variant's order is the address order: relay URLs (by their bytes),
// then IP socket addresses, then custom addresses (by identifier, then bytes).
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

// An endpoint's identifier and the transport addresses known for it (possibly none).
struct EndpointAddr {
    EndpointId id;
    std::set<TransportAddr> addrs;

    // The IP socket addresses among `addrs`, in order.
    std::vector<SocketAddr> direct_addrs() const;

    friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};
// The diagnostic form, the identifier and the addresses in order:
// "EndpointAddr { id: <64 hex>, addrs: [relay:https://r.example/, 127.0.0.1:5, custom:7:0a0b] }".
std::string to_string(const EndpointAddr& addr);

// ---- errors --------------------------------------------------------------------------------------

// Why a connection ended.
struct CloseReason {
    enum class Kind {
        PeerApplication,  // the peer closed it with an application code and reason
        PeerTransport,    // the peer closed it with a transport error code
        Local,            // closed on this side (Connection::close or the last handle dropped)
        EndpointClosed,   // this side's endpoint was closed
        TimedOut,         // idle timeout (the peer vanished) or handshake timeout
        Reset,            // a stateless reset from the peer
        Transport,        // a local protocol or handshake failure; `reason` says which
    };
    Kind kind = Kind::Local;
    std::uint64_t code = 0;
    std::string reason;

    friend bool operator==(const CloseReason&, const CloseReason&) = default;
};
// "connection closed by peer: code 1, reason \"pairing busy\"", "connection closed locally: code 0,
// reason \"\"", "endpoint closed", "timed out", "connection reset by peer", ...
std::string to_string(const CloseReason& reason);

class Error {
  public:
    enum class Kind {
        Bind,                 // a socket could not be bound; the message holds the OS text
        InvalidConfig,        // the configuration cannot be used (key, protocol identifiers)
        EndpointClosed,       // the endpoint was closed
        NoAddress,            // no direct address known for the dialled identifier
        HandshakeFailed,      // the handshake was refused: wrong key, no common protocol, ...
        TimedOut,             // no answer within the handshake or idle time
        ConnectionLost,       // the connection ended; `close` says how
        StreamFinishedEarly,  // the peer finished the stream before the bytes asked for
        StreamReset,          // the peer reset the stream; `code` is its code
        StreamStopped,        // the peer asked us to stop sending; `code` is its code
        ReadLimitExceeded,    // read_to_end found more bytes than its limit
        StreamClosed,         // this side already finished, reset or stopped the stream
    };

    Error(Kind kind, std::string message, std::uint64_t code = 0, std::optional<CloseReason> close = {})
        : kind(kind), message(std::move(message)), code(code), close(std::move(close)) {}
    static Error connection_lost(CloseReason reason);

    Kind kind;
    std::string message;               // the display text
    std::uint64_t code;                // the stream error code for StreamReset and StreamStopped
    std::optional<CloseReason> close;  // for ConnectionLost

    friend bool operator==(const Error&, const Error&) = default;
};
inline const std::string& to_string(const Error& e) { return e.message; }

// ---- configuration -------------------------------------------------------------------------------

enum class RelayMode { Default, Disabled, Custom };

// A TURN server (UDP, long-term credentials): where it listens and how to log in. The credentials
// stay here: no address ever carries them.
struct RelayServer {
    SocketAddr addr;
    std::string username;
    std::string password;
};

// The relay servers an endpoint uses. An endpoint allocates on the first one it has a socket for;
// `urls` are names of other relays, kept as given.
struct RelayMap {
    RelayMap() = default;
    explicit RelayMap(std::vector<std::string> urls_, std::vector<RelayServer> servers_ = {})
        : urls(std::move(urls_)), servers(std::move(servers_)) {}

    std::vector<std::string> urls;
    std::vector<RelayServer> servers;
};

// The relay map of RelayMode::Default: empty unless the embedding program sets one. Endpoints bound
// later use it.
void set_default_relay_map(std::shared_ptr<const RelayMap> map);
std::shared_ptr<const RelayMap> default_relay_map();

// Publishing and lookup of public addresses on the mainline DHT: every endpoint that is not bound
// with `loopback_option` and has a socket beyond loopback publishes its public addresses (never a
// private one) under its identifier, and looks up identifiers it finds nowhere else there.
struct PublicDiscovery {
    bool enabled = true;
    // "host:port" of the DHT nodes to join through; empty: the mainline DHT's well-known nodes.
    std::vector<std::string> bootstrap;
    // The bootstrap nodes are a network of their own (tests): see dht.hpp.
    bool private_network = false;
};
// For endpoints bound later.
void set_public_discovery(PublicDiscovery settings);
PublicDiscovery public_discovery();

// How an address names a relayed way in (RFC 7065 URL with the allocation's address):
// "turn:203.0.113.1:3478?relayed=203.0.113.1:50123".
std::string relay_url(const SocketAddr& server, const SocketAddr& relayed);
struct RelayedAddr {
    SocketAddr server;
    SocketAddr relayed;
};
// None for any other URL.
std::optional<RelayedAddr> parse_relay_url(std::string_view url);
// Whether an address may be published beyond the local network: not loopback, private, link-local,
// shared (100.64/10), unique-local, multicast or unspecified.
bool is_public(const SocketAddr& addr);

struct EndpointConfig {
    // The identity: the endpoint identifier is the Ed25519 public key of this secret.
    std::array<std::uint8_t, 32> secret_key{};
    // Application protocol identifiers (at most 8, each 1 to 31 bytes), in order of preference.
    // Incoming connections are accepted for these only.
    std::vector<std::string> alpns;
    // Zero turns keep-alive off.
    std::chrono::milliseconds keep_alive_interval{0};
    std::chrono::milliseconds max_idle_timeout{30'000};
    // One UDP socket per address. The defaults are 0.0.0.0:0 and [::]:0.
    std::vector<SocketAddr> bind_addrs = default_bind_addrs();
    RelayMode relay_mode = RelayMode::Default;
    std::shared_ptr<const RelayMap> relay_map;  // for RelayMode::Custom
    // Local-network discovery by multicast DNS: the endpoint announces its identifier and direct
    // addresses on the multicast-capable interfaces it is bound on, answers queries for them, says
    // goodbye on close, and looks up identifiers that the process does not know on those links.
    // Off, it sends and answers nothing.
    bool discovery = false;
    // Set on loopback binds: no relay, no public publishing and no DHT lookups, so that such an
    // endpoint never reaches beyond this machine.
    bool loopback_option = false;
    // The largest UDP payload this endpoint sends, 1200 to 65527 bytes; 0 chooses: 16 KiB to a
    // loopback peer, the QUIC minimum elsewhere.
    std::size_t max_udp_payload = 0;

    static std::vector<SocketAddr> default_bind_addrs();
    void clear_bind_addrs() { bind_addrs.clear(); }
    void add_bind_addr(const SocketAddr& addr) { bind_addrs.push_back(addr); }
    // Error::Kind::InvalidConfig "invalid socket address: {text}" when the text does not parse.
    std::expected<void, Error> add_bind_addr(std::string_view text);
};

// ---- handles -------------------------------------------------------------------------------------

namespace detail {
struct EndpointHandle;
struct ConnectionHandle;
struct StreamHandle;
}  // namespace detail

class Connection;

// Handles of every kind are empty when default-constructed or moved from; an empty handle may only
// be assigned to or destroyed (stream operations on it fail with StreamClosed).
class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();  // resets the stream (code 0) unless it was finished or reset

    std::uint64_t id() const;
    // Completes once the bytes are queued for sending (not when the peer has them); waits while the
    // stream's send buffer is full.
    asio::awaitable<std::expected<void, Error>> write_all(ByteView data);
    // Ends the stream after what has been written.
    asio::awaitable<std::expected<void, Error>> finish();
    // Abandons the stream; unsent bytes are dropped.
    void reset(std::uint64_t code);

  private:
    friend class Connection;
    explicit SendStream(std::shared_ptr<detail::StreamHandle> h);
    std::shared_ptr<detail::StreamHandle> h_;
};

class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();  // asks the peer to stop sending (code 0) unless the stream was read to its end

    std::uint64_t id() const;
    // Exactly `n` bytes; StreamFinishedEarly when the stream ends first.
    asio::awaitable<std::expected<Bytes, Error>> read_exact(std::size_t n);
    // The next 1 to `max` bytes in order, or none at the end of the stream (`max` 0 gives an empty
    // chunk at once, unless the end has come).
    asio::awaitable<std::expected<std::optional<Bytes>, Error>> read_chunk(std::size_t max);
    // Everything up to the end of the stream; ReadLimitExceeded when more than `limit` bytes come.
    asio::awaitable<std::expected<Bytes, Error>> read_to_end(std::size_t limit);
    // Stops reading: the peer is asked to stop sending.
    void stop(std::uint64_t code);

  private:
    friend class Connection;
    explicit RecvStream(std::shared_ptr<detail::StreamHandle> h);
    std::shared_ptr<detail::StreamHandle> h_;
};

// One network path of a connection.
struct PathInfo {
    TransportAddr remote;
    bool abandoned = false;  // a path no longer in use; address reporters leave these out
};

// A connection whose handshake has completed. Copies share one connection; dropping the last
// copy closes it (code 0, empty reason).
class Connection {
  public:
    Connection() = default;
    // The negotiated application protocol identifier.
    const std::string& alpn() const;
    // The peer's key, authenticated by the handshake.
    EndpointId remote_id() const;
    std::vector<PathInfo> paths() const;

    asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> open_bi();
    // The next stream the peer opened (it becomes visible when its first bytes arrive).
    asio::awaitable<std::expected<std::pair<SendStream, RecvStream>, Error>> accept_bi();
    // Closes with an application code and reason (the reason is cut at 1024 bytes). Pending
    // operations fail with ConnectionLost.
    void close(std::uint64_t code, std::string_view reason);
    // Completes when the connection has ended, with why.
    asio::awaitable<CloseReason> closed();

  private:
    friend class Connecting;
    friend class Endpoint;
    explicit Connection(std::shared_ptr<detail::ConnectionHandle> h);
    std::shared_ptr<detail::ConnectionHandle> h_;
};

// An accepted connection attempt: its handshake has completed on this side, handshake() hands the
// connection over.
class Connecting {
  public:
    Connecting() = default;
    Connecting(Connecting&&) noexcept;
    Connecting& operator=(Connecting&&) noexcept;
    ~Connecting();  // abandons the attempt unless handshake() gave a Connection

    // Completes when the handshake completes or fails. Usable once.
    asio::awaitable<std::expected<Connection, Error>> handshake();

  private:
    friend class Incoming;
    explicit Connecting(std::shared_ptr<detail::ConnectionHandle> h);
    std::shared_ptr<detail::ConnectionHandle> h_;
};

// An incoming connection attempt. Dropping it unaccepted refuses the attempt.
class Incoming {
  public:
    Incoming() = default;
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();

    // The remote socket address of the attempt.
    SocketAddr remote_addr() const;
    // Takes the attempt on; fails when it has already failed or the endpoint closed. Usable once.
    asio::awaitable<std::expected<Connecting, Error>> accept();

  private:
    friend class Endpoint;
    explicit Incoming(std::shared_ptr<detail::ConnectionHandle> h);
    std::shared_ptr<detail::ConnectionHandle> h_;
};

class Endpoint {
  public:
    Endpoint() = default;
    // Binds one UDP socket per configured address and starts serving. `keep_alive` (may be empty)
    // is held until the endpoint is gone: the runtime's handle on its io_context.
    static asio::awaitable<std::expected<Endpoint, Error>> bind(asio::any_io_executor executor,
                                                                EndpointConfig config,
                                                                std::shared_ptr<void> keep_alive = {});

    // The next incoming attempt whose handshake has completed, or none once the endpoint is
    // closed. Attempts that fail their handshake, on either side, are never handed out.
    asio::awaitable<std::optional<Incoming>> accept() const;
    // Dials `addr` for the protocol `alpn` and completes when the handshake completes. The peer
    // must prove it holds the key `addr.id`. Without direct or relay addresses, the identifier is
    // looked up: among the endpoints bound in this process (each publishes its id and addresses
    // while bound), then, with discovery on, on the local network (waiting at most about 1.5 s for
    // an answer), then on the DHT (see PublicDiscovery). Loopback addresses are tried first, then
    // the others in order, then a relayed address on this endpoint's relay, each while the one
    // before has not answered within a short delay; the first handshake to complete wins.
    asio::awaitable<std::expected<Connection, Error>> connect(EndpointAddr addr, std::string alpn) const;

    EndpointId id() const;
    // The identifier and the bound addresses. A socket bound to an unspecified address (0.0.0.0 or
    // [::]) is reported by the addresses of the machine's up interfaces of that family (loopback
    // included) with its port; a loopback bind reports 127.0.0.1:port or [::1]:port. Once the
    // endpoint holds an allocation on its relay, its relay URL (see relay_url) is there too.
    EndpointAddr addr() const;
    // Closes every connection (application code 0, empty reason), stops accepting and releases
    // the sockets; completes when that is done. Later calls complete at once.
    asio::awaitable<void> close() const;

  private:
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h);
    std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace qel::quic
