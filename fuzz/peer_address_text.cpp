// An endpoint address in its compact text, as a meet-up reply carries it, and the same bytes as a relay
// URL: reading never crashes, what reads writes back to the same text, and a normalised URL is a fixed
// point of the normaliser.
#include "qel/net/endpoint.hpp"
#include "samples.hpp"
#include "support.hpp"

using namespace qel;

namespace {

std::vector<fuzz::Bytes> seeds() {
    std::vector<fuzz::Bytes> out;
    for (const auto& address : fuzz::sample_addresses()) {
        out.push_back(fuzz::text_bytes(net::peer_address_to_text(address).value()));
    }
    out.push_back(fuzz::text_bytes("wss://[::ffff:127.0.0.1]:8443/./x/%2e%2E/y?q=\"1\"#f"));
    out.push_back(fuzz::text_bytes("http://0x7f.1:80"));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = os::as_text(os::ByteView(data, size));
    if (auto url = net::normalise_relay_url(text)) {
        fuzz::require(net::normalise_relay_url(*url) == *url, "a normalised URL stays as it is");
    }
    auto address = net::peer_address_from_text(text);
    if (!address) return 0;
    auto written = net::peer_address_to_text(*address);
    fuzz::require(written.has_value(), "a read address can be written");
    auto again = net::peer_address_from_text(*written);
    fuzz::require(again && *again == *address, "read, write, read gives the same address");
    fuzz::require(net::peer_address_to_text(*again) == written, "the written text is a fixed point");
    return 0;
}
