/*
 * Tests the network endpoint layer: error texts, transport timers, the step window, and how
 * `endpoint_config` maps an identity, relay choice and bind mode into the QUIC settings. A large
 * group checks the JSON form of peer addresses, which reads several input shapes and always writes
 * one canonical text, along with relay URL normalisation and the inputs both refuse. The last
 * group uses a fixture that owns a runtime. It binds real endpoints on loopback, dials between
 * them with the server accepting beside the client, and checks connect failures, bind conflicts
 * and behaviour after close.
 */
#include "qel/net/endpoint.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/rt/rt.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/loopback.hpp"

namespace qel::net {
namespace {

using quic::CustomAddr;
using quic::RelayUrl;
using quic::SocketAddr;

using test::identity_of;

// The same key that `identity_of(fill)` holds, so the endpoint id can be compared with what a
// bound endpoint reports.
quic::EndpointId id_of(std::uint8_t fill) { return quic::EndpointId{test::fixed_key(fill).to_bytes()}; }

// The text with every "$ID" replaced by the hex of the fixed key 7.
std::string with_id(std::string text) {
    // The search starts from the front after each replacement, and this ends because hex digits
    // never contain "$ID".
    const std::string hex = test::fixed_key(7).to_hex();
    for (std::size_t at; (at = text.find("$ID")) != std::string::npos;) text.replace(at, 3, hex);
    return text;
}

// Writes a JSON array of exactly 30 numbers: the values of `head` followed by zeros, with anything
// past 30 left out. For example {7, 255} gives [7,255,0,…] with 28 zeros, the shape the Inline
// form expects.
std::string inline_bytes(std::vector<int> head) {
    std::string out = "[";
    for (std::size_t i = 0; i < 30; ++i) {
        if (i) out += ",";
        out += std::to_string(i < head.size() ? head[i] : 0);
    }
    return out + "]";
}

// ---- errors, constants, steps ----------------------------------------------------------------------

TEST(EndpointError, DisplayAndDebugForms) {
    // The display form puts a kind prefix before the message; the debug form names the kind and
    // quotes the message.
    EXPECT_EQ(to_string(EndpointError::bind("address in use")), "endpoint bind failed: address in use");
    EXPECT_EQ(to_string(EndpointError::connect("timed out")), "connect failed: timed out");
    EXPECT_EQ(debug_string(EndpointError::bind("meet endpoint closed")), "Bind(\"meet endpoint closed\")");
    // Quotes inside the message are escaped in the debug form.
    EXPECT_EQ(debug_string(EndpointError::connect("say \"no\"")), "Connect(\"say \\\"no\\\"\")");
}

TEST(TransportConfig, KeepAliveAndIdleTimeout) {
    // The named constants and the built config must agree.
    EXPECT_EQ(KEEP_ALIVE_SECS, 15u);
    EXPECT_EQ(IDLE_TIMEOUT_SECS, 60u);
    const TransportConfig config = transport_config();
    EXPECT_EQ(config.keep_alive_interval, std::chrono::seconds(15));
    EXPECT_EQ(config.max_idle_timeout, std::chrono::seconds(60));
}

// Two steps are within the window when they differ by at most one in either direction. There is no
// wrap-around, so 0 and MAX are far apart.
TEST(StepWindow, DifferenceOfAtMostOne) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t a, b;
        bool within;
    };
    for (auto [a, b, within] : std::vector<Case>{{5, 5, true},
                                                 {5, 6, true},
                                                 {6, 5, true},
                                                 {5, 7, false},
                                                 {7, 5, false},
                                                 {0, MAX, false},
                                                 {MAX, 0, false},
                                                 {MAX, MAX - 1, true},
                                                 {0, 1, true}}) {
        EXPECT_EQ(within_step_window(a, b), within) << a << " " << b;
    }
    // Also usable at compile time.
    static_assert(within_step_window(MAX, MAX));
}

// ---- settings ----------------------------------------------------------------------------------------

TEST(EndpointConfig, KeyProtocolsAndTimers) {
    // The secret is copied into the config and the endpoint id derived from it matches the fixed
    // key; the ALPN list keeps the given order.
    auto config = endpoint_config(identity_of(7), RelayChoice{}, true, {"qel-core/net/0", "qel-core/pair/0"},
                                  BindMode{});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->secret_key, identity_of(7).secret_bytes());
    EXPECT_EQ(quic::endpoint_id_from_secret(config->secret_key), id_of(7));
    EXPECT_EQ(config->alpns, (std::vector<std::string>{"qel-core/net/0", "qel-core/pair/0"}));
    EXPECT_EQ(config->keep_alive_interval, std::chrono::seconds(15));
    EXPECT_EQ(config->max_idle_timeout, std::chrono::seconds(60));
}

// With the default relay choice and bind mode the config keeps the QUIC defaults, with no relay
// map, no loopback option and no discovery.
TEST(EndpointConfig, DefaultsChangeNothing) {
    auto config = endpoint_config(identity_of(1), RelayChoice{}, true, {"a"}, BindMode{});
    ASSERT_TRUE(config);
    const quic::EndpointConfig defaults;
    EXPECT_EQ(config->bind_addrs, defaults.bind_addrs);
    EXPECT_EQ(config->relay_mode, quic::RelayMode::Default);
    EXPECT_EQ(config->relay_map, nullptr);
    EXPECT_FALSE(config->loopback_option);
    EXPECT_FALSE(config->discovery);
}

// Loopback mode binds both loopback addresses on port 0 and sets the loopback option; `on_port`
// binds both any-addresses on the given port.
TEST(EndpointConfig, BindModes) {
    auto loopback = endpoint_config(identity_of(1), RelayChoice{}, true, {"a"}, BindMode::loopback());
    ASSERT_TRUE(loopback);
    EXPECT_EQ(loopback->bind_addrs,
              (std::vector{*SocketAddr::parse("127.0.0.1:0"), *SocketAddr::parse("[::1]:0")}));
    EXPECT_TRUE(loopback->loopback_option);

    auto port = endpoint_config(identity_of(1), RelayChoice{}, true, {"a"}, BindMode::on_port(4433));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->bind_addrs, (std::vector{SocketAddr::v4({0, 0, 0, 0}, 4433), SocketAddr::v6({}, 4433)}));
    EXPECT_FALSE(port->loopback_option);

    // The port of the other modes is not read.
    auto ignored =
        endpoint_config(identity_of(1), RelayChoice{}, true, {"a"}, BindMode{BindMode::Kind::Default, 9});
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->bind_addrs, quic::EndpointConfig::default_bind_addrs());
}

TEST(EndpointConfig, RelayChoicesAndDiscovery) {
    // `RelayChoice` holds the map by shared pointer, so a copy and the built config both point at
    // the same map.
    auto map = std::make_shared<const quic::RelayMap>(quic::RelayMap{{"https://relay.example/"}});
    RelayChoice custom = RelayChoice::custom(map);
    RelayChoice copy = custom;  // shares the map
    EXPECT_EQ(copy.map.get(), map.get());

    auto with_map = endpoint_config(identity_of(1), copy, false, {"a"}, BindMode{});
    ASSERT_TRUE(with_map);
    EXPECT_EQ(with_map->relay_mode, quic::RelayMode::Custom);
    EXPECT_EQ(with_map->relay_map.get(), map.get());
    // Here the third argument is false and discovery is on; with true and relays disabled below,
    // discovery is off.
    EXPECT_TRUE(with_map->discovery);

    auto disabled = endpoint_config(identity_of(1), RelayChoice::disabled(), true, {"a"}, BindMode{});
    ASSERT_TRUE(disabled);
    EXPECT_EQ(disabled->relay_mode, quic::RelayMode::Disabled);
    EXPECT_FALSE(disabled->discovery);
}

// Each path is an address with an abandoned flag. Abandoned ones are dropped, and the set merges
// the repeated `a`.
TEST(RemoteAddr, AbandonedPathsLeftOutAndEqualAddressesMerged) {
    const SocketAddr a = *SocketAddr::parse("127.0.0.1:5000");
    const SocketAddr b = *SocketAddr::parse("[::1]:5000");
    const SocketAddr gone = *SocketAddr::parse("10.0.0.1:7");
    PeerAddress addr = addr_from_paths(id_of(3), {{b, false}, {a, false}, {gone, true}, {a, false}});
    EXPECT_EQ(addr.id, id_of(3));
    EXPECT_EQ(addr.addrs, (std::set<ReachAddress>{a, b}));
    EXPECT_TRUE(addr_from_paths(id_of(3), {}).addrs.empty());
}

// ---- JSON form -----------------------------------------------------------------------------------------

TEST(AddressJson, CanonicalTextsReadAndWriteBack) {
    const std::vector<std::string> texts = {
        R"({"id":"$ID","addrs":[]})",
        R"({"id":"$ID","addrs":[{"Ip":"127.0.0.1:4000"},{"Ip":"[::1]:4001"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[2001:db8::1]:443"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[::ffff:1.2.3.4]:9"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[2001:db8::1:0:0:1]:1"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[2001:db8:0:1:1:1:1:1]:1"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[fe80::1%2]:5"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"[::]:0"}]})",
        R"({"id":"$ID","addrs":[{"Relay":"https://relay.example.com/"}]})",
        R"({"id":"$ID","addrs":[{"Relay":"http://a.example/"},{"Relay":"https://a.example/"},)"
        R"({"Ip":"9.9.9.9:1"},{"Ip":"10.0.0.1:1"},{"Ip":"10.0.0.1:2"},{"Ip":"[::1]:1"},)"
        R"({"Custom":{"id":1,"data":{"Inline":{"size":0,"data":)" +
            inline_bytes({}) + R"(}}}},{"Custom":{"id":2,"data":{"Inline":{"size":2,"data":)" +
            inline_bytes({7, 255}) + R"(}}}}]})",
    };
    for (const auto& raw : texts) {
        const std::string text = with_id(raw);
        auto addr = peer_address_from_text(text);
        // `addr.error()` is only read when the read failed, because the stream is evaluated only
        // on failure.
        ASSERT_TRUE(addr) << text << ": " << addr.error().message;
        auto back = peer_address_to_text(*addr);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, text);
        auto again = peer_address_from_text(*back);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *addr);
    }
}

// Inserted out of order; the output follows the set's order, not the insertion order.
TEST(AddressJson, WriterFollowsTheSetOrder) {
    PeerAddress addr{id_of(7), {}};
    addr.addrs.insert(CustomAddr{5, {1}});
    addr.addrs.insert(
        SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80, 77, 0));
    addr.addrs.insert(SocketAddr::v4({192, 168, 0, 1}, 80));
    addr.addrs.insert(SocketAddr::v4({10, 0, 0, 1}, 9000));
    addr.addrs.insert(RelayUrl{"https://b.example/"});
    addr.addrs.insert(RelayUrl{"https://a.example/"});
    auto text = peer_address_to_text(addr);
    ASSERT_TRUE(text);
    // The flow information (77) is not written.
    EXPECT_EQ(*text,
              with_id(R"({"id":"$ID","addrs":[{"Relay":"https://a.example/"},{"Relay":"https://b.example/"},)"
                      R"({"Ip":"10.0.0.1:9000"},{"Ip":"192.168.0.1:80"},{"Ip":"[2001:db8::1]:80"},)"
                      R"({"Custom":{"id":5,"data":{"Inline":{"size":1,"data":)" +
                      inline_bytes({1}) + "}}}}]}"));
}

// At 30 bytes the data is written as Inline with its size; at 31 bytes as Heap, an array of 31
// unsigned numbers. Both forms read back equal.
TEST(AddressJson, CustomDataInlineUpToThirtyBytesThenHeap) {
    PeerAddress addr{id_of(7), {CustomAddr{7, os::Bytes(30, 0xab)}, CustomAddr{8, os::Bytes(31, 1)}}};
    auto value = peer_address_to_json(addr);
    ASSERT_TRUE(value);
    const auto& inline_data = (*value)["addrs"][0]["Custom"]["data"]["Inline"];
    EXPECT_EQ(inline_data["size"], 30u);
    EXPECT_EQ(inline_data["data"].size(), 30u);
    const auto& heap = (*value)["addrs"][1]["Custom"]["data"]["Heap"];
    ASSERT_TRUE(heap.is_array());
    EXPECT_EQ(heap.size(), 31u);
    EXPECT_TRUE(heap[0].is_number_unsigned());
    auto back = peer_address_from_json(*value);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, addr);
    // A short heap form is read as well.
    auto short_heap = peer_address_from_text(
        with_id(R"({"id":"$ID","addrs":[{"Custom":{"id":3,"data":{"Heap":[1,2,3]}}}]})"));
    ASSERT_TRUE(short_heap);
    EXPECT_EQ(short_heap->addrs, (std::set<ReachAddress>{CustomAddr{3, {1, 2, 3}}}));
}

// The written value compares equal to its own text reparsed, so the writer stores numbers as the
// unsigned kind the parser produces. Because `id` is the first member, the value keeps members in
// the order they were written.
TEST(AddressJson, WrittenValueHasTheNumberKindsOfItsText) {
    PeerAddress addr{id_of(7), {CustomAddr{7, {1, 2}}, SocketAddr::v4({127, 0, 0, 1}, 1)}};
    auto value = peer_address_to_json(addr);
    ASSERT_TRUE(value);
    auto text = json::dump_compact(*value);
    ASSERT_TRUE(text);
    auto parsed = json::parse(*text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(json::equal(*value, *parsed));
    EXPECT_EQ(value->begin().key(), "id");
}

// Each form must write back as the canonical text: members swapped, unknown members skipped, the
// array form, an uncompressed IPv6 with a repeated entry, and extra whitespace.
TEST(AddressJson, ReaderAcceptsOtherFormsOfTheSameAddress) {
    const std::string canonical = with_id(R"({"id":"$ID","addrs":[{"Ip":"127.0.0.1:1"},{"Ip":"[::1]:2"}]})");
    const std::vector<std::string> forms = {
        R"({"addrs":[{"Ip":"127.0.0.1:1"},{"Ip":"[::1]:2"}],"id":"$ID"})",
        R"({"id":"$ID","extra":{"x":[1,2]},"addrs":[{"Ip":"[::1]:2"},{"Ip":"127.0.0.1:1"}],"z":null})",
        R"(["$ID",[{"Ip":"127.0.0.1:1"},{"Ip":"[::1]:2"}]])",
        R"({"id":"$ID","addrs":[{"Ip":"127.0.0.1:1"},{"Ip":"[0:0:0:0:0:0:0:1]:2"},{"Ip":"127.0.0.1:1"}]})",
        R"( { "id" : "$ID" , "addrs" : [ { "Ip" : "[::1]:2" } , { "Ip" : "127.0.0.1:1" } ] } )",
    };
    for (const auto& raw : forms) {
        auto addr = peer_address_from_text(with_id(raw));
        ASSERT_TRUE(addr) << raw << ": " << addr.error().message;
        EXPECT_EQ(peer_address_to_text(*addr).value_or(""), canonical) << raw;
    }
    // Uppercase hex digits name the same identifier.
    std::string upper = test::fixed_key(7).to_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto addr = peer_address_from_text(R"({"id":")" + upper + R"(","addrs":[]})");
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->id, id_of(7));
}

// IPv6 output is lowercase without leading zeros. The longest zero run is compressed, and the
// first one when two runs tie. A v4-mapped address is shown dotted and scope 0 is left out.
TEST(AddressJson, IpTextsInCanonicalForm) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : std::vector<Case>{
             {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:1", "[2001:db8::1]:1"},
             {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
             {"[2001:db8:0:0:0:1:0:0]:1", "[2001:db8::1:0:0]:1"},
             {"[0:0:0:0:0:ffff:0102:0304]:1", "[::ffff:1.2.3.4]:1"},
             {"[fe80::1%0]:5", "[fe80::1]:5"},
             {"[1:0:0:0:0:0:0:0]:65535", "[1::]:65535"},
         }) {
        auto addr =
            peer_address_from_text(with_id(std::string(R"({"id":"$ID","addrs":[{"Ip":")") + in + "\"}]}"));
        ASSERT_TRUE(addr) << in;
        EXPECT_EQ(peer_address_to_text(*addr).value_or(""),
                  with_id(std::string(R"({"id":"$ID","addrs":[{"Ip":")") + out + "\"}]}"));
    }
}

// Each text must fail. The cases include a missing or repeated field, a wrong array length, wrong
// value types, an id of the wrong length or with stray text, bad socket texts, unsupported relay
// schemes, an unknown address variant, objects with two variants or none, a custom id that is
// negative or a float, missing data, bytes outside 0..255, a size over 30 or one that does not
// match, and trailing text.
TEST(AddressJson, ReaderRefusals) {
    const std::vector<std::string> bad = {
        R"({"id":"$ID"})",
        R"({"addrs":[]})",
        R"({"id":"$ID","id":"$ID","addrs":[]})",
        R"({"id":"$ID","addrs":[],"addrs":[]})",
        R"(["$ID"])",
        R"(["$ID",[],1])",
        R"("$ID")",
        R"({"id":"$ID","addrs":{}})",
        R"({"id":"$ID","addrs":null})",
        R"({"id":7,"addrs":[]})",
        R"({"id":"$IDaa","addrs":[]})",
        R"({"id":"zz$ID","addrs":[]})",
        // y = 2 has no point on the curve.
        R"({"id":"0200000000000000000000000000000000000000000000000000000000000000","addrs":[]})",
        R"({"id":"$ID","addrs":[{"Ip":"localhost:1"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"1.2.3.4"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"::1:5"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"1.2.3.4:65536"}]})",
        R"({"id":"$ID","addrs":[{"Ip":7}]})",
        R"({"id":"$ID","addrs":[{"Relay":"not a url"}]})",
        R"({"id":"$ID","addrs":[{"Relay":"ftp://relay.example/"}]})",
        R"({"id":"$ID","addrs":[{"Tor":"x"}]})",
        R"({"id":"$ID","addrs":[{"Ip":"1.2.3.4:1","Relay":"https://a.example/"}]})",
        R"({"id":"$ID","addrs":[{}]})",
        R"({"id":"$ID","addrs":["1.2.3.4:1"]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":-1,"data":{"Heap":[]}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1.0,"data":{"Heap":[]}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Heap":[256]}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Heap":[-1]}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Stack":[]}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Inline":{"size":31,"data":)" + inline_bytes({}) +
            "}}}}]}",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[1,2,3]}}}}]})",
        R"({"id":"$ID","addrs":[{"Custom":{"id":1,"data":{"Inline":{"data":)" + inline_bytes({}) + "}}}}]}",
        "{\"id\":\"$ID\",\"addrs\":[]} x",
    };
    for (const auto& raw : bad) {
        EXPECT_FALSE(peer_address_from_text(with_id(raw))) << raw;
    }
}

TEST(AddressJson, WriterRefusesAnUnparsableRelayUrl) {
    // The writer checks each relay URL, so this text makes both the value and text writers fail
    // instead of producing output.
    PeerAddress addr{id_of(7), {RelayUrl{"relay without scheme"}}};
    EXPECT_FALSE(peer_address_to_json(addr));
    EXPECT_FALSE(peer_address_to_text(addr));
}

// The scheme and host are lowercased, the scheme's default port is dropped ("0443" is 443 for
// wss), and an empty path becomes "/". Outer whitespace is trimmed, backslashes become slashes,
// and dot segments are resolved, including percent-encoded ones. Special characters are escaped
// with uppercase hex while existing escapes stay as they are. Shorthand, hex, octal and decimal
// IPv4 hosts become dotted quads. turn and turns URLs only get a lowercased scheme and escaped
// spaces.
TEST(RelayUrl, NormalisedText) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (auto [in, out] : std::vector<Case>{
             {"https://relay.example.com/", "https://relay.example.com/"},
             {"HTTPS://Relay.Example.COM", "https://relay.example.com/"},
             {"https://relay.example.com:443/", "https://relay.example.com/"},
             {"http://relay.example.com:80", "http://relay.example.com/"},
             {"ws://r.example:80/x", "ws://r.example/x"},
             {"wss://r.example:0443", "wss://r.example/"},
             {"https://r.example:80/", "https://r.example:80/"},
             {"http://r.example:/", "http://r.example/"},
             {"https://r.example.:8443/a/b?q=1#top", "https://r.example.:8443/a/b?q=1#top"},
             {"  https://r.example/\t\n  ", "https://r.example/"},
             {"https:r.example", "https://r.example/"},
             {"https:///r.example", "https://r.example/"},
             {"https:\\\\r.example\\a\\b", "https://r.example/a/b"},
             {"https://r.example/a/./b/../c", "https://r.example/a/c"},
             {"https://r.example/a/%2E%2e/", "https://r.example/"},
             {"https://r.example/..", "https://r.example/"},
             {"https://r.example/a b\"<>`{}", "https://r.example/a%20b%22%3C%3E%60%7B%7D"},
             {"https://r.example/caf\xc3\xa9", "https://r.example/caf%C3%A9"},
             {"https://r.example/?a b'", "https://r.example/?a%20b%27"},
             {"https://r.example/#a b`", "https://r.example/#a%20b%60"},
             {"https://r.example?x", "https://r.example/?x"},
             {"https://r.example#", "https://r.example/#"},
             {"https://r.example/%7e", "https://r.example/%7e"},
             {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
             {"http://127.1/", "http://127.0.0.1/"},
             {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
             {"http://0177.0.0.1/", "http://127.0.0.1/"},
             {"http://2130706433/", "http://127.0.0.1/"},
             {"http://1.2.3.4./", "http://1.2.3.4/"},
             {"http://[::1]:3340/", "http://[::1]:3340/"},
             {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
             {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
             {"wss://[0:0:0:0:0:0:0:0]:443", "wss://[::]/"},
             {"TURN:203.0.113.1:3478?relayed=203.0.113.1:50123",
              "turn:203.0.113.1:3478?relayed=203.0.113.1:50123"},
             {"turns:relay.example:5349?transport=tcp", "turns:relay.example:5349?transport=tcp"},
             {"turn:[2001:db8::1]:3478?relayed=[2001:db8::1]:9",
              "turn:[2001:db8::1]:3478?relayed=[2001:db8::1]:9"},
             {"turn:r.example?a b'#c d", "turn:r.example?a%20b'#c%20d"},
         }) {
        auto url = normalise_relay_url(in);
        ASSERT_TRUE(url) << in;
        EXPECT_EQ(*url, out) << in;
    }
}

// The refusals cover empty or scheme-less text, other schemes, user info, a bad or over-large
// port, forbidden or escaped host characters, non-ASCII and punycode hosts, broken brackets, zone
// ids, IPv4 in brackets, out-of-range or malformed IPv4 parts, invalid UTF-8, and turn URLs with
// no host, with "//" or with user info.
TEST(RelayUrl, RefusedTexts) {
    for (const char* in : {
             "",
             "relay.example.com",
             "//relay.example.com/",
             "ftp://relay.example.com/",
             "file:///tmp/x",
             "1http://r.example/",
             "https://",
             "https://user@r.example/",
             "https://user:pw@r.example/",
             "https://r.example:65536/",
             "https://r.example:44x/",
             "https://r ex.example/",
             "https://r%41.example/",
             "https://r.ex^ample/",
             "https://caf\xc3\xa9.example/",
             "https://xn--caf-dma.example/",
             "https://[::1/",
             "https://[::1]x/",
             "https://[fe80::1%25eth0]/",
             "https://[1.2.3.4]/",
             "http://1.2.3.256/",
             "http://1.2.3.4.5/",
             "http://0x100.0.0.1/",
             "http://4294967296/",
             "http://1.2.3.09/",
             "http://r.0x/",
             "https://r.example/\xff",
             "turn:",
             "turn://r.example/",
             "turn:?relayed=1.2.3.4:5",
             "turn:alice:pw@r.example",
         }) {
        EXPECT_FALSE(normalise_relay_url(in)) << in;
    }
}

// ---- on loopback ---------------------------------------------------------------------------------------

constexpr const char* PAIR_ALPN = "qel-core/pair/0";

// Each test gets its own runtime, and endpoints made with `open` are closed in `TearDown`.
class LoopbackEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assert here stops the test before any endpoint is bound.
        auto created = rt::Runtime::create(2, "endpoint-test");
        ASSERT_TRUE(created);
        runtime = std::move(*created);
    }

    // Binds with relays disabled. A failure is recorded and gives a null handle, so callers assert
    // on the result. The endpoint is not added to `opened`.
    NetEndpoint bind(std::uint8_t fill, std::vector<std::string> alpns,
                     BindMode mode = BindMode::loopback()) {
        auto bound = runtime->block_on(
            bind_endpoint(identity_of(fill), RelayChoice::disabled(), true, std::move(alpns), mode));
        if (!bound) ADD_FAILURE() << to_string(bound.error());
        return bound ? *bound : nullptr;
    }

    // Closes only the endpoints made through `open`.
    void TearDown() override {
        for (auto& ep : opened) runtime->block_on(close(ep));
        opened.clear();
    }

    static rt::Task<void> handshake(quic::Incoming incoming) {
        // The outcome of the handshake is not checked; it only has to run to its end.
        if (auto connecting = co_await incoming.accept()) (void)co_await connecting->handshake();
    }
    // Takes every attempt on and runs its handshake to the end, as a real server does.
    static rt::Task<void> serve(NetEndpoint ep) {
        while (auto incoming = co_await accept(ep)) rt::spawn(handshake(std::move(*incoming)));
    }

    NetEndpoint open(std::uint8_t fill, std::vector<std::string> alpns,
                     BindMode mode = BindMode::loopback()) {
        // Only a bound endpoint is recorded, so `TearDown` never closes a null handle.
        NetEndpoint ep = bind(fill, std::move(alpns), mode);
        if (ep) opened.push_back(ep);
        return ep;
    }

    std::unique_ptr<rt::Runtime> runtime;
    std::vector<NetEndpoint> opened;
};

// The server accepts one connection and completes its handshake; the client connects to `addr`.
struct Dialled {
    // The result of `connect` as returned.
    std::expected<quic::Connection, EndpointError> client;
    // Set only when the client connected and the accept task produced a connection.
    std::optional<quic::Connection> server;
};

using test::accept_one;

// The accept task is spawned before connecting so the server is already waiting when the handshake
// arrives. It is joined only after a successful connect, so a failed connect never waits on it.
rt::Task<Dialled> dial(NetEndpoint client, NetEndpoint server, PeerAddress addr, std::string alpn) {
    rt::TaskSet<std::optional<quic::Connection>> accepting;
    accepting.spawn(accept_one(server));
    auto connection = co_await connect(client, std::move(addr), std::move(alpn));
    Dialled out{std::move(connection), std::nullopt};
    if (out.client) {
        auto accepted = co_await accepting.join_next();
        if (accepted && *accepted) out.server = std::move(**accepted);
    }
    co_return out;
}

TEST_F(LoopbackEndpoints, LoopbackModeGivesTheTwoLoopbackSocketsAndNoRelay) {
    NetEndpoint ep = open(7, {PAIR_ALPN});
    ASSERT_TRUE(ep);
    const PeerAddress addr = endpoint_addr(ep);
    EXPECT_EQ(addr.id, id_of(7));
    EXPECT_EQ(endpoint_public_key(ep), test::fixed_key(7));
    EXPECT_EQ(endpoint_id_hex(ep), test::fixed_key(7).to_hex());
    // Loopback mode gives one or two addresses, one per loopback family that bound.
    ASSERT_GE(addr.addrs.size(), 1u);
    ASSERT_LE(addr.addrs.size(), 2u);
    for (const auto& reach : addr.addrs) {
        const auto* ip = std::get_if<SocketAddr>(&reach);
        ASSERT_NE(ip, nullptr) << "only socket addresses";
        EXPECT_TRUE(ip->is_loopback());
        EXPECT_NE(ip->port(), 0);
    }
    // The set orders IPv4 before IPv6, so the first entry is the IPv4 one.
    EXPECT_TRUE(std::get<SocketAddr>(*addr.addrs.begin()).is_v4());

    auto value = peer_address_to_json(addr);
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["id"], test::fixed_key(7).to_hex());
    for (const auto& member : (*value)["addrs"]) EXPECT_TRUE(member.contains("Ip"));
    auto back = peer_address_from_json(*value);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, addr);
}

TEST_F(LoopbackEndpoints, PortZeroBindsTheAnyAddresses) {
    // Bound beyond loopback: the test programs keep the DHT off (test-support/quic).
    EXPECT_FALSE(quic::public_discovery().enabled);
    // Port 0 lets the system choose the port; the check below requires it to be non-zero.
    NetEndpoint ep = open(8, {PAIR_ALPN}, BindMode::on_port(0));
    ASSERT_TRUE(ep);
    const PeerAddress addr = endpoint_addr(ep);
    bool v4_loopback = false;
    for (const auto& reach : addr.addrs) {
        const auto* ip = std::get_if<SocketAddr>(&reach);
        ASSERT_NE(ip, nullptr);
        EXPECT_NE(ip->port(), 0);
        EXPECT_FALSE(ip->is_unspecified());
        v4_loopback = v4_loopback || (ip->is_v4() && ip->is_loopback());
    }
    // Bound to 0.0.0.0, the endpoint is reported by the interface addresses, loopback included.
    EXPECT_TRUE(v4_loopback);

    NetEndpoint client = open(9, {PAIR_ALPN});
    ASSERT_TRUE(client);
    PeerAddress via_loopback{addr.id, {}};
    for (const auto& reach : addr.addrs) {
        // The loop above asserted that every entry is a socket address, so this `std::get` cannot
        // throw.
        if (std::get<SocketAddr>(reach).is_loopback()) via_loopback.addrs.insert(reach);
    }
    Dialled d = runtime->block_on(dial(client, ep, via_loopback, PAIR_ALPN));
    ASSERT_TRUE(d.client) << to_string(d.client.error());
}

TEST_F(LoopbackEndpoints, PortInUseIsABindError) {
    NetEndpoint first = open(8, {PAIR_ALPN}, BindMode::on_port(0));
    ASSERT_TRUE(first);
    std::uint16_t port = 0;
    // Ends holding the port of the last address in the set; the second bind then asks for that
    // same port.
    for (const auto& reach : endpoint_addr(first).addrs) port = std::get<SocketAddr>(reach).port();
    auto second = runtime->block_on(
        bind_endpoint(identity_of(9), RelayChoice::disabled(), true, {PAIR_ALPN}, BindMode::on_port(port)));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, EndpointError::Kind::Bind);
    EXPECT_TRUE(to_string(second.error()).starts_with("endpoint bind failed: ")) << to_string(second.error());
    ASSERT_TRUE(second.error().cause.has_value());
    // The QUIC error that caused the bind failure is kept beside the wrapper's text.
    EXPECT_EQ(second.error().cause->kind, quic::Error::Kind::Bind);
}

TEST_F(LoopbackEndpoints, ConnectAndAcceptThroughTheWrapper) {
    // The server offers two protocols and the client asks for one, so both sides settle on the
    // pair protocol.
    NetEndpoint server = open(1, {"qel-core/net/0", PAIR_ALPN});
    NetEndpoint client = open(2, {PAIR_ALPN});
    ASSERT_TRUE(server && client);
    Dialled d = runtime->block_on(dial(client, server, endpoint_addr(server), PAIR_ALPN));
    ASSERT_TRUE(d.client) << to_string(d.client.error());
    ASSERT_TRUE(d.server);
    EXPECT_EQ(d.client->alpn(), PAIR_ALPN);
    EXPECT_EQ(d.server->alpn(), PAIR_ALPN);

    const PeerAddress seen_by_server = remote_endpoint_addr(*d.server);
    EXPECT_EQ(seen_by_server.id, id_of(2));
    ASSERT_FALSE(seen_by_server.addrs.empty());
    for (const auto& reach : seen_by_server.addrs) {
        EXPECT_TRUE(std::get<SocketAddr>(reach).is_loopback());
    }
    const PeerAddress seen_by_client = remote_endpoint_addr(*d.client);
    EXPECT_EQ(seen_by_client.id, id_of(1));
    ASSERT_FALSE(seen_by_client.addrs.empty());
    for (const auto& reach : seen_by_client.addrs) {
        // What the client sees of the server must be among the addresses the server reports for
        // itself.
        EXPECT_TRUE(endpoint_addr(server).addrs.contains(reach));
    }
}

TEST_F(LoopbackEndpoints, AnAddressWithoutTransportAddressesIsLookedUp) {
    NetEndpoint server = open(3, {PAIR_ALPN});
    NetEndpoint client = open(4, {PAIR_ALPN});
    ASSERT_TRUE(server && client);
    // The address carries only the id, and the connection still reaches the server with that id.
    Dialled d = runtime->block_on(dial(client, server, PeerAddress{id_of(3), {}}, PAIR_ALPN));
    ASSERT_TRUE(d.client) << to_string(d.client.error());
    EXPECT_EQ(d.client->remote_id(), id_of(3));
}

TEST_F(LoopbackEndpoints, ConnectFailures) {
    NetEndpoint server = open(5, {PAIR_ALPN});
    NetEndpoint client = open(6, {PAIR_ALPN, "qel-core/pair-meet/0"});
    ASSERT_TRUE(server && client);
    const PeerAddress server_addr = endpoint_addr(server);
    // Keeps accepting so that handshakes with the wrong key or protocol run to their failure
    // instead of waiting.
    runtime->spawn(serve(server));

    struct Case {
        const char* what;
        PeerAddress addr;
        std::string alpn;
        quic::Error::Kind cause;
    };
    using Q = quic::Error::Kind;
    std::vector<Case> cases;
    // Each case gives the QUIC error kind expected as the cause: an unknown id with no addresses,
    // the right addresses under another id, and a protocol the client offers but the server does
    // not.
    cases.push_back({"identifier bound nowhere", PeerAddress{id_of(99), {}}, PAIR_ALPN, Q::NoAddress});
    cases.push_back({"another key at the address", PeerAddress{id_of(98), server_addr.addrs}, PAIR_ALPN,
                     Q::HandshakeFailed});
    cases.push_back({"protocol not offered", server_addr, "qel-core/pair-meet/0", Q::HandshakeFailed});
    for (auto& c : cases) {
        auto connection = runtime->block_on(connect(client, c.addr, c.alpn));
        ASSERT_FALSE(connection) << c.what;
        EXPECT_EQ(connection.error().kind, EndpointError::Kind::Connect) << c.what;
        EXPECT_TRUE(to_string(connection.error()).starts_with("connect failed: ")) << c.what;
        EXPECT_FALSE(connection.error().message.empty()) << c.what;
        // The facility's error travels beside its text.
        ASSERT_TRUE(connection.error().cause.has_value()) << c.what;
        EXPECT_EQ(connection.error().cause->kind, c.cause) << c.what;
        EXPECT_EQ(connection.error().cause->message, connection.error().message) << c.what;
    }
}

TEST_F(LoopbackEndpoints, AcceptYieldsNoneOnceClosedAndClonesShareTheEndpoint) {
    // Uses `bind`, not `open`, so `TearDown` does not close this endpoint a second time.
    NetEndpoint ep = bind(10, {PAIR_ALPN});
    ASSERT_TRUE(ep);
    NetEndpoint other = clone_endpoint(ep);
    EXPECT_EQ(other.get(), ep.get());
    // The clone is the same shared handle, not a second endpoint.
    EXPECT_EQ(ep.use_count(), 2);
    // Closing through the clone closes the shared endpoint, so `accept` on the original yields
    // nothing.
    runtime->block_on(close(other));
    EXPECT_FALSE(runtime->block_on(accept(ep)));
    // A closed endpoint no longer answers by its identifier.
    NetEndpoint client = open(11, {PAIR_ALPN});
    ASSERT_TRUE(client);
    EXPECT_FALSE(runtime->block_on(connect(client, PeerAddress{id_of(10), {}}, PAIR_ALPN)));
}

}  // namespace
}  // namespace qel::net
