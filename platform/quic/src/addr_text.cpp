/*
 * Renders an EndpointAddr as one readable line: the endpoint id in hex followed by its transport
 * addresses, each tagged by kind.
 */
#include <string>
#include <variant>

#include "qel/quic/quic.hpp"

namespace qel::quic {

namespace {

// Relay addresses become "relay:<url>", sockets use the SocketAddr text form, and anything else is
// read as CustomAddr, giving "custom:<id>:<hex of data>".
std::string transport_text(const TransportAddr& addr) {
    if (const auto* relay = std::get_if<RelayUrl>(&addr)) return "relay:" + relay->url;
    if (const auto* ip = std::get_if<SocketAddr>(&addr)) return to_string(*ip);
    const auto& custom = std::get<CustomAddr>(addr);
    return "custom:" + std::to_string(custom.id) + ":" + os::hex_lower(custom.data);
}

}  // namespace

std::string to_string(const EndpointAddr& addr) {
    std::string out = "EndpointAddr { id: " + to_string(addr.id) + ", addrs: [";
    bool first = true;
    for (const auto& a : addr.addrs) {
        if (!first) out += ", ";
        first = false;
        out += transport_text(a);
    }
    out += "] }";
    return out;
}

}  // namespace qel::quic
