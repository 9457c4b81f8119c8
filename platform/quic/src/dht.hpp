// A node of the BitTorrent mainline DHT that stores and finds BEP 44 mutable items: values signed
// by an Ed25519 key and found by that key and a salt. An endpoint identifier is such a key, so an
// endpoint publishes its addresses under its own identifier and anyone can check who wrote them.
//
// The node runs on threads of its own (the DHT library's network thread and one that hands out its
// results); callbacks run on the latter and must not block. Every method may be called from any
// thread. Nothing here names the library that does the work, nor anything of standalone Asio (the
// library's Boost.Asio cannot share a source file with it): addresses are text ("1.2.3.4:5").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/crypto/crypto.hpp"
#include "qel/os/bytes.hpp"

namespace qel::quic::dht {

using os::Bytes;
using os::ByteView;

// Largest value one item holds (BEP 44 allows 1000 bytes of bencoded value).
inline constexpr std::size_t MAX_VALUE = 990;

// The mainline DHT's well-known entry points.
std::vector<std::string> mainline_bootstrap();

struct Config {
    // "host:port" of the nodes to join through; none unless given (mainline_bootstrap() joins the
    // public DHT), so that a node made for a network of its own never strays onto the public one.
    std::vector<std::string> bootstrap;
    // Where the node's UDP socket binds; port 0 lets the system choose.
    std::string listen = "0.0.0.0:0";
    // Behind a NAT nobody can reach us unasked: ask, never answer, and let nobody keep a route to us.
    bool read_only = false;
    // A network of its own (tests): several nodes per address block, node ids not tied to addresses.
    bool private_network = false;
};

struct Error {
    enum class Kind {
        Start,     // the node could not start
        TooLarge,  // a value above MAX_VALUE
        NotFound,  // the lookup ended without a value whose signature holds
        TimedOut,  // no such value within the time given
        Stopped,   // the node stopped first
    };
    Kind kind;
    std::string message;
};

struct Item {
    Bytes value;
    std::int64_t seq = 0;
};

// What a put signs: the item's canonical form (BEP 44) of salt, sequence number and value.
Bytes signed_form(std::string_view salt, std::int64_t seq, ByteView value);
// True when `signature` is `key`'s over the item.
bool verify_item(const crypto::Ed25519Public& key, std::string_view salt, std::int64_t seq, ByteView value,
                 const crypto::Ed25519Signature& signature);

class Node {
  public:
    using Signer = std::function<crypto::Ed25519Signature(ByteView signed_form)>;

    static std::expected<std::unique_ptr<Node>, Error> start(Config config);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Stores `value` under the public key of `secret` and `salt`, with a sequence number from the
    // clock (milliseconds since 1970, above any the network already holds). `done` gets the count
    // of nodes that took it (0: none did); TooLarge, with nothing sent, above MAX_VALUE.
    void put(const crypto::Ed25519Secret& secret, std::string salt, Bytes value,
             std::function<void(std::expected<int, Error>)> done);
    // As `put`, signed by `sign` under `key` (whoever holds the key's secret).
    void put_signed(const crypto::Ed25519Public& key, std::string salt, Bytes value, Signer sign,
                    std::function<void(std::expected<int, Error>)> done);
    // The first value under (`key`, `salt`) whose signature holds, as soon as one comes: the lookup
    // is not waited for. NotFound once the lookup ended without one, TimedOut after `limit`.
    void get(const crypto::Ed25519Public& key, std::string salt, std::chrono::milliseconds limit,
             std::function<void(std::expected<Item, Error>)> done);

    // The node's UDP address once it listens.
    std::optional<std::string> local_addr() const;
    // Our IP address as other nodes report seeing it (they see the node's port, nobody else's).
    std::optional<std::string> external_ip() const;
    // How many nodes the routing table holds; waits up to `limit` for the count.
    std::size_t routing_nodes(std::chrono::milliseconds limit);

    struct Impl;

  private:
    explicit Node(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qel::quic::dht
