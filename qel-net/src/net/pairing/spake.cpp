/*
 * Runs both sides of a SPAKE2 exchange keyed by the pairing code, followed by key confirmation.
 * The initiator starts with msg_a, and the responder answers at once with msg_b and its tag. The
 * initiator then checks that tag and returns its own, which the responder checks last. Each state
 * keeps the context and both messages because the confirmation MACs cover them, and its finishing
 * method consumes the state.
 */
#include "qel/net/pairing/spake.hpp"

namespace qel::net::pairing {
namespace {

struct SpakeIdentities {
    Bytes a;
    Bytes b;
};

// Both sides build the same pair, initiator first, so the SPAKE2 identities match whichever side
// calls.
SpakeIdentities identities(const PairingContext& ctx) {
    return {spake_identity(ctx, Role::Initiator), spake_identity(ctx, Role::Responder)};
}

}  // namespace

std::string to_string(const SpakeError& e) {
    if (e.kind == SpakeError::Kind::Handshake) return "SPAKE2 handshake failed: " + e.detail;
    return "key confirmation failed \u2014 pairing aborted";
}

std::string debug_string(const SpakeError& e) {
    if (e.kind == SpakeError::Kind::Handshake) return "Handshake(\"" + e.detail + "\")";
    return "ConfirmFailed";
}

std::pair<InitiatorState, Bytes> start_initiator(PairingContext ctx, std::string_view code) {
    const SpakeIdentities ids = identities(ctx);
    auto [spake, msg_a] = crypto::Spake2::start_a(os::as_bytes(code), ids.a, ids.b);
    // One copy of msg_a stays in the state for the confirmation MACs; the other is returned to be
    // sent.
    Bytes sent = msg_a;
    return {InitiatorState(std::move(spake), std::move(ctx), std::move(msg_a)), std::move(sent)};
}

std::expected<InitiatorFinished, SpakeError> InitiatorState::finish(ByteView msg_b, ByteView tag_b) && {
    auto key = std::move(spake_).finish(msg_b);
    if (!key) return std::unexpected(SpakeError::handshake(crypto::to_string(key.error())));
    // The responder's tag is checked before the initiator's own tag is computed, so a failed check
    // leaves nothing to send but an error.
    if (!verify_confirm(ctx_, *key, Role::Responder, msg_a_, msg_b, tag_b)) {
        return std::unexpected(SpakeError::confirm_failed());
    }
    const crypto::Digest32 tag_a = confirm_mac(ctx_, *key, Role::Initiator, msg_a_, msg_b);
    return InitiatorFinished{ctx_.responder_key, std::move(*key), tag_a};
}

std::expected<ResponderReply, SpakeError> respond(PairingContext ctx, std::string_view code, ByteView msg_a) {
    const SpakeIdentities ids = identities(ctx);
    auto [spake, msg_b] = crypto::Spake2::start_b(os::as_bytes(code), ids.a, ids.b);
    auto key = std::move(spake).finish(msg_a);
    if (!key) return std::unexpected(SpakeError::handshake(crypto::to_string(key.error())));
    const crypto::Digest32 tag_b = confirm_mac(ctx, *key, Role::Responder, msg_a, msg_b);
    Bytes sent = msg_b;
    return ResponderReply{
        ResponderState(std::move(ctx), std::move(*key), Bytes(msg_a.begin(), msg_a.end()), std::move(msg_b)),
        std::move(sent), tag_b};
}

std::expected<ResponderVerified, SpakeError> ResponderState::verify(ByteView tag_a) && {
    if (!verify_confirm(ctx_, shared_key_, Role::Initiator, msg_a_, msg_b_, tag_a)) {
        return std::unexpected(SpakeError::confirm_failed());
    }
    return ResponderVerified{ctx_.initiator_key, std::move(shared_key_)};
}

}  // namespace qel::net::pairing
