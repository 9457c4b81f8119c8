// The pairing key exchange: SPAKE2 on the six-digit code (the joiner is side A, the responder side B)
// followed by key confirmation in both directions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/transcript.hpp"
#include "qel/proto/identity.hpp"

namespace qel::net::pairing {

class SpakeError {
  public:
    enum class Kind { Handshake, ConfirmFailed };

    static SpakeError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
    static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }

    Kind kind = Kind::ConfirmFailed;
    std::string
        detail;  // Handshake: the exchange's own text ("invalid length", "bad side", "corrupt message")

    bool operator==(const SpakeError&) const = default;
};

// "SPAKE2 handshake failed: {}" / "key confirmation failed — pairing aborted"
std::string to_string(const SpakeError& e);
// "Handshake(\"bad side\")" / "ConfirmFailed"
std::string debug_string(const SpakeError& e);

struct InitiatorFinished {
    proto::PublicKey responder_key;
    crypto::SharedKey shared_key;
    crypto::Digest32 tag_a;
};

// The joiner between sending its SPAKE2 message and receiving the responder's. Used once.
class InitiatorState {
  public:
    // Completes the exchange with the responder's message and checks its confirmation tag.
    std::expected<InitiatorFinished, SpakeError> finish(ByteView msg_b, ByteView tag_b) &&;

  private:
    friend std::pair<InitiatorState, Bytes> start_initiator(PairingContext ctx, std::string_view code);
    InitiatorState(crypto::Spake2 spake, PairingContext ctx, Bytes msg_a)
        : spake_(std::move(spake)), ctx_(std::move(ctx)), msg_a_(std::move(msg_a)) {}
    crypto::Spake2 spake_;
    PairingContext ctx_;
    Bytes msg_a_;
};

// The joiner's first step: its state and `msg_a`. Never fails.
std::pair<InitiatorState, Bytes> start_initiator(PairingContext ctx, std::string_view code);

struct ResponderVerified {
    proto::PublicKey initiator_key;
    crypto::SharedKey shared_key;
};

struct ResponderReply;

// The responder's step: answers the joiner's message with its own and its confirmation tag.
std::expected<ResponderReply, SpakeError> respond(PairingContext ctx, std::string_view code, ByteView msg_a);

// The responder between sending its message and tag and receiving the joiner's tag. Used once.
class ResponderState {
  public:
    std::expected<ResponderVerified, SpakeError> verify(ByteView tag_a) &&;

  private:
    friend std::expected<ResponderReply, SpakeError> respond(PairingContext ctx, std::string_view code,
                                                             ByteView msg_a);
    ResponderState(PairingContext ctx, crypto::SharedKey shared_key, Bytes msg_a, Bytes msg_b)
        : ctx_(std::move(ctx)),
          shared_key_(std::move(shared_key)),
          msg_a_(std::move(msg_a)),
          msg_b_(std::move(msg_b)) {}
    PairingContext ctx_;
    crypto::SharedKey shared_key_;
    Bytes msg_a_;
    Bytes msg_b_;
};

struct ResponderReply {
    ResponderState state;
    Bytes msg_b;
    crypto::Digest32 tag_b;
};

}  // namespace qel::net::pairing
