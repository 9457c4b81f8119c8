#include "qel/net/pairing/transcript.hpp"

namespace qel::net::pairing {
namespace {

constexpr std::string_view ID_LABEL = "qel-core/pairing/id/v1";
constexpr std::string_view CONFIRM_LABEL = "qel-core/pairing/confirm/v1";

Bytes lp_prefix(ByteView item) {
    Bytes out;
    os::put_u32_be(out, static_cast<std::uint32_t>(item.size()));  // the low 32 bits
    return out;
}

Bytes u64_be(std::uint64_t v) {
    Bytes out;
    os::put_u64_be(out, v);
    return out;
}

}  // namespace

std::string_view role_label(Role role) { return role == Role::Initiator ? "initiator" : "responder"; }

void append_lp(Bytes& buf, ByteView item) {
    os::append(buf, lp_prefix(item));
    os::append(buf, item);
}

void mac_append_lp(crypto::HmacSha256& mac, ByteView item) {
    mac.update(lp_prefix(item));
    mac.update(item);
}

Bytes spake_identity(const PairingContext& ctx, Role role) {
    Bytes out;
    out.reserve(135 + ctx.subnet.size());
    os::append(out, os::as_bytes(ID_LABEL));
    append_lp(out, os::as_bytes(role_label(role)));
    append_lp(out, os::as_bytes(ctx.subnet));
    append_lp(out, u64_be(ctx.epoch));
    append_lp(out, u64_be(ctx.step));
    append_lp(out, ctx.initiator_key.to_bytes());
    append_lp(out, ctx.responder_key.to_bytes());
    return out;
}

crypto::Digest32 confirm_mac(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a,
                             ByteView msg_b) {
    crypto::HmacSha256 mac(key);
    mac.update(os::as_bytes(CONFIRM_LABEL));
    mac.update(os::as_bytes(role_label(role)));
    mac_append_lp(mac, msg_a);
    mac_append_lp(mac, msg_b);
    mac_append_lp(mac, os::as_bytes(ctx.subnet));
    mac.update(u64_be(ctx.epoch));
    mac.update(u64_be(ctx.step));
    mac.update(ctx.initiator_key.to_bytes());
    mac.update(ctx.responder_key.to_bytes());
    return mac.finish();
}

bool verify_confirm(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a, ByteView msg_b,
                    ByteView tag) {
    return crypto::constant_time_equal(confirm_mac(ctx, key, role, msg_a, msg_b), tag);
}

}  // namespace qel::net::pairing
