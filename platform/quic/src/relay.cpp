// The facility's relay and publishing defaults, relay URLs, and which addresses are public.
#include <mutex>

#include "qel/quic/quic.hpp"

namespace qel::quic {

namespace {

// Process-wide defaults behind one mutex; every getter and setter below locks it, so a reader sees
// a whole relay map pointer or whole discovery settings, never half of one.
struct Defaults {
    std::mutex mutex;
    // Never null: it starts as an empty map, and set_default_relay_map replaces a null argument
    // with a fresh empty one.
    std::shared_ptr<const RelayMap> relays = std::make_shared<const RelayMap>();
    PublicDiscovery discovery;
};

Defaults& defaults() {
    // A function-local static, built on first use, so the defaults exist whichever caller comes
    // first.
    static Defaults d;
    return d;
}

constexpr std::string_view SCHEME = "turn:";
constexpr std::string_view RELAYED = "?relayed=";

}  // namespace

void set_default_relay_map(std::shared_ptr<const RelayMap> map) {
    std::lock_guard lock(defaults().mutex);
    defaults().relays = map ? std::move(map) : std::make_shared<const RelayMap>();
}

std::shared_ptr<const RelayMap> default_relay_map() {
    std::lock_guard lock(defaults().mutex);
    // Hands out a shared pointer to the current map; a later set swaps the pointer, and maps
    // already handed out stay as they were.
    return defaults().relays;
}

void set_public_discovery(PublicDiscovery settings) {
    std::lock_guard lock(defaults().mutex);
    defaults().discovery = std::move(settings);
}

PublicDiscovery public_discovery() {
    std::lock_guard lock(defaults().mutex);
    return defaults().discovery;
}

std::string relay_url(const SocketAddr& server, const SocketAddr& relayed) {
    return std::string(SCHEME) + to_string(server) + std::string(RELAYED) + to_string(relayed);
}

std::optional<RelayedAddr> parse_relay_url(std::string_view url) {
    if (url.substr(0, SCHEME.size()) != SCHEME) return std::nullopt;
    url.remove_prefix(SCHEME.size());
    // Splits at the first "?relayed=" after the scheme: the text before it must parse as the
    // server address and the text after it as the relayed one, and an unspecified address on
    // either side rejects the URL.
    const std::size_t q = url.find(RELAYED);
    if (q == std::string_view::npos) return std::nullopt;
    auto server = SocketAddr::parse(url.substr(0, q));
    auto relayed = SocketAddr::parse(url.substr(q + RELAYED.size()));
    if (!server || !relayed || server->is_unspecified() || relayed->is_unspecified()) return std::nullopt;
    return RelayedAddr{*server, *relayed};
}

bool is_public(const SocketAddr& a) {
    const ByteView b = a.addr_bytes();
    if (a.is_unspecified() || a.is_loopback()) return false;
    if (a.is_v4()) {
        if (b[0] == 10 || b[0] == 0 || b[0] >= 224) return false;  // private, "this", multicast
        // Example: 172.20.x.x gives 20 & 0xF0 = 16 and is rejected, while 172.32.x.x gives 32 and
        // is kept.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;      // private
        if (b[0] == 192 && b[1] == 168) return false;              // private
        if (b[0] == 169 && b[1] == 254) return false;              // link-local
        // Example: 100.100.x.x gives 100 & 0xC0 = 64 and is rejected, while 100.128.x.x gives 128
        // and is kept.
        if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;      // shared (carrier NAT)
        return true;
    }
    if (b[0] == 0xFF) return false;                           // multicast
    // Example: a first byte of 0xFD masks to 0xFC and is rejected along with 0xFC itself.
    if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local
    bool mapped = true;                                       // ::ffff:a.b.c.d
    for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
    // Ten zero bytes then 0xFF 0xFF carry an IPv4 address in the last four bytes, which is judged
    // by the IPv4 rules above with the same port.
    if (mapped && b[10] == 0xFF && b[11] == 0xFF)
        return is_public(SocketAddr::v4({b[12], b[13], b[14], b[15]}, a.port()));
    return true;
}

}  // namespace qel::quic
