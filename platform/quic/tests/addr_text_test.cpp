// The diagnostic text of an endpoint address.
#include <gtest/gtest.h>

#include "qel/quic/quic.hpp"

namespace qel::quic {
namespace {

// Addresses print in the set's order, relay then IPv4 then IPv6 then custom, not in the order
// inserted; a custom address shows its type, then its data in hex.
TEST(QuicAddrTextTest, ShowsTheIdentifierAndEveryAddressInOrder) {
    EndpointAddr addr;
    // 32 bytes of 0xab print as 64 characters, ab repeated.
    addr.id.bytes.fill(0xab);
    std::string expected_id;
    for (int i = 0; i < 32; ++i) expected_id += "ab";

    EXPECT_EQ(to_string(addr), "EndpointAddr { id: " + expected_id + ", addrs: [] }");

    addr.addrs.insert(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9));
    addr.addrs.insert(CustomAddr{7, {0x0a, 0x0b}});
    addr.addrs.insert(SocketAddr::v4({127, 0, 0, 1}, 5));
    addr.addrs.insert(RelayUrl{"https://r.example/"});
    EXPECT_EQ(to_string(addr),
              "EndpointAddr { id: " + expected_id +
                  ", addrs: [relay:https://r.example/, 127.0.0.1:5, [::1]:9, custom:7:0a0b] }");
}

}  // namespace
}  // namespace qel::quic
