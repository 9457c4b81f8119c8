/*
 * Runs the joiner's side of pairing on one bidirectional stream. It sends Hello with the subnet
 * and step and reads the responder's Announce with its epoch. Then come the SPAKE2 messages and
 * tags, followed by Done and a Seed frame. Only after all of these does it store the subnet seed
 * and merge the received roster, so any earlier failure returns without touching either store.
 */
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/wire.hpp"

namespace qel::net::pairing {
namespace {

// The next frame as a T. Until the key is confirmed an Abort is the responder's refusal and becomes its
// local error; after that (`refusal_allowed` false) it is as unexpected as any other message.
template <class T>
asio::awaitable<std::expected<T, WireError>> read_reply(quic::RecvStream& recv, std::string_view name,
                                                        std::string_view subnet, bool refusal_allowed) {
    auto msg = co_await read_frame(recv);
    // Read and decode errors pass through unchanged.
    if (!msg) co_return std::unexpected(msg.error());
    if (auto* reply = std::get_if<T>(&*msg)) co_return std::move(*reply);
    if (const auto* abort = std::get_if<Abort>(&*msg); abort && refusal_allowed) {
        co_return std::unexpected(abort_error(abort->reason, abort->value, subnet));
    }
    co_return std::unexpected(pairing::unexpected(name, std::move(*msg)));
}

}  // namespace

asio::awaitable<std::expected<void, WireError>> run_joiner_ceremony(
    quic::Connection& connection, proto::PublicKey own_key, std::string subnet, std::string code,
    store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t now, std::uint64_t step_back,
    std::optional<Intro> intro) {
    using Result = std::expected<void, WireError>;

    auto opened = co_await connection.open_bi();
    if (!opened) co_return std::unexpected(WireError::io("open_bi", std::move(opened.error())));
    auto& [send, recv] = *opened;
    // The responder's public key comes from the connection and is bound into the pairing context,
    // as is our own.
    auto responder_key = remote_identity(connection);
    if (!responder_key) co_return std::unexpected(responder_key.error());

    const std::uint64_t current = totp_step(now).first;
    // step_back picks an earlier step: with current 1000 and step_back 1, the Hello names 999. A
    // step_back at or above current clamps to 0.
    const std::uint64_t step = current > step_back ? current - step_back : 0;
    if (auto w = co_await write_frame(send, encode_hello(subnet, step, intro)); !w) co_return w;

    auto announce = co_await read_reply<Announce>(recv, "Announce", subnet, true);
    if (!announce) co_return std::unexpected(announce.error());

    // The context holds the subnet, the responder's epoch, the step sent in Hello and both keys,
    // the same values the responder builds from that Hello.
    auto [state, msg_a] =
        start_initiator(PairingContext{subnet, announce->epoch, step, own_key, *responder_key}, code);
    if (auto w = co_await write_frame(send, encode_spake1(msg_a)); !w) co_return w;

    auto spake2 = co_await read_reply<Spake2>(recv, "Spake2", subnet, true);
    if (!spake2) co_return std::unexpected(spake2.error());
    auto finished = std::move(state).finish(spake2->msg_b, spake2->tag_b);
    if (!finished) {
        // The handshake or the responder's tag failed. The responder is told with a ConfirmFailed
        // Abort, and a failure to send that Abort is returned instead.
        auto w = co_await send_abort(send, static_cast<std::uint8_t>(AbortReason::ConfirmFailed), 0);
        co_return std::unexpected(w ? WireError::spake(finished.error()) : w.error());
    }
    // After tag_a nothing more is sent, so the send side is finished.
    if (auto w = co_await write_frame(send, encode_confirm(finished->tag_a)); !w) co_return w;
    (void)co_await send.finish();

    auto done = co_await read_reply<Done>(recv, "Done", subnet, true);
    if (!done) co_return std::unexpected(done.error());
    // The responder refused our tag; nothing follows.
    if (!done->accepted) co_return std::unexpected(WireError::spake(SpakeError::confirm_failed()));

    auto seed = co_await read_reply<Seed>(recv, "Seed", subnet, false);
    if (!seed) co_return std::unexpected(seed.error());

    // No suspension point from here on, so an abandoned ceremony leaves both stores as they were.
    if (auto added = subnets.add(subnet, seed->seed, seed->epoch);
        !added && added.error().kind != store::SubnetStoreError::Kind::Exists) {
        // Reached only for store errors other than Exists. A seed already stored for the subnet is
        // kept, and the ceremony goes on to merge the roster.
        co_return std::unexpected(WireError::protocol("seed store: " + store::to_string(added.error())));
    }
    merge_roster(roster, subnet, std::move(seed->members), std::move(seed->tombstones));
    co_return Result{};
}

}  // namespace qel::net::pairing
