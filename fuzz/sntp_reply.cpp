// An SNTP reply from the network (anyone may send one): the input is the local clock (8 bytes), the
// origin timestamp the request carried (8 bytes) and the datagram. Reading never crashes; an accepted
// reply gives the transmit seconds in the NTP era nearest the local clock.
#include <algorithm>

#include "qel/net/pairing/ntp.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::net::pairing;

namespace {

constexpr std::uint64_t LOCAL = 1'700'000'000;

fuzz::Bytes input(std::uint64_t local, const std::array<std::uint8_t, 8>& origin, const fuzz::Bytes& reply) {
    fuzz::Bytes out;
    os::ByteWriter(out).u64(local).raw(origin).raw(reply);
    return out;
}

fuzz::Bytes reply(std::uint8_t first, std::uint8_t stratum, const std::array<std::uint8_t, 8>& origin,
                  std::uint32_t transmit, std::size_t size) {
    fuzz::Bytes out(48, 0);
    out[0] = first;
    out[1] = stratum;
    std::copy(origin.begin(), origin.end(), out.begin() + 24);
    const auto t = os::be32(transmit);
    std::copy(t.begin(), t.end(), out.begin() + 40);
    out.resize(size);
    return out;
}

std::vector<fuzz::Bytes> seeds() {
    const std::array<std::uint8_t, 8> origin = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto now = static_cast<std::uint32_t>(LOCAL + NTP_UNIX_OFFSET);
    return {
        input(LOCAL, origin, reply(0x24, 2, origin, now + 3, 48)),  // version 4, server
        input(LOCAL, origin, reply(0x24, 1, origin, now, 44)),
        input(LOCAL, origin, reply(0xe4, 2, origin, now, 48)),  // unsynchronised
        input(0, origin, reply(0x1c, 3, origin, 5, 48)),        // version 3, before 1970
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    const os::ByteView in(data, size);
    const std::uint64_t local = os::get_u64_be(in);
    const std::span<const std::uint8_t, 8> origin(data + 8, 8);
    const os::ByteView datagram = in.subspan(16);

    const auto secs = sntp_reply_secs(datagram, origin, local);
    const auto transmit = transmit_secs(datagram, local);
    if (!secs) return 0;
    fuzz::require(secs == transmit, "an accepted reply gives its transmit seconds");
    fuzz::require(datagram.size() >= 44, "an accepted reply holds the transmit seconds");
    if (local < (std::uint64_t{1} << 62)) {
        const std::uint32_t field = os::get_u32_be(datagram.subspan(40, 4));
        fuzz::require(static_cast<std::uint32_t>(*secs + NTP_UNIX_OFFSET) == field,
                      "the seconds are the transmit field's in some era");
        const std::uint64_t distance = *secs > local ? *secs - local : local - *secs;
        fuzz::require(distance <= (std::uint64_t{1} << 31), "the era is the one nearest the local clock");
    }
    return 0;
}
