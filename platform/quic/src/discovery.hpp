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

// What an endpoint bound with `config` uses, on `executor` (the endpoint's strand): the process
// table first, then the services the configuration asks for.
std::unique_ptr<Discovery> make_discovery(const EndpointConfig& config,
                                          const asio::any_io_executor& executor);

}  // namespace qel::quic::detail
