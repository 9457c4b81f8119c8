// Values the seed inputs are made of: a roster with every kind of record and address, and endpoint
// addresses of every transport kind.
#pragma once

#include <string>
#include <vector>

#include "qel/net/endpoint.hpp"
#include "qel/quic/quic.hpp"
#include "qel/store/roster.hpp"

namespace qel::fuzz {

inline quic::EndpointId sample_id(std::uint8_t n) {
    // Every byte of the secret is n, so each n gives a different secret.
    std::array<std::uint8_t, 32> secret{};
    secret.fill(n);
    return quic::endpoint_id_from_secret(secret);
}

inline std::vector<net::PeerAddress> sample_addresses() {
    // bare has no addresses at all. every has one of each kind: a relay URL, an IPv4 and an IPv6
    // socket address, and two custom addresses, one of 3 bytes and one of 40 bytes.
    net::PeerAddress bare{sample_id(1), {}};
    net::PeerAddress every{sample_id(2), {}};
    every.addrs.insert(quic::RelayUrl{"https://relay.example.org/"});
    every.addrs.insert(quic::SocketAddr::v4({127, 0, 0, 1}, 4433));
    every.addrs.insert(
        quic::SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4434, 0, 2));
    every.addrs.insert(quic::CustomAddr{7, {1, 2, 3}});
    every.addrs.insert(quic::CustomAddr{8, os::Bytes(40, 0xab)});
    return {bare, every};
}

// The JSON form of the fully populated address. value() assumes that converting this sample
// succeeds.
inline json::Value sample_address_json() { return net::peer_address_to_json(sample_addresses()[1]).value(); }

inline store::RosterSnapshot sample_roster(std::string subnet) {
    // plain has no address and nonzero trailing values. addressed has a non-ASCII label, an empty
    // fourth field, the sample address JSON and zero values. Both share the given subnet with the
    // one tombstone.
    store::RosterEntry plain{std::string(64, 'a'), subnet, "laptop", "m-1", std::nullopt, "1700000000", 3};
    store::RosterEntry addressed{
        std::string(64, 'b'), subnet, "d\u00e9sk", "", sample_address_json(), "0", 0};
    store::Tombstone gone{std::string(64, 'c'), subnet, "1700000001"};
    return {{plain, addressed}, {gone}};
}

}  // namespace qel::fuzz
