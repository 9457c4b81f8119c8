// The one place where the node configures its QUIC endpoints: binding with the node's settings,
// connect, accept and close with our own error type, the endpoint's own address and identifier, a
// connection's remote address, and the JSON form in which endpoint addresses travel and are stored.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/proto/identity.hpp"
#include "qel/quic/quic.hpp"

namespace qel::net {

// A shared handle to one bound endpoint; further handles come from `clone_endpoint`.
using NetEndpoint = std::shared_ptr<quic::Endpoint>;
// An endpoint's identifier and the ordered set of its known transport addresses (possibly none).
using PeerAddress = quic::EndpointAddr;
// One transport address: relay URL, IP socket address or custom address.
using ReachAddress = quic::TransportAddr;

inline constexpr std::uint64_t KEEP_ALIVE_SECS = 15;
inline constexpr std::uint64_t IDLE_TIMEOUT_SECS = 60;

// Which relay servers an endpoint uses. Copies of `Custom` share one relay map.
struct RelayChoice {
    enum class Kind { Default = 0, Custom = 1, Disabled = 2 };

    static RelayChoice custom(std::shared_ptr<const quic::RelayMap> map) {
        return {Kind::Custom, std::move(map)};
    }
    static RelayChoice disabled() { return {Kind::Disabled, nullptr}; }

    Kind kind = Kind::Default;
    std::shared_ptr<const quic::RelayMap> map;  // Custom only
};

// Where an endpoint binds its UDP sockets.
struct BindMode {
    enum class Kind : std::uint16_t { Default = 0, Loopback = 1, Port = 2 };

    static BindMode loopback() { return {Kind::Loopback, 0}; }
    static BindMode on_port(std::uint16_t port) { return {Kind::Port, port}; }

    Kind kind = Kind::Default;
    std::uint16_t port = 0;  // read in Port mode only

    bool operator==(const BindMode&) const = default;
};

class EndpointError {
  public:
    enum class Kind { Bind = 0, Connect = 1 };

    static EndpointError bind(std::string message) { return {Kind::Bind, std::move(message), {}}; }
    static EndpointError connect(std::string message) { return {Kind::Connect, std::move(message), {}}; }
    // The facility's error, kept beside its text.
    static EndpointError bind(quic::Error cause) { return from(Kind::Bind, std::move(cause)); }
    static EndpointError connect(quic::Error cause) { return from(Kind::Connect, std::move(cause)); }

    Kind kind = Kind::Bind;
    std::string message;               // the facility's own text for the failed step
    std::optional<quic::Error> cause;  // the facility's error, when it gave one

    bool operator==(const EndpointError&) const = default;

  private:
    static EndpointError from(Kind kind, quic::Error cause) {
        std::string message = cause.message;
        return {kind, std::move(message), std::move(cause)};
    }
};

// "endpoint bind failed: {}" / "connect failed: {}"
std::string to_string(const EndpointError& e);
// Bind("...") / Connect("...")
std::string debug_string(const EndpointError& e);

// The transport settings every endpoint applies to its connections.
struct TransportConfig {
    std::chrono::milliseconds keep_alive_interval{0};
    std::chrono::milliseconds max_idle_timeout{0};

    bool operator==(const TransportConfig&) const = default;
};
// The facility's defaults with keep-alive KEEP_ALIVE_SECS and idle timeout IDLE_TIMEOUT_SECS.
TransportConfig transport_config();

// The facility's settings for an endpoint of this node: steps one to six of `bind_endpoint`, which then
// binds with them. A bind address the facility refuses gives `Bind`.
std::expected<quic::EndpointConfig, EndpointError> endpoint_config(const proto::Identity& identity,
                                                                   RelayChoice relay, bool no_publish,
                                                                   std::vector<std::string> alpns,
                                                                   BindMode bind_mode);

// The coroutines take their arguments by value: a coroutine may outlive the caller's temporaries.

// Binds an endpoint keyed by `identity`, accepting `alpns` (in this order). It is bound on the runtime
// that runs the coroutine, whose I/O context it keeps alive; without local-network discovery when
// `no_publish`.
asio::awaitable<std::expected<NetEndpoint, EndpointError>> bind_endpoint(proto::Identity identity,
                                                                         RelayChoice relay, bool no_publish,
                                                                         std::vector<std::string> alpns,
                                                                         BindMode bind_mode);

// Completes when the handshake is done; an address without transport addresses is looked up by its
// identifier.
asio::awaitable<std::expected<quic::Connection, EndpointError>> connect(NetEndpoint endpoint,
                                                                        PeerAddress address,
                                                                        std::string alpn);
// The next incoming attempt, or none once the endpoint is closed.
asio::awaitable<std::optional<quic::Incoming>> accept(NetEndpoint endpoint);
// Takes an incoming attempt on and completes its handshake; none when either step fails.
asio::awaitable<std::optional<quic::Connection>> accept_connection(quic::Incoming incoming);
// Closes the endpoint and its connections; completes when that is done.
asio::awaitable<void> close(NetEndpoint endpoint);

// The facility's current view of the endpoint's own address.
PeerAddress endpoint_addr(const NetEndpoint& endpoint);
proto::PublicKey endpoint_public_key(const NetEndpoint& endpoint);
// 64 lowercase hex digits.
std::string endpoint_id_hex(const NetEndpoint& endpoint);
// The peer's identifier and the remote addresses of the connection's paths still in use.
PeerAddress remote_endpoint_addr(const quic::Connection& connection);
// `id` with the remote addresses of the paths not abandoned, equal ones merged.
PeerAddress addr_from_paths(const quic::EndpointId& id, std::vector<quic::PathInfo> paths);
NetEndpoint clone_endpoint(const NetEndpoint& endpoint);

// True when two 30-second time steps differ by at most one.
constexpr bool within_step_window(std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= 1; }

// ---- JSON form of PeerAddress ----------------------------------------------------------------------

struct AddressJsonError {
    std::string message;

    bool operator==(const AddressJsonError&) const = default;
};
inline const std::string& to_string(const AddressJsonError& e) { return e.message; }

// {"id":"<64 hex>","addrs":[{"Relay":"..."},{"Ip":"..."},{"Custom":{...}}]} in the set's order. Fails only
// for a relay URL that does not parse.
std::expected<json::Value, AddressJsonError> peer_address_to_json(const PeerAddress& address);
// Either member order or the array [id, addrs]; other members are skipped.
std::expected<PeerAddress, AddressJsonError> peer_address_from_json(const json::Value& value);
// The compact text (no white space), as it travels in meet-up replies.
std::expected<std::string, AddressJsonError> peer_address_to_text(const PeerAddress& address);
// Parses the text strictly (a key given twice is refused) and reads the address from it.
std::expected<PeerAddress, AddressJsonError> peer_address_from_text(std::string_view text);

// The normalised text of a relay URL (http, https, ws or wss): lowercase scheme and host, default port
// dropped, "/" for an empty path, dot segments resolved; none when it does not parse.
std::optional<std::string> normalise_relay_url(std::string_view url);

}  // namespace qel::net
