// A datagram from the relay server's address, and an address record from the DHT: reading either
// never crashes; what a STUN message's readers hand out lies inside it; ChannelData read back writes
// back to the same bytes less padding; and a record yields only public addresses and relay URLs, at
// most 16, which a record of them gives back in order as far as one DHT item holds them.
#include "discovery.hpp"
#include "stun.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::quic;
using namespace qel::quic::detail;

namespace {

const stun::Key& some_key() {
    static const stun::Key key = stun::long_term_key("user", "realm", "password");
    return key;
}

bool inside(ByteView part, ByteView whole) {
    return part.empty() ||
           (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::vector<fuzz::Bytes> seeds() {
    const SocketAddr relayed = SocketAddr::v4({203, 0, 113, 1}, 50000);
    const SocketAddr mapped = SocketAddr::v4({203, 0, 113, 101}, 4000);
    const SocketAddr peer6 = SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9);
    const stun::TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<fuzz::Bytes> out;
    out.push_back(stun::Builder(stun::method::ALLOCATE, stun::Class::Success, tid)
                      .add_xor_address(stun::attr::XOR_RELAYED_ADDRESS, relayed)
                      .add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, mapped)
                      .add_u32(stun::attr::LIFETIME, 600)
                      .add_integrity(some_key())
                      .finish(true));
    out.push_back(stun::Builder(stun::method::ALLOCATE, stun::Class::Error, tid)
                      .add_error_code(401, "Unauthorized")
                      .add_text(stun::attr::REALM, "realm")
                      .add_text(stun::attr::NONCE, "0123456789abcdef")
                      .finish(true));
    out.push_back(stun::Builder(stun::method::DATA, stun::Class::Indication, tid)
                      .add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer6)
                      .add(stun::attr::DATA, fuzz::text_bytes("a QUIC packet"))
                      .finish());
    out.push_back(stun::Builder(stun::method::CHANNEL_BIND, stun::Class::Request, tid)
                      .add_channel_number(stun::FIRST_CHANNEL)
                      .add_xor_address(stun::attr::XOR_PEER_ADDRESS, mapped)
                      .finish());
    out.push_back(stun::channel_data(stun::FIRST_CHANNEL + 1, fuzz::text_bytes("relayed data")));
    out.push_back(
        encode_record({RelayUrl{relay_url(SocketAddr::v4({203, 0, 113, 1}, 3478), relayed)}, mapped, peer6}));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    if (auto m = stun::Message::parse(in)) {
        if (m->attributes().size() > stun::MAX_ATTRIBUTES) std::abort();
        for (const auto& a : m->attributes()) {
            if (!inside(a.value, in)) std::abort();
        }
        for (auto type :
             {stun::attr::XOR_RELAYED_ADDRESS, stun::attr::XOR_MAPPED_ADDRESS, stun::attr::XOR_PEER_ADDRESS})
            (void)m->xor_address(type);
        (void)m->u32(stun::attr::LIFETIME);
        if (auto t = m->text(stun::attr::REALM); t && !inside(os::as_bytes(*t), in)) std::abort();
        if (auto e = m->error_code(); e && (e->code < 300 || e->code > 699)) std::abort();
        (void)m->unknown_required({stun::attr::LIFETIME});
        (void)m->check_integrity(some_key());
    }
    if (auto c = stun::parse_channel_data(in)) {
        if (c->channel < stun::FIRST_CHANNEL || c->channel > stun::LAST_CHANNEL || !inside(c->data, in))
            std::abort();
        // Unpadded as we write it: the datagram less at most its padding.
        const auto again = stun::channel_data(c->channel, c->data);
        if (again.size() > in.size() || in.size() - again.size() > 3 ||
            !std::equal(again.begin(), again.end(), in.begin()))
            std::abort();
    }
    const auto addrs = decode_record(in);
    if (addrs.size() > 16) std::abort();
    for (const auto& a : addrs) {
        const auto* ip = std::get_if<SocketAddr>(&a);
        const auto* url = std::get_if<RelayUrl>(&a);
        if (ip ? !is_public(*ip) : !(url && parse_relay_url(url->url))) std::abort();
    }
    // A record keeps to one DHT item: what does not fit is left out, the rest kept in order.
    std::size_t at = 0;
    for (const auto& a : decode_record(encode_record(addrs))) {
        while (at < addrs.size() && !(addrs[at] == a)) ++at;
        if (at++ == addrs.size()) std::abort();
    }
    return 0;
}
