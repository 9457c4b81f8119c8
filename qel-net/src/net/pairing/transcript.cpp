/*
 * Builds the byte strings both pairing sides must agree on: the SPAKE2 identity of each role, and
 * the HMAC-SHA256 confirmation tag over the exchanged messages and the pairing context.
 */
#include "qel/net/pairing/transcript.hpp"

namespace qel::net::pairing {
namespace {

constexpr std::string_view ID_LABEL = "qel-core/pairing/id/v1";
constexpr std::string_view CONFIRM_LABEL = "qel-core/pairing/confirm/v1";

}  // namespace

std::string_view role_label(Role role) { return role == Role::Initiator ? "initiator" : "responder"; }

void append_lp(Bytes& buf, ByteView item) { os::ByteWriter(buf).field(item); }

// Feeds a length prefix and then the item straight into the MAC, without building a buffer.
void mac_append_lp(crypto::HmacSha256& mac, ByteView item) {
    mac.update(os::length_prefix(item.size()));
    mac.update(item);
}

Bytes spake_identity(const PairingContext& ctx, Role role) {
    Bytes out;
    out.reserve(135 + ctx.subnet.size());
    os::ByteWriter(out)
        .raw(ID_LABEL)
        .field(role_label(role))
        .field(ctx.subnet)
        .field(os::be64(ctx.epoch))
        .field(os::be64(ctx.step))
        .field(ctx.initiator_key.to_bytes())
        .field(ctx.responder_key.to_bytes());
    return out;
}

crypto::Digest32 confirm_mac(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a,
                             ByteView msg_b) {
    // The role label keeps the initiator's and the responder's tags over one transcript distinct.
    // The messages and the subnet are length-prefixed, so bytes cannot shift from one field into
    // the next.
    crypto::HmacSha256 mac(key);
    mac.update(os::as_bytes(CONFIRM_LABEL));
    mac.update(os::as_bytes(role_label(role)));
    mac_append_lp(mac, msg_a);
    mac_append_lp(mac, msg_b);
    mac_append_lp(mac, os::as_bytes(ctx.subnet));
    mac.update(os::be64(ctx.epoch));
    mac.update(os::be64(ctx.step));
    mac.update(ctx.initiator_key.to_bytes());
    mac.update(ctx.responder_key.to_bytes());
    return mac.finish();
}

bool verify_confirm(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a, ByteView msg_b,
                    ByteView tag) {
    // The comparison runs in constant time, so timing does not reveal how much of a tag matched.
    return crypto::constant_time_equal(confirm_mac(ctx, key, role, msg_a, msg_b), tag);
}

}  // namespace qel::net::pairing
