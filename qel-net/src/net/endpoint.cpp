/*
 * Builds QUIC endpoint settings from an identity, a relay choice, a bind mode and an ALPN list,
 * binds the endpoint, and wraps connecting, accepting and closing as coroutines that turn
 * transport failures into EndpointError values. endpoint_config fixes the key, timing, bind
 * addresses, relay mode and discovery. bind_endpoint runs endpoint_config and hands back a
 * NetEndpoint made with make_shared, which every helper below takes by value or reference. Peer
 * addresses are read back either from an endpoint itself or from a connection's current paths.
 */
#include "qel/net/endpoint.hpp"

#include <asio/this_coro.hpp>
#include <utility>

#include "qel/os/os.hpp"
#include "qel/rt/rt.hpp"

namespace qel::net {

std::string to_string(const EndpointError& e) {
    // Each kind puts its own prefix before the underlying message: a Connect error whose message
    // is "timed out" reads "connect failed: timed out".
    switch (e.kind) {
        case EndpointError::Kind::Bind:
            return "endpoint bind failed: " + e.message;
        case EndpointError::Kind::Connect:
            return "connect failed: " + e.message;
    }
    // Reached only for a kind value outside the two named ones; the message then stands alone.
    return e.message;
}

std::string debug_string(const EndpointError& e) {
    // Every kind other than Bind is printed as "Connect", with the message quoted by
    // os::debug_quote inside the parentheses.
    const char* name = e.kind == EndpointError::Kind::Bind ? "Bind" : "Connect";
    return std::string(name) + "(" + os::debug_quote(e.message) + ")";
}

TransportConfig transport_config() {
    quic::EndpointConfig defaults;
    // Both fields start from the transport library's defaults and are then overwritten, so the
    // result does not depend on those defaults.
    TransportConfig config{defaults.keep_alive_interval, defaults.max_idle_timeout};
    config.keep_alive_interval = std::chrono::seconds(KEEP_ALIVE_SECS);
    config.max_idle_timeout = std::chrono::seconds(IDLE_TIMEOUT_SECS);
    return config;
}

// Starts from a default quic::EndpointConfig and sets the identity's secret key, the ALPN list and
// the shared transport timing; the bind mode, relay choice and publish flag then each change only
// their own part. The Loopback branch is the only place that returns an error.
std::expected<quic::EndpointConfig, EndpointError> endpoint_config(const proto::Identity& identity,
                                                                   RelayChoice relay, bool no_publish,
                                                                   std::vector<std::string> alpns,
                                                                   BindMode bind_mode) {
    quic::EndpointConfig config;
    config.secret_key = identity.secret_bytes();
    config.alpns = std::move(alpns);
    const TransportConfig transport = transport_config();
    config.keep_alive_interval = transport.keep_alive_interval;
    config.max_idle_timeout = transport.max_idle_timeout;

    switch (bind_mode.kind) {
        // Default keeps whatever bind addresses the config starts with.
        case BindMode::Kind::Default:
            break;
        case BindMode::Kind::Loopback:
            // Port 0 in both loopback addresses lets the system choose the port; any address text
            // the config refuses becomes a Bind error.
            config.clear_bind_addrs();
            for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
                if (auto added = config.add_bind_addr(text); !added) {
                    return std::unexpected(EndpointError::bind(std::move(added.error())));
                }
            }
            config.loopback_option = true;
            break;
        case BindMode::Kind::Port:
            // All-zero IPv4 and IPv6 addresses listen on every interface, both on the one port
            // given in the bind mode.
            config.clear_bind_addrs();
            config.add_bind_addr(quic::SocketAddr::v4({0, 0, 0, 0}, bind_mode.port));
            config.add_bind_addr(quic::SocketAddr::v6({}, bind_mode.port));
            break;
    }

    switch (relay.kind) {
        // Default keeps the relay mode and relay map of the default config.
        case RelayChoice::Kind::Default:
            break;
        case RelayChoice::Kind::Custom:
            config.relay_mode = quic::RelayMode::Custom;
            config.relay_map = std::move(relay.map);
            break;
        case RelayChoice::Kind::Disabled:
            config.relay_mode = quic::RelayMode::Disabled;
            break;
    }

    // Discovery is switched on unless publishing is turned off; with no_publish the config keeps
    // its default value.
    if (!no_publish) config.discovery = true;
    return config;
}

asio::awaitable<std::expected<NetEndpoint, EndpointError>> bind_endpoint(proto::Identity identity,
                                                                         RelayChoice relay, bool no_publish,
                                                                         std::vector<std::string> alpns,
                                                                         BindMode bind_mode) {
    // relay and alpns are moved in, so they are consumed here; identity is only read for its
    // secret key.
    auto config = endpoint_config(identity, std::move(relay), no_publish, std::move(alpns), bind_mode);
    if (!config) co_return std::unexpected(std::move(config.error()));

    // Bind on the runtime itself rather than on this task's own strand, and keep its I/O context alive
    // for as long as the endpoint: the net host drops its runtime before its last endpoint handle.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<void> keep_alive;
    // Without a current runtime, the endpoint binds on the calling coroutine's executor and gets
    // no keep-alive token.
    if (auto runtime = rt::Handle::try_current()) {
        executor = runtime->executor();
        keep_alive = runtime->keep_alive();
    }
    auto bound = co_await quic::Endpoint::bind(executor, std::move(*config), std::move(keep_alive));
    if (!bound) co_return std::unexpected(EndpointError::bind(std::move(bound.error())));
    // The bound endpoint moves into shared ownership; the NetEndpoint handles passed to the
    // helpers below all refer to this object.
    co_return std::make_shared<quic::Endpoint>(std::move(*bound));
}

asio::awaitable<std::expected<quic::Connection, EndpointError>> connect(NetEndpoint endpoint,
                                                                        PeerAddress address,
                                                                        std::string alpn) {
    // A transport connect failure keeps its text inside a Connect error.
    auto connection = co_await endpoint->connect(std::move(address), std::move(alpn));
    if (!connection) co_return std::unexpected(EndpointError::connect(std::move(connection.error())));
    co_return std::move(*connection);
}

asio::awaitable<std::optional<quic::Incoming>> accept(NetEndpoint endpoint) {
    // Passes the endpoint's result through unchanged, including an empty one.
    co_return co_await endpoint->accept();
}

asio::awaitable<std::optional<quic::Connection>> accept_connection(quic::Incoming incoming) {
    // Two awaited steps, accepting the incoming attempt and then its handshake; if either fails
    // the result is nullopt and the reason is dropped.
    auto connecting = co_await incoming.accept();
    if (!connecting) co_return std::nullopt;
    auto connection = co_await connecting->handshake();
    if (!connection) co_return std::nullopt;
    co_return std::move(*connection);
}

asio::awaitable<void> close(NetEndpoint endpoint) { co_await endpoint->close(); }

PeerAddress endpoint_addr(const NetEndpoint& endpoint) { return endpoint->addr(); }

proto::PublicKey endpoint_public_key(const NetEndpoint& endpoint) {
    auto key = proto::PublicKey::from_bytes(endpoint->id().bytes);
    // The endpoint's identifier bytes are reused as a public key; if they do not decode, the
    // process stops through os::fatal rather than returning an error.
    if (!key) os::fatal("an endpoint identifier is always a valid Ed25519 public key");
    return *key;
}

// Hex text of the public key decoded by endpoint_public_key.
std::string endpoint_id_hex(const NetEndpoint& endpoint) { return endpoint_public_key(endpoint).to_hex(); }

PeerAddress addr_from_paths(const quic::EndpointId& id, std::vector<quic::PathInfo> paths) {
    // Starts with no addresses and adds the remote address of each path that is not abandoned;
    // paths is taken by value so each remote address can be moved out.
    PeerAddress address{id, {}};
    for (auto& path : paths) {
        if (!path.abandoned) address.addrs.insert(std::move(path.remote));
    }
    return address;
}

PeerAddress remote_endpoint_addr(const quic::Connection& connection) {
    // The peer's identifier together with the addresses of its current live paths.
    return addr_from_paths(connection.remote_id(), connection.paths());
}

// Copies the handle only; no new endpoint is bound.
NetEndpoint clone_endpoint(const NetEndpoint& endpoint) { return endpoint; }

}  // namespace qel::net
