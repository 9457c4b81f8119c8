// An endpoint address as a peer's roster record or a store holds it (an opaque JSON value): reading never
// crashes, and what reads writes back to a value that reads as the same address, with relay URLs
// already in their normal form.
#include <variant>

#include "qel/json/json.hpp"
#include "qel/net/endpoint.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    std::vector<fuzz::Bytes> out;
    for (const auto& address : fuzz::sample_addresses()) {
        out.push_back(
            fuzz::text_bytes(json::dump_pretty(net::peer_address_to_json(address).value()).value()));
    }
    // The array form, and a relay URL to normalise.
    out.push_back(fuzz::text_bytes(R"([")" + std::string(64, '0') +
                                   R"(", [{"Relay": "HTTPS://Relay.Example.org:443/a/../b"}]])"));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse_opaque(os::as_text(os::ByteView(data, size)));
    if (!value) return 0;
    auto address = net::peer_address_from_json(*value);
    if (!address) {
        fuzz::require(!address.error().message.empty(), "a refusal says why");
        return 0;
    }
    for (const auto& reach : address->addrs) {
        if (const auto* relay = std::get_if<quic::RelayUrl>(&reach)) {
            fuzz::require(net::normalise_relay_url(relay->url) == relay->url, "a read relay URL is normal");
        }
    }
    auto written = net::peer_address_to_json(*address);
    fuzz::require(written.has_value(), "a read address can be written");
    auto again = net::peer_address_from_json(*written);
    fuzz::require(again && *again == *address, "read, write, read gives the same address");
    return 0;
}
