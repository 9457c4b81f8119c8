// What kept packets cost. The bounds on packets waiting for a connection or for a socket count the
// memory they hold, so a small packet must not pin a whole receive buffer: a flood of tiny packets
// would otherwise hold thousands of times what the bounds allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "link.hpp"

namespace qel::quic::detail {
namespace {

TEST(PacketMemory, ASmallPacketIsKeptInMemoryOfItsOwnSizeAndALargeOneInItsReceiveBuffer) {
    for (const std::size_t len : {std::size_t{21}, std::size_t{1200}, SMALL_PACKET, SMALL_PACKET + 1,
                                  std::size_t{16384}, BUFFER_SIZE}) {
        SCOPED_TRACE(len);
        Buffer slot = make_buffer();
        std::iota(slot.get(), slot.get() + len, std::uint8_t{7});
        const std::uint8_t* const received_in = slot.get();

        const Datagram d = take_datagram(slot, len, SockAddr{});
        ASSERT_EQ(d.len, len);
        EXPECT_TRUE(std::equal(d.bytes.get(), d.bytes.get() + len, received_in));
        ASSERT_NE(slot.get(), nullptr);
        if (len <= SMALL_PACKET) {
            EXPECT_EQ(slot.get(), received_in);  // the slot is used again for the next packet
            EXPECT_EQ(d.held(), sizeof(Datagram) + len);
        } else {
            EXPECT_EQ(d.bytes.get(), received_in);  // no copy of a large packet
            EXPECT_EQ(d.held(), sizeof(Datagram) + BUFFER_SIZE);
        }

        const Transmit t = Transmit::copy_of(ByteView(received_in, len), SockAddr{});
        EXPECT_TRUE(std::equal(t.bytes.get(), t.bytes.get() + len, received_in));
        EXPECT_EQ(t.held(), sizeof(Transmit) + (len <= SMALL_PACKET ? len : BUFFER_SIZE));
    }
}

}  // namespace
}  // namespace qel::quic::detail
