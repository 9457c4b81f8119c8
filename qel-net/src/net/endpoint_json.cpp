// The JSON form of endpoint addresses and the normalised text of relay URLs.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <variant>

#include "qel/net/endpoint.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::net {
namespace {

// ---- relay URLs ------------------------------------------------------------------------------------
//
// The subset of URL parsing that a relay server's address needs: the special schemes http, https, ws
// and wss, a domain (ASCII only, no percent escapes), IPv4 (every numeric form) or IPv6 host, a port,
// path, query and fragment; and TURN servers' turn: and turns: URLs (RFC 7065), whose body is an
// opaque path and a query. Credentials, non-ASCII hosts and other schemes are refused.

struct Scheme {
    // Lowercase, because it is compared against the scheme after lowercasing.
    std::string_view name;
    std::uint16_t default_port;
};
// Only these four schemes go through authority parsing; turn and turns are handled before the
// lookup, and every other scheme is refused.
constexpr std::array<Scheme, 4> SCHEMES{{{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// ASCII letters only, so bytes of multi-byte UTF-8 characters never count as letters.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Changes only ASCII capitals; every other byte, including non-ASCII, passes unchanged.
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// A backslash counts as a slash in the scheme separator, the authority end and the path of the
// special schemes.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// What each URL component percent-encodes, besides the C0 controls and every byte above 0x7e.
constexpr std::string_view FRAGMENT_SET = " \"<>`";
// The special-scheme query set; unlike OPAQUE_QUERY_SET it also escapes the apostrophe.
constexpr std::string_view QUERY_SET = " \"#<>'";
constexpr std::string_view OPAQUE_QUERY_SET = " \"#<>";  // the query of a URL of another scheme
// Escaping '?' and '#' keeps a path segment from being read back as a query or fragment.
constexpr std::string_view PATH_SET = " \"#<>?`{}";

// Appends each byte, escaped as '%' and two uppercase hex digits when it is a control, above 0x7e
// or in `set`: a space becomes "%20" and the byte 0xC3 becomes "%C3". '%' is in no set, so escapes
// already in the input pass through unchanged.
void percent_encode_into(std::string& out, std::string_view text, std::string_view set) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e || set.find(c) != std::string_view::npos) {
            // Room for '%', two hex digits and the terminating zero.
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", b);
            out += esc;
        } else {
            out += c;
        }
    }
}

// Case-insensitive only on the side of `text`; `lower` must already be lowercase.
bool equals_lower(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (to_lower(text[i]) != lower[i]) return false;
    }
    return true;
}
// "." or its escaped forms "%2e" and "%2E".
bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
// ".." written with either dot escaped, in either case, e.g. ".%2E" or "%2e%2e".
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// Always returns at least one part and keeps empty ones: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// A numeric host part: decimal, 0x-prefixed hex or 0-prefixed octal; saturates above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    // An empty part is no number, so "1..2" is not an IPv4 host; "0x" alone, though, passes this
    // check and gives 0 below.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        const auto digit = os::hex_digit(c);
        // os::hex_digit yields a digit's value, and comparing it with the radix refuses, e.g., '8'
        // in octal or 'a' in decimal.
        if (!digit || *digit >= radix) return std::nullopt;
        // The cap of 2^33 keeps value * 16 + 15 from overflowing and still lies above any valid
        // part, so an oversized part is refused later rather than wrapping.
        value = std::min<std::uint64_t>(value * radix + *digit, std::uint64_t{1} << 33);
    }
    return value;
}

// Decides whether a host is treated as IPv4: its last dot part, ignoring one trailing empty part,
// is all decimal digits or a valid 0x number. "example.com" is not numeric; "1.2.3.4." and
// "foo.0x10" are.
bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        // A host of only "." or nothing has no last part to look at.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    // A 0x part only counts when it parses, so "a.0xg" stays a domain.
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last);
}

std::optional<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed and ignored.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    // More than four parts is no address; since the caller already chose IPv4, the whole host is
    // refused.
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // Number of leading parts that each fill one byte; parts is never empty, so this does not
    // wrap.
    const std::size_t fixed = numbers.size() - 1;
    // The last part must fit in the 4 - fixed bytes left: below 2^32 alone, below 2^8 after three
    // leading parts.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (4 - fixed)))) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Leading parts go into the top bytes, from the most significant down.
    for (std::size_t i = 0; i < fixed; ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// Lowercase hex pieces with the first longest run of two or more zero pieces as "::", as in a socket
// address, except that an IPv4-mapped address keeps hex pieces in place of the dotted quad.
std::string ipv6_url_text(const std::array<std::uint8_t, 16>& b) {
    constexpr std::array<std::uint8_t, 12> MAPPED_PREFIX{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED_PREFIX.begin(), MAPPED_PREFIX.end(), b.begin())) {
        // "::ffff:" plus two pieces of at most four hex digits, a colon and the terminator fit in
        // 24 bytes.
        char text[24];
        std::snprintf(text, sizeof text, "::ffff:%x:%x", unsigned{b[12]} << 8 | b[13],
                      unsigned{b[14]} << 8 | b[15]);
        return text;
    }
    std::string text = quic::to_string(quic::SocketAddr::v6(b, 0));  // "[...]:0"
    // Drops the leading "[" and the trailing "]:0", keeping only the address text.
    return text.substr(1, text.size() - 4);
}

// A bracketed host must hold an IPv6 address that inet_pton accepts and is rewritten in canonical
// form; any other host is a lowercased ASCII domain, read as IPv4 when its last part is numeric.
std::optional<std::string> parse_host(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (host.front() == '[') {
        // A lone "[" or a missing closing "]" is refused.
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        std::string inner(host.substr(1, host.size() - 2));
        std::array<std::uint8_t, 16> bytes{};
        // inet_pton returns 1 only on success; anything else, such as a zone suffix, refuses the
        // host.
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
        return "[" + ipv6_url_text(bytes) + "]";
    }
    // '%' is forbidden, so a domain can carry no percent escapes.
    constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
    std::string domain;
    for (char c : host) {
        auto b = static_cast<unsigned char>(c);
        // Controls, DEL and every non-ASCII byte refuse the host.
        if (b < 0x20 || b >= 0x7f || FORBIDDEN.find(c) != std::string_view::npos) return std::nullopt;
        domain += to_lower(c);
    }
    // A label in Punycode would need the whole international domain name machinery to check.
    for (auto label : split_dots(domain)) {
        if (label.starts_with("xn--")) return std::nullopt;
    }
    if (ends_in_number(domain)) return ipv4_host(domain);
    return domain;
}

// The path after the authority: backslashes as slashes, dot segments resolved, "/" when empty.
std::string normalise_path(std::string_view path) {
    // Splits on either slash; ".." drops the previous segment and "." is dropped, but a dot
    // segment at the end leaves an empty segment so the trailing slash stays. "/a/b/../c/." gives
    // "/a/c/".
    std::vector<std::string> segments;
    std::string buffer;
    // Only one leading slash is skipped, so empty segments are kept: "//a" stays "//a".
    std::size_t i = !path.empty() && is_slash(path.front()) ? 1 : 0;
    for (;; ++i) {
        const bool end = i == path.size();
        if (!end && !is_slash(path[i])) {
            buffer += path[i];
            continue;
        }
        if (is_double_dot(buffer)) {
            // At the root ".." has nothing to remove and is just dropped.
            if (!segments.empty()) segments.pop_back();
            // "/a/.." thus becomes "/" rather than an empty path.
            if (end) segments.emplace_back();
        } else if (is_single_dot(buffer)) {
            if (end) segments.emplace_back();
        } else {
            std::string encoded;
            // Each kept segment is escaped on its own, so a '/' can never come from a segment.
            percent_encode_into(encoded, buffer, PATH_SET);
            segments.push_back(std::move(encoded));
        }
        buffer.clear();
        if (end) break;
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out.empty() ? "/" : out;
}

// ---- reading helpers -------------------------------------------------------------------------------

using Fields = std::vector<const json::Value*>;

// Converts to a failed std::expected of any value type that uses AddressJsonError.
std::unexpected<AddressJsonError> fail(std::string message) {
    return std::unexpected(AddressJsonError{std::move(message)});
}

// A record given as an object (members in any order, each at most once, unknown ones skipped) or as
// an array of exactly its fields in order.
std::expected<Fields, AddressJsonError> read_record(const json::Value& v, std::string_view what,
                                                    std::initializer_list<std::string_view> names) {
    // The result holds one field per name, in the order of `names`. In the array form elements map
    // by position; in the object form keys are matched by name.
    Fields fields(names.size(), nullptr);
    if (v.is_array()) {
        if (v.size() != names.size()) {
            return fail(std::string(what) + ": expected an array of " + std::to_string(names.size()) +
                        " elements");
        }
        for (std::size_t i = 0; i < names.size(); ++i) fields[i] = &v[i];
        return fields;
    }
    if (!v.is_object()) return fail(std::string(what) + ": expected an object");
    for (const auto& [key, member] : v.items()) {
        // Linear search for the key among the names; i ends equal to names.size() for an unknown
        // key.
        std::size_t i = 0;
        for (auto name : names) {
            if (key == name) break;
            ++i;
        }
        if (i == names.size()) continue;
        // A name met a second time fails instead of overwriting the first.
        if (fields[i]) return fail(std::string(what) + ": duplicate field `" + key + "`");
        fields[i] = &member;
    }
    std::size_t i = 0;
    for (auto name : names) {
        // Every name is required: {"id": "..."} read as an endpoint address fails with "endpoint
        // address: missing field `addrs`".
        if (!fields[i++]) return fail(std::string(what) + ": missing field `" + std::string(name) + "`");
    }
    return fields;
}

// A value of one of several kinds: an object with exactly one member, named by the kind.
std::expected<std::pair<std::string, const json::Value*>, AddressJsonError> read_tagged(
    const json::Value& v, std::string_view what) {
    if (!v.is_object() || v.size() != 1)
        return fail(std::string(what) + ": expected an object with one member");
    auto it = v.begin();
    return std::pair{it.key(), &it.value()};
}

std::optional<std::uint8_t> read_byte(const json::Value& v) {
    // Only non-negative integers up to 255; negative numbers, fractions and text are refused.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v.get<std::uint64_t>());
}

std::expected<os::Bytes, AddressJsonError> read_bytes(const json::Value& v, std::string_view what) {
    // An empty array gives empty bytes; any element that is not a byte fails the whole array.
    if (!v.is_array()) return fail(std::string(what) + ": expected an array of bytes");
    os::Bytes out;
    for (const auto& e : v) {
        auto b = read_byte(e);
        if (!b) return fail(std::string(what) + ": expected numbers from 0 to 255");
        out.push_back(*b);
    }
    return out;
}

std::expected<quic::EndpointId, AddressJsonError> read_id(const json::Value& v) {
    if (!v.is_string()) return fail("id: expected a string");
    auto key = proto::PublicKey::from_hex(v.get_ref<const std::string&>());
    if (!key) {
        // An identifier is always a public key; one that does not decode names no endpoint.
        if (key.error().kind == proto::IdentityError::Kind::BadPublicKey) {
            return fail("id: not an Ed25519 public key");
        }
        return fail("id: expected 64 hex digits");
    }
    return quic::EndpointId{key->to_bytes()};
}

// The inline form always carries exactly this many bytes plus a size; longer data uses the Heap
// form.
constexpr std::size_t INLINE_LEN = 30;

// Two forms: "Heap" holds an array of any length, "Inline" a size and exactly 30 bytes, of which
// only the first `size` are kept. With size 3 and data [1, 2, 3, 0, ...] the result is 1, 2, 3.
std::expected<os::Bytes, AddressJsonError> read_custom_data(const json::Value& v) {
    auto tagged = read_tagged(v, "custom data");
    if (!tagged) return std::unexpected(tagged.error());
    const auto& [kind, body] = *tagged;
    if (kind == "Heap") return read_bytes(*body, "custom data");
    if (kind != "Inline") return fail("custom data: unknown kind `" + kind + "`");
    auto fields = read_record(*body, "inline data", {"size", "data"});
    if (!fields) return std::unexpected(fields.error());
    auto size = read_byte(*(*fields)[0]);
    auto data = read_bytes(*(*fields)[1], "inline data");
    // A bad data array is reported before a bad size.
    if (!data) return data;
    // A size that is no byte at all fails with this same message.
    if (!size || *size > INLINE_LEN) return fail("inline data: size must be at most 30");
    if (data->size() != INLINE_LEN) return fail("inline data: expected exactly 30 bytes");
    // The padding beyond `size` is discarded without being checked.
    data->resize(*size);
    return data;
}

// Three kinds: "Ip" holds socket address text, "Relay" a URL that is stored in its normalised
// text, and "Custom" a record of a numeric id and custom data.
std::expected<ReachAddress, AddressJsonError> read_reach(const json::Value& v) {
    auto tagged = read_tagged(v, "address");
    if (!tagged) return std::unexpected(tagged.error());
    const auto& [kind, body] = *tagged;
    if (kind == "Ip" || kind == "Relay") {
        if (!body->is_string()) return fail(kind + ": expected a string");
        const auto& text = body->get_ref<const std::string&>();
        if (kind == "Ip") {
            auto addr = quic::SocketAddr::parse(text);
            if (!addr) return fail("invalid socket address: " + text);
            return *addr;
        }
        auto url = normalise_relay_url(text);
        if (!url) return fail("invalid relay URL: " + text);
        return quic::RelayUrl{std::move(*url)};
    }
    if (kind != "Custom") return fail("address: unknown kind `" + kind + "`");
    auto fields = read_record(*body, "custom address", {"id", "data"});
    if (!fields) return std::unexpected(fields.error());
    const json::Value& id = *(*fields)[0];
    // The id is checked before the data, so a bad id hides any data error.
    if (!id.is_number_unsigned()) return fail("custom address: id must be an unsigned 64-bit number");
    auto data = read_custom_data(*(*fields)[1]);
    if (!data) return std::unexpected(data.error());
    return quic::CustomAddr{id.get<std::uint64_t>(), std::move(*data)};
}

// Data of up to 30 bytes is written inline, zero-padded to 30 with its real size, so reading gives
// back exactly those bytes; a 3-byte payload becomes size 3 plus 27 zeros. A short payload read
// from "Heap" is therefore written back as "Inline".
json::Value custom_to_json(const quic::CustomAddr& c) {
    json::Value data = json::Value::object();
    if (c.data.size() <= INLINE_LEN) {
        json::Value bytes = json::Value::array();
        for (std::size_t i = 0; i < INLINE_LEN; ++i)
            bytes.push_back(std::uint64_t{i < c.data.size() ? c.data[i] : std::uint8_t{0}});
        json::Value inline_data = json::Value::object();
        inline_data["size"] = c.data.size();
        inline_data["data"] = std::move(bytes);
        data["Inline"] = std::move(inline_data);
    } else {
        json::Value bytes = json::Value::array();
        for (std::uint8_t b : c.data) bytes.push_back(b);
        data["Heap"] = std::move(bytes);
    }
    json::Value out = json::Value::object();
    out["id"] = c.id;
    out["data"] = std::move(data);
    return out;
}

// What follows a URL's authority: its path, written by `write_path`, then its query and fragment,
// escaped.
template <class WritePath>
void append_path_query_fragment(std::string& out, std::string_view rest, std::string_view query_set,
                                WritePath write_path) {
    std::optional<std::string_view> fragment, query;
    // The fragment is cut first at the first '#', then the query at the first '?' before it:
    // "/p?q#f?g" gives path "/p", query "q" and fragment "f?g".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    write_path(out, rest);
    // An empty query or fragment keeps its marker, so "a?" stays "a?".
    if (query) {
        out += '?';
        percent_encode_into(out, *query, query_set);
    }
    if (fragment) {
        out += '#';
        percent_encode_into(out, *fragment, FRAGMENT_SET);
    }
}

// "host[:port][?query]" after a turn: or turns: scheme: a URL without authority, whose text is kept
// but for the escapes of its path, query and fragment.
std::optional<std::string> normalise_turn_url(const std::string& scheme, std::string_view rest) {
    // The body must begin with a host: it may not be empty or start with a slash, '?' or '#'. An
    // '@' before the query refuses credentials. Only the scheme is lowercased, so
    // "TURN:Host:3478?transport=udp" becomes "turn:Host:3478?transport=udp".
    if (rest.empty() || is_slash(rest.front()) || rest.front() == '?' || rest.front() == '#')
        return std::nullopt;
    if (rest.substr(0, rest.find_first_of("?#")).find('@') != std::string_view::npos) return std::nullopt;
    std::string out = scheme + ":";
    append_path_query_fragment(out, rest, OPAQUE_QUERY_SET, [](std::string& o, std::string_view path) {
        // An empty set escapes only controls and bytes above 0x7e, so host and port text stay as
        // given.
        percent_encode_into(o, path, "");
    });
    return out;
}

}  // namespace

std::optional<std::string> normalise_relay_url(std::string_view input) {
    // Input that is not valid UTF-8 is refused before any other rule.
    if (!os::is_utf8(input)) return std::nullopt;
    // Surrounding controls and spaces go, and so do tabs and line breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string s;
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') s += c;
    }

    const std::size_t colon = s.find(':');
    // The scheme ends at the first colon, must start with a letter, and may then hold letters,
    // digits, '+', '-' and '.'.
    if (colon == std::string::npos || colon == 0 || !is_alpha(s[0])) return std::nullopt;
    std::string scheme;
    for (char c : std::string_view(s).substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += to_lower(c);
    }
    if (scheme == "turn" || scheme == "turns")
        return normalise_turn_url(scheme, std::string_view(s).substr(colon + 1));
    auto known =
        std::find_if(SCHEMES.begin(), SCHEMES.end(), [&](const Scheme& k) { return k.name == scheme; });
    if (known == SCHEMES.end()) return std::nullopt;

    std::size_t start = colon + 1;
    while (start < s.size() && is_slash(s[start])) ++start;
    // The authority ends at the first slash, backslash, '?' or '#', or at the end of the text.
    const std::size_t authority_end = std::min(s.find_first_of("/\\?#", start), s.size());
    const std::string_view authority = std::string_view(s).substr(start, authority_end - start);
    // Credentials are refused.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;

    // The host ends at the first colon, except that a bracketed IPv6 host ends after its ']',
    // which must then be followed by ':' or nothing.
    std::size_t host_end = authority.find(':');
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t bracket = authority.find(']');
        if (bracket == std::string_view::npos) return std::nullopt;
        host_end = bracket + 1 == authority.size() ? std::string_view::npos : bracket + 1;
        if (host_end != std::string_view::npos && authority[host_end] != ':') return std::nullopt;
    }
    auto host = parse_host(authority.substr(0, host_end));
    if (!host) return std::nullopt;

    std::optional<std::uint32_t> port;
    if (host_end != std::string_view::npos) {
        for (char c : authority.substr(host_end + 1)) {
            if (!is_digit(c)) return std::nullopt;
            // A bare ':' leaves the port unset; leading zeros are allowed, so "h:0080" reads as
            // 80.
            port = std::uint32_t(port.value_or(0) * 10 + static_cast<std::uint32_t>(c - '0'));
            // Checking after each digit keeps the value below 655360, so the 32-bit sum never
            // overflows.
            if (*port > 65535) return std::nullopt;
        }
    }

    std::string out = scheme + "://" + *host;
    if (port && *port != known->default_port) out += ":" + std::to_string(*port);

    append_path_query_fragment(out, std::string_view(s).substr(authority_end), QUERY_SET,
                               [](std::string& o, std::string_view path) { o += normalise_path(path); });
    return out;
}

// Writes {"id": ..., "addrs": [...]} with each address as a one-member object named by its kind,
// in the iteration order of address.addrs. Relay URLs are normalised again, and one that fails
// makes the whole conversion fail.
std::expected<json::Value, AddressJsonError> peer_address_to_json(const PeerAddress& address) {
    json::Value addrs = json::Value::array();
    for (const auto& reach : address.addrs) {
        json::Value member = json::Value::object();
        if (const auto* relay = std::get_if<quic::RelayUrl>(&reach)) {
            auto url = normalise_relay_url(relay->url);
            if (!url) return fail("invalid relay URL: " + relay->url);
            member["Relay"] = std::move(*url);
        } else if (const auto* ip = std::get_if<quic::SocketAddr>(&reach)) {
            member["Ip"] = quic::to_string(*ip);
        } else {
            member["Custom"] = custom_to_json(std::get<quic::CustomAddr>(reach));
        }
        addrs.push_back(std::move(member));
    }
    json::Value out = json::Value::object();
    out["id"] = quic::to_string(address.id);
    out["addrs"] = std::move(addrs);
    return out;
}

// Accepts either record form; the id and each address are read in turn, and the first failure ends
// the reading.
std::expected<PeerAddress, AddressJsonError> peer_address_from_json(const json::Value& value) {
    auto fields = read_record(value, "endpoint address", {"id", "addrs"});
    if (!fields) return std::unexpected(fields.error());
    auto id = read_id(*(*fields)[0]);
    if (!id) return std::unexpected(id.error());
    const json::Value& addrs = *(*fields)[1];
    if (!addrs.is_array()) return fail("addrs: expected an array");
    PeerAddress address{*id, {}};
    for (const auto& member : addrs) {
        auto reach = read_reach(member);
        if (!reach) return std::unexpected(reach.error());
        // Each address read is added to the address set as it is read.
        address.addrs.insert(std::move(*reach));
    }
    return address;
}

std::expected<std::string, AddressJsonError> peer_address_to_text(const PeerAddress& address) {
    auto value = peer_address_to_json(address);
    if (!value) return std::unexpected(value.error());
    auto text = json::dump_compact(*value);
    // A dump failure keeps only its message.
    if (!text) return fail(text.error().message);
    return std::move(*text);
}

std::expected<PeerAddress, AddressJsonError> peer_address_from_text(std::string_view text) {
    auto value = json::parse(text);
    // A parse failure keeps only the parser's message; the value read is then checked as an
    // endpoint address record.
    if (!value) return fail(value.error().message);
    return peer_address_from_json(*value);
}

}  // namespace qel::net
