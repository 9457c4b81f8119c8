// Identifiers, socket addresses and their text forms, transport addresses, errors and configuration.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "qel/crypto/crypto.hpp"
#include "qel/os/bytes.hpp"
#include "qel/quic/quic.hpp"

namespace qel::quic {

std::string to_string(const EndpointId& id) { return os::hex_lower(id.bytes); }

EndpointId endpoint_id_from_secret(const std::array<std::uint8_t, 32>& secret) {
    return EndpointId{crypto::ed25519_public_from_secret(secret)};
}

// ---- SocketAddr --------------------------------------------------------------------------------

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> addr, std::uint16_t port) {
    SocketAddr a;
    std::copy(addr.begin(), addr.end(), a.addr_.begin());
    a.port_ = port;
    return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> addr, std::uint16_t port, std::uint32_t flow_info,
                          std::uint32_t scope_id) {
    SocketAddr a;
    a.v6_ = true;
    a.addr_ = addr;
    a.port_ = port;
    a.flow_info_ = flow_info;
    a.scope_id_ = scope_id;
    return a;
}

bool SocketAddr::is_unspecified() const {
    auto b = addr_bytes();
    return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

bool SocketAddr::is_loopback() const {
    if (!v6_) return addr_[0] == 127;
    static constexpr std::array<std::uint8_t, 16> LOOPBACK6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return addr_ == LOOPBACK6;
}

namespace {

// Accepts only plain ASCII digits, with no sign or spaces, and leading zeros are allowed ("0080"
// gives 80). The ten-digit cap keeps v well below 2^64, so the loop cannot overflow before the max
// check.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > max) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// Reads two forms, "[v6-address%scope]:port" and "a.b.c.d:port". The port must be 0 to 65535 and
// the scope, if present, must be decimal.
std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // ']' must be followed at once by ':'. An empty port after the colon is rejected later by
        // parse_decimal.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        std::string_view host = text.substr(1, close - 1);
        auto port = parse_decimal(text.substr(close + 2), 65535);
        if (!port) return std::nullopt;
        std::uint32_t scope = 0;
        // Only a numeric scope is taken, so "%eth0" makes the whole parse fail rather than being
        // ignored.
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            auto s = parse_decimal(host.substr(pct + 1), UINT32_MAX);
            if (!s) return std::nullopt;
            scope = *s;
            host = host.substr(0, pct);
        }
        // Copied into a std::string so inet_pton gets a NUL-terminated host.
        std::string h(host);
        std::array<std::uint8_t, 16> bytes{};
        if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
        return SocketAddr::v6(bytes, static_cast<std::uint16_t>(*port), 0, scope);
    }
    // The last colon splits host from port, so an unbracketed "::1:80" yields host "::1", which
    // AF_INET rejects, and the parse fails.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_decimal(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    std::string h(text.substr(0, colon));
    std::array<std::uint8_t, 4> bytes{};
    // inet_pton accepts only the strict dotted-quad form.
    if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return std::nullopt;
    return SocketAddr::v4(bytes, static_cast<std::uint16_t>(*port));
}

namespace {

// Reads exactly the first four bytes of b. Callers pass an IPv4 address or the last four bytes of
// a mapped IPv6 one.
std::string dotted(ByteView b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// RFC 5952: lowercase hex, no leading zeros, the longest run (two groups or more, the first on a
// tie) of zero groups as "::", and IPv4-mapped addresses with a dotted quad.
std::string ipv6_text(ByteView b) {
    // Each 16-bit group is built big-endian from two bytes, as in network order.
    std::array<std::uint16_t, 8> g{};
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
    // For ::ffff:0:0/96 only the first six groups are printed in hex and zero-compressed; the last
    // four bytes become a dotted quad.
    bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff;
    int groups = mapped ? 6 : 8;
    int best = -1, best_len = 0;
    // Scans each run of zero groups. The strict '>' keeps the earliest run on a tie, so
    // 2001:db8:0:0:1:0:0:1 compresses the run at group 2 and prints "2001:db8::1:0:0:1".
    for (int i = 0; i < groups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < groups && g[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0", never as "::". An all-zero address gives best 0 and
    // length 8, so just "::".
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < groups;) {
        if (i == best) {
            out += "::";
            i += best_len;
            continue;
        }
        // Adds a colon only between groups, not right after "::", which already ends in one.
        if (!out.empty() && out.back() != ':') out += ':';
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", g[i]);
        out += hex;
        ++i;
    }
    if (mapped) {
        if (!out.empty() && out.back() != ':') out += ':';
        out += dotted(b.subspan(12));
    }
    return out;
}

}  // namespace

// Produces the form that SocketAddr::parse reads back: "a.b.c.d:port" or "[v6%scope]:port", where
// the scope is printed only when nonzero.
std::string to_string(const SocketAddr& a) {
    auto b = a.addr_bytes();
    std::string out;
    if (a.is_v4()) {
        out = dotted(b);
    } else {
        out = '[';
        out += ipv6_text(b);
        if (a.scope_id() != 0) {
            out += '%';
            out += std::to_string(a.scope_id());
        }
        out += ']';
    }
    out += ':';
    out += std::to_string(a.port());
    return out;
}

// Keeps only the SocketAddr alternatives, in their original order, and drops every other kind of
// transport address.
std::vector<SocketAddr> EndpointAddr::direct_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& t : addrs) {
        if (const auto* s = std::get_if<SocketAddr>(&t)) out.push_back(*s);
    }
    return out;
}

// ---- errors ------------------------------------------------------------------------------------

std::string to_string(const CloseReason& r) {
    using K = CloseReason::Kind;
    switch (r.kind) {
        case K::PeerApplication:
            return "connection closed by peer: code " + std::to_string(r.code) + ", reason \"" + r.reason +
                   "\"";
        case K::PeerTransport: {
            char code[24];
            // "%#llx" prints, for example, 0x1a, but prints a bare "0" for code 0, because
            // printf's '#' flag adds no prefix to zero.
            std::snprintf(code, sizeof code, "%#llx", static_cast<unsigned long long>(r.code));
            std::string text = std::string("connection closed by peer: transport error ") + code;
            if (!r.reason.empty()) text += ", reason \"" + r.reason + "\"";
            return text;
        }
        case K::Local:
            return "connection closed locally: code " + std::to_string(r.code) + ", reason \"" + r.reason +
                   "\"";
        case K::EndpointClosed:
            return "endpoint closed";
        case K::TimedOut:
            return "timed out";
        case K::Reset:
            return "connection reset by peer";
        case K::Transport:
            // The reason text is returned as is, with no prefix or code.
            return r.reason;
    }
    // Reached only for a kind value outside the listed enumerators.
    return "connection closed";
}

Error Error::connection_lost(CloseReason reason) {
    // Read before the move: the order in which arguments are evaluated is unspecified.
    std::string text = to_string(reason);
    // The code is also copied before reason is moved into the last argument.
    const auto code = reason.code;
    return Error(Kind::ConnectionLost, std::move(text), code, std::move(reason));
}

// ---- configuration -----------------------------------------------------------------------------

std::vector<SocketAddr> EndpointConfig::default_bind_addrs() {
    // Wildcard IPv4 and IPv6 addresses with port 0, so the operating system picks each port.
    return {SocketAddr::v4({0, 0, 0, 0}, 0), SocketAddr::v6({}, 0)};
}

// Appends only when the text parses. A duplicate address is appended again, and on failure
// bind_addrs is left unchanged.
std::expected<void, Error> EndpointConfig::add_bind_addr(std::string_view text) {
    auto a = SocketAddr::parse(text);
    if (!a)
        return std::unexpected(
            Error(Error::Kind::InvalidConfig, "invalid socket address: " + std::string(text)));
    bind_addrs.push_back(*a);
    return {};
}

}  // namespace qel::quic
