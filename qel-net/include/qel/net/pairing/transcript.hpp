// What the pairing key exchange is bound to: the SPAKE2 identity strings and the key-confirmation MAC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qel/crypto/crypto.hpp"
#include "qel/os/bytes.hpp"
#include "qel/proto/identity.hpp"

namespace qel::net::pairing {

using os::Bytes;
using os::ByteView;

// The ceremony both sides must agree on; a key agreed under one context never confirms under another.
struct PairingContext {
    std::string subnet;
    std::uint64_t epoch = 0;
    std::uint64_t step = 0;          // the joiner's time step
    proto::PublicKey initiator_key;  // the joiner
    proto::PublicKey responder_key;
};

enum class Role { Initiator, Responder };

// "initiator" or "responder" (both 9 bytes).
std::string_view role_label(Role role);

// The item's length as u32 big-endian (low 32 bits), then the item.
void append_lp(Bytes& buf, ByteView item);
void mac_append_lp(crypto::HmacSha256& mac, ByteView item);

// "qel-core/pairing/id/v1" || lp(role label) || lp(subnet) || lp(epoch) || lp(step)
//   || lp(initiator_key) || lp(responder_key): 135 + len(subnet) bytes.
Bytes spake_identity(const PairingContext& ctx, Role role);

// HMAC-SHA-256 under `key` over "qel-core/pairing/confirm/v1" || role label || lp(msg_a) || lp(msg_b)
//   || lp(subnet) || epoch || step || initiator_key || responder_key. `msg_a` is always the joiner's.
crypto::Digest32 confirm_mac(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a,
                             ByteView msg_b);

// Constant-time; a tag of any length but 32 is unequal.
bool verify_confirm(const PairingContext& ctx, ByteView key, Role role, ByteView msg_a, ByteView msg_b,
                    ByteView tag);

}  // namespace qel::net::pairing
