// How an endpoint makes itself findable by its identifier, and finds others by theirs.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "qel/quic/quic.hpp"

namespace qel::quic::detail {

// One way of publishing and looking up endpoint addresses. An endpoint owns its discovery and calls
// it on the endpoint's strand.
class Discovery {
  public:
    virtual ~Discovery();
    // On bind, and again whenever the endpoint's addresses change.
    virtual void publish(const EndpointAddr& self) = 0;
    // On close; also when the endpoint is dropped without one. Later calls do nothing.
    virtual void withdraw() = 0;
    // The transport addresses known for `id`, none when nothing answers. Bounded in time: an
    // implementation that asks the network gives up on its own.
    virtual asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId& id) = 0;
};

// Several discoveries as one: publishing and withdrawing reach all of them; a lookup asks them in
// order and takes the first that knows any address.
class DiscoveryChain final : public Discovery {
  public:
    explicit DiscoveryChain(std::vector<std::unique_ptr<Discovery>> links) : links_(std::move(links)) {}
    void publish(const EndpointAddr& self) override;
    void withdraw() override;
    asio::awaitable<std::vector<TransportAddr>> resolve(const EndpointId& id) override;

  private:
    std::vector<std::unique_ptr<Discovery>> links_;
};

// The table of the endpoints bound in this process: every one of them publishes there.
std::unique_ptr<Discovery> process_discovery();
// Multicast DNS on the local network, on `executor` (see mdns.hpp).
std::unique_ptr<Discovery> local_network_discovery(const asio::any_io_executor& executor);

// Publishing on the DHT and lookups there (public_discovery.cpp), on `executor`. `read_only`: the
// endpoint has no public address of its own, so its DHT node answers nobody.
std::unique_ptr<Discovery> dht_discovery(const EndpointConfig& config, const asio::any_io_executor& executor,
                                         bool read_only);

// The DHT record of an endpoint's public addresses (one a line) and its reader, which keeps only
// public IP addresses and relay URLs, at most 16.
Bytes encode_record(const std::vector<TransportAddr>& addrs);
std::vector<TransportAddr> decode_record(ByteView value);

// What an endpoint bound with `config` uses, on `executor` (the endpoint's strand): the process
// table first, then the services the configuration asks for. The DHT is only for an endpoint that
// reaches beyond loopback and was not bound with the loopback option.
std::unique_ptr<Discovery> make_discovery(const EndpointConfig& config, const asio::any_io_executor& executor,
                                          bool beyond_loopback, bool public_interface);

}  // namespace qel::quic::detail
