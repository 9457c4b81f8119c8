// A multicast DNS packet from anyone on the link: decoding never crashes; what decodes encodes back
// to the same message (with and without compression) unless it would be over the size limit; and
// the discovery records taken from it are only ever dialable addresses.
#include "mdns.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::quic;
using namespace qel::quic::detail::mdns;

namespace {

// The 32-byte secret has n as its first byte and zeros after it, so the seeds' different n values
// give them different secrets.
EndpointId some_id(std::uint8_t n) { return endpoint_id_from_secret(std::array<std::uint8_t, 32>{n}); }

std::vector<SocketAddr> some_addrs() {
    // One private IPv4, one loopback IPv4 and one link-local IPv6 address, each with a nonzero
    // port, so the seed records carry both address families.
    return {SocketAddr::v4({10, 0, 0, 1}, 4433), SocketAddr::v4({127, 0, 0, 1}, 4433),
            SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4434)};
}

std::vector<fuzz::Bytes> seeds() {
    auto records = records_for(some_id(1), some_addrs());
    dns::Message browse;
    browse.questions.push_back(dns::Question{service_name(), 12, dns::CLASS_IN, true});
    browse.answers.push_back(records[0]);
    dns::Message legacy = query_for(some_id(2));
    legacy.id = 0x4242;
    std::vector<fuzz::Bytes> out;
    // Five messages, each written with and without name compression, give ten seeds.
    for (const auto& m : {response(records), response(records, 0), query_for(some_id(1)), browse, legacy}) {
        for (bool compress : {true, false}) {
            auto wire = dns::encode(m, compress);
            // Seeds are built from messages this program makes itself, so a failure to encode one
            // is a fault in the encoder, and the run stops at once.
            if (!wire) std::abort();
            out.push_back(std::move(*wire));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = dns::decode(ByteView(data, size));
    if (!m) {
        // A rejected packet must still carry a reason.
        if (m.error().message.empty()) std::abort();
        return 0;
    }
    for (bool compress : {true, false}) {
        auto wire = dns::encode(*m, compress);
        if (!wire) {
            // A decoded packet may have used name compression, and writing it out again can grow
            // it past the size limit, so Oversized is the only refusal allowed here.
            if (wire.error().kind != dns::DnsError::Kind::Oversized) std::abort();
            continue;
        }
        auto again = dns::decode(*wire);
        // The re-encoded bytes must decode to a message equal to the first decode, in both the
        // compressed and the uncompressed layout.
        if (!again || !(*again == *m)) std::abort();
    }
    const Arrival eth{3,
                      false,
                      {{10, 0, 0, 255}},
                      {{SocketAddr::v4({10, 0, 0, 7}, 0), SocketAddr::v4({255, 255, 255, 0}, 0)}}};
    const Arrival lo{1, true, {}, {{SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr::v4({255, 0, 0, 0}, 0)}}};
    for (const Arrival& where : {eth, lo}) {
        for (const auto& h : heard_addresses(*m, where)) {
            // Whatever the packet claims, each heard address must pass dialable for the arrival it
            // came in on and must have a nonzero port.
            if (!dialable(h.addr, where) || h.addr.port() == 0) std::abort();
        }
    }
    auto ours = records_for(some_id(1), some_addrs());
    // The reply holds indices into ours rather than records, so each answer and additional index
    // must fall inside ours.
    auto reply = reply_to(*m, ours);
    for (auto i : reply.answers) {
        if (i >= ours.size()) std::abort();
    }
    for (auto i : reply.additional) {
        if (i >= ours.size()) std::abort();
    }
    return 0;
}
