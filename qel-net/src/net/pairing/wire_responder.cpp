#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/wire.hpp"

namespace qel::net::pairing {
namespace {

using Exchanged = std::expected<void, WireError>;

// Sends the Abort and fails with `error`, or with the Abort's own write failure.
asio::awaitable<std::unexpected<WireError>> refuse(quic::SendStream& send, AbortReason reason,
                                                   std::uint64_t value, WireError error) {
    auto w = co_await send_abort(send, static_cast<std::uint8_t>(reason), value);
    co_return std::unexpected(w ? std::move(error) : std::move(w.error()));
}

// The joiner's next frame as a T. An Abort in its place means the joiner gave up on the key exchange.
template <class T>
asio::awaitable<std::expected<T, WireError>> read_step(quic::RecvStream& recv, std::string_view name) {
    auto msg = co_await read_frame(recv);
    if (!msg) co_return std::unexpected(msg.error());
    if (auto* m = std::get_if<T>(&*msg)) co_return std::move(*m);
    if (std::holds_alternative<Abort>(*msg))
        co_return std::unexpected(WireError::spake(SpakeError::confirm_failed()));
    co_return std::unexpected(pairing::unexpected(name, std::move(*msg)));
}

// The record's seed when its text decodes; the plain copy that decoding made is wiped.
std::optional<SubnetSeed> stored_seed(const store::SubnetRecord& record) {
    auto plain = record.seed();
    if (!plain) return std::nullopt;
    SubnetSeed seed(*plain);
    crypto::wipe(*plain);
    return seed;
}

}  // namespace

asio::awaitable<std::expected<void, WireError>> run_responder_exchange(quic::Connection& connection,
                                                                       quic::SendStream& send,
                                                                       quic::RecvStream& recv,
                                                                       const ResponderSession& session) {
    if (!within_step_window(totp_step(session.now).first, session.step)) {
        co_return co_await refuse(send, AbortReason::TotpWindow, 0, WireError::totp_window());
    }
    if (!session.seed) {
        // Every Abort reason would tell the joiner something false (reason 5 reads as a wrong code), so the
        // connection is closed with a reason that names the fault.
        static constexpr std::string_view DAMAGED = "stored seed is malformed";
        connection.close(RESPONDER_FAULT_CODE, DAMAGED);
        co_return std::unexpected(WireError::protocol(std::string(DAMAGED)));
    }
    // The code of the joiner's step, which may be a neighbour of ours.
    const std::string code = code_for_step(*session.seed, session.step);
    if (auto w = co_await write_frame(send, encode_announce(session.epoch)); !w) co_return w;

    auto spake1 = co_await read_step<Spake1>(recv, "Spake1");
    if (!spake1) co_return std::unexpected(spake1.error());
    auto reply = respond(PairingContext{session.subnet, session.epoch, session.step, session.joiner_key,
                                        session.responder_key},
                         code, spake1->msg_a);
    if (!reply) {
        co_return co_await refuse(send, AbortReason::HandshakeFailed, 0, WireError::spake(reply.error()));
    }
    if (auto w = co_await write_frame(send, encode_spake2(reply->msg_b, reply->tag_b)); !w) co_return w;

    auto confirm = co_await read_step<Confirm>(recv, "Confirm");
    if (!confirm) co_return std::unexpected(confirm.error());
    auto verified = std::move(reply->state).verify(confirm->tag_a);
    if (!verified) {
        if (auto w = co_await write_frame(send, encode_done(false)); !w) co_return w;
        (void)co_await send.finish();
        co_return std::unexpected(WireError::spake(verified.error()));
    }

    // A Seed the joiner's reader must refuse is not sent: that would be reported here as a pairing the
    // joiner never completed. Done true still goes first, so the joiner does not take it for a wrong code.
    const crypto::SecretBuffer seed(
        encode_seed(*session.seed, session.epoch, session.members, session.tombstones));
    if (auto w = co_await write_frame(send, encode_done(true)); !w) co_return w;
    if (seed.size() > MAX_FRAME_LEN) {
        co_return co_await refuse(send, AbortReason::HandshakeFailed, 0,
                                  WireError::protocol("seed frame of " + std::to_string(seed.size()) +
                                                      " bytes exceeds " + std::to_string(MAX_FRAME_LEN)));
    }
    if (auto w = co_await write_frame(send, seed); !w) co_return w;
    (void)co_await send.finish();
    co_return Exchanged{};
}

asio::awaitable<std::expected<PairedJoiner, WireError>> run_responder_ceremony(
    quic::Connection& connection, proto::PublicKey own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) co_return std::unexpected(WireError::io("accept_bi", std::move(accepted.error())));
    auto& [send, recv] = *accepted;
    auto joiner_key = remote_identity(connection);
    if (!joiner_key) co_return std::unexpected(joiner_key.error());

    auto first = co_await read_frame(recv);
    if (!first) co_return std::unexpected(first.error());
    auto* hello = std::get_if<Hello>(&*first);
    if (!hello) co_return std::unexpected(pairing::unexpected("Hello", std::move(*first)));

    const store::SubnetRecord* record = subnets.find(hello->subnet);
    if (!record) {
        co_return co_await refuse(send, AbortReason::UnknownSubnet, 0,
                                  WireError::unknown_subnet(hello->subnet));
    }
    if (auto begun = limiter.try_begin(hello->subnet, now); !begun) {
        const RateLimitError refusal = begun.error();
        const bool busy = refusal.kind == RateLimitError::Kind::Busy;
        const AbortReason reason = busy ? AbortReason::Busy : AbortReason::RateLimited;
        co_return co_await refuse(send, reason, busy ? 0 : refusal.secs, WireError::refused(refusal));
    }

    auto [members, tombstones] = roster.snapshot(hello->subnet);
    const ResponderSession session{hello->subnet,
                                   std::move(members),
                                   std::move(tombstones),
                                   hello->step,
                                   record->epoch,
                                   *joiner_key,
                                   own_key,
                                   now,
                                   stored_seed(*record)};
    auto exchanged = co_await run_responder_exchange(connection, send, recv, session);
    // Reported with the ceremony's own `now`; an abandoned exchange never gets here and stays active.
    if (exchanged) {
        limiter.on_success(session.subnet);
    } else {
        limiter.on_failure(session.subnet, now);
    }
    if (!exchanged) co_return std::unexpected(exchanged.error());
    co_return PairedJoiner{joiner_key->to_hex(), session.subnet, std::move(hello->intro)};
}

}  // namespace qel::net::pairing
