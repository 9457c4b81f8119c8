// Identifiers, socket addresses, the order of transport addresses, and the texts of errors.
#include <gtest/gtest.h>

#include "qel/quic/quic.hpp"

namespace qel::quic {
namespace {

// The IPv6 loopback address ::1: fifteen zero bytes, then 1.
constexpr std::array<std::uint8_t, 16> LOOPBACK6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Builds IPv6 bytes from 16-bit groups, high byte first, so 0xfe80 becomes 0xfe then 0x80; groups
// not given stay zero.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint16_t> groups) {
    std::array<std::uint8_t, 16> b{};
    std::size_t i = 0;
    for (auto g : groups) {
        b[i++] = static_cast<std::uint8_t>(g >> 8);
        b[i++] = static_cast<std::uint8_t>(g & 0xff);
    }
    return b;
}

TEST(QuicAddrTest, EndpointIdIsTheEd25519PublicKeyOfTheSecret) {
    // RFC 8032, section 7.1, test 1.
    std::array<std::uint8_t, 32> secret{0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
    // The identifier's text is its 32 key bytes as 64 lowercase hex digits.
    EXPECT_EQ(to_string(endpoint_id_from_secret(secret)),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// Each case is checked both ways: writing the address gives exactly the text, and parsing the text
// gives back an equal address.
TEST(QuicAddrTest, SocketAddressesReadAndWriteTheirTextForms) {
    struct Case {
        const char* text;
        SocketAddr addr;
    };
    // The third argument of v6 is the flow information and the fourth the scope, written after %;
    // in 2001:db8::1:0:0:1 the two zero runs tie and the first is compressed, while a single zero
    // group stays written.
    const Case cases[] = {
        {"1.2.3.4:5", SocketAddr::v4({1, 2, 3, 4}, 5)},
        {"127.0.0.1:65535", SocketAddr::v4({127, 0, 0, 1}, 65535)},
        {"[::1]:443", SocketAddr::v6(LOOPBACK6, 443)},
        {"[::]:0", SocketAddr::v6({}, 0)},
        {"[fe80::1%3]:80", SocketAddr::v6(v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 80, 0, 3)},
        {"[2001:db8::1:0:0:1]:9", SocketAddr::v6(v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), 9)},
        {"[2001:db8:0:1:1:1:1:1]:9", SocketAddr::v6(v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), 9)},
        {"[::ffff:1.2.3.4]:7", SocketAddr::v6(v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), 7)},
        {"[1::]:1", SocketAddr::v6(v6({1, 0, 0, 0, 0, 0, 0, 0}), 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(c.addr), c.text);
        auto parsed = SocketAddr::parse(c.text);
        // ASSERT ends the test on a failed parse, so the next line never dereferences an empty
        // result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.addr) << c.text;
    }
    // RFC 5952: lowercase, the longest zero run (the first on a tie), never a lone zero group.
    EXPECT_EQ(to_string(SocketAddr::v6(v6({0x2001, 0xDB8, 0, 0, 1, 0, 0, 0}), 1)), "[2001:db8:0:0:1::]:1");
    // Zero runs at groups 1–2 and 4–5 tie at length two, so only the first becomes ::.
    EXPECT_EQ(to_string(SocketAddr::v6(v6({0xabcd, 0, 0, 1, 0, 0, 2, 3}), 1)), "[abcd::1:0:0:2:3]:1");
    // The flow information is not written.
    EXPECT_EQ(to_string(SocketAddr::v6(LOOPBACK6, 1, 77, 0)), "[::1]:1");
}

// Each text lacks a port, brackets or a colon, has a port outside 0 to 65535, a non-numeric scope
// or bad hex, or gives a host name instead of an address.
TEST(QuicAddrTest, RefusesMalformedSocketAddresses) {
    for (const char* text :
         {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3:4", "[::1]", "[::1]:", "::1:80", "[::1]80",
          "[::1%x]:80", "[zz::1]:80", "host:80", "1.2.3.4:-1", "1.2.3.4:12345678901"}) {
        EXPECT_FALSE(SocketAddr::parse(text)) << text;
    }
}

// The order is relay URLs, then IPv4, then IPv6, then custom addresses; IPv6 compares address,
// then port, then flow information, then scope; custom compares type, then data, where a prefix
// comes before a longer one.
TEST(QuicAddrTest, TransportAddressesKeepTheirOrder) {
    // Each element comes after the one before.
    const std::vector<TransportAddr> ordered = {
        RelayUrl{"https://a.example/"},
        RelayUrl{"https://b.example/"},
        RelayUrl{"https://b.example/\x80"},  // bytes compare unsigned
        SocketAddr::v4({1, 2, 3, 4}, 9),
        SocketAddr::v4({1, 2, 3, 5}, 1),
        SocketAddr::v4({255, 255, 255, 255}, 65535),
        SocketAddr::v6({}, 0),  // IPv6 after every IPv4
        SocketAddr::v6(LOOPBACK6, 1),
        SocketAddr::v6(LOOPBACK6, 2),
        SocketAddr::v6(LOOPBACK6, 2, 1, 0),
        SocketAddr::v6(LOOPBACK6, 2, 1, 5),
        SocketAddr::v6(LOOPBACK6, 2, 2, 0),
        SocketAddr::v6(v6({1, 0, 0, 0, 0, 0, 0, 0}), 0),
        CustomAddr{1, {}},
        CustomAddr{1, {0}},
        CustomAddr{1, {0, 0}},
        CustomAddr{1, {1}},
        CustomAddr{2, {}},
    };
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        EXPECT_LT(ordered[i - 1], ordered[i]) << i;
        EXPECT_FALSE(ordered[i] < ordered[i - 1]) << i;
    }
    // Filling the set in reverse and adding a duplicate shows that it sorts by this order and
    // keeps one copy, since the vector comparison also checks the size.
    std::set<TransportAddr> set(ordered.rbegin(), ordered.rend());
    set.insert(SocketAddr::v4({1, 2, 3, 4}, 9));  // equal addresses merge
    EXPECT_EQ(std::vector<TransportAddr>(set.begin(), set.end()), ordered);

    // Only socket addresses are direct: the 3 IPv4 and 7 IPv6 of the 18 elements, kept in the
    // set's order, so the first IPv4 is at the front and the last IPv6 at the back.
    EndpointAddr a{EndpointId{}, set};
    std::vector<SocketAddr> direct = a.direct_addrs();
    ASSERT_EQ(direct.size(), 10u);
    EXPECT_EQ(direct.front(), SocketAddr::v4({1, 2, 3, 4}, 9));
    EXPECT_EQ(direct.back(), SocketAddr::v6(v6({1, 0, 0, 0, 0, 0, 0, 0}), 0));
}

TEST(QuicAddrTest, AddressKindsAreRecognised) {
    EXPECT_TRUE(SocketAddr::v4({127, 8, 0, 1}, 1).is_loopback());
    EXPECT_TRUE(SocketAddr::v6(LOOPBACK6, 1).is_loopback());
    EXPECT_FALSE(SocketAddr::v4({10, 0, 0, 1}, 1).is_loopback());
    EXPECT_TRUE(SocketAddr::v4({0, 0, 0, 0}, 1).is_unspecified());
    EXPECT_TRUE(SocketAddr::v6({}, 1).is_unspecified());
    EXPECT_FALSE(SocketAddr::v6(LOOPBACK6, 1).is_unspecified());
    EXPECT_EQ(SocketAddr::v4({1, 2, 3, 4}, 1).addr_bytes().size(), 4u);
    EXPECT_EQ(SocketAddr::v6(LOOPBACK6, 1).addr_bytes().size(), 16u);
}

// Peer application and local closes always show the code and a quoted reason, even an empty one;
// peer transport errors show the code in hex and the reason only when non-empty; endpoint closed,
// timeout and reset ignore code and reason; a Transport close shows its reason alone.
TEST(QuicAddrTest, CloseReasonsReadAsTheyHappened) {
    using K = CloseReason::Kind;
    struct Case {
        CloseReason reason;
        const char* text;
    };
    const Case cases[] = {
        {{K::PeerApplication, 1, "pairing busy"},
         "connection closed by peer: code 1, reason \"pairing busy\""},
        {{K::PeerApplication, 0, "met"}, "connection closed by peer: code 0, reason \"met\""},
        {{K::PeerTransport, 0x178, ""}, "connection closed by peer: transport error 0x178"},
        {{K::PeerTransport, 0xa, "bad frame"},
         "connection closed by peer: transport error 0xa, reason \"bad frame\""},
        {{K::Local, 0, ""}, "connection closed locally: code 0, reason \"\""},
        {{K::EndpointClosed, 0, ""}, "endpoint closed"},
        {{K::TimedOut, 0, ""}, "timed out"},
        {{K::Reset, 0, ""}, "connection reset by peer"},
        {{K::Transport, 0, "no application protocol"}, "no application protocol"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.reason), c.text);

    // connection_lost keeps the close reason: its text is the reason's text, and close holds the
    // reason's code.
    Error lost = Error::connection_lost({K::PeerApplication, 1, "pairing busy"});
    EXPECT_EQ(lost.kind, Error::Kind::ConnectionLost);
    EXPECT_EQ(to_string(lost), "connection closed by peer: code 1, reason \"pairing busy\"");
    ASSERT_TRUE(lost.close);
    EXPECT_EQ(lost.close->code, 1u);
}

TEST(QuicAddrTest, ConfigurationStartsFromTheAnyAddressesAndTakesTexts) {
    // The defaults bind the IPv4 and IPv6 any addresses with port 0; add_bind_addr takes only
    // numeric address text, and a refused one leaves the list as it was, two entries here.
    EndpointConfig c;
    EXPECT_EQ(c.bind_addrs,
              (std::vector<SocketAddr>{SocketAddr::v4({0, 0, 0, 0}, 0), SocketAddr::v6({}, 0)}));
    EXPECT_EQ(c.relay_mode, RelayMode::Default);
    c.clear_bind_addrs();
    EXPECT_TRUE(c.bind_addrs.empty());
    ASSERT_TRUE(c.add_bind_addr("127.0.0.1:0"));
    ASSERT_TRUE(c.add_bind_addr("[::1]:0"));
    EXPECT_EQ(c.bind_addrs,
              (std::vector<SocketAddr>{SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr::v6(LOOPBACK6, 0)}));
    auto bad = c.add_bind_addr("localhost:0");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Error::Kind::InvalidConfig);
    EXPECT_EQ(bad.error().message, "invalid socket address: localhost:0");
    EXPECT_EQ(c.bind_addrs.size(), 2u);
}

}  // namespace
}  // namespace qel::quic
