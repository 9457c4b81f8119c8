/*
 * Runs a short rendezvous in which a prober learns a peer's address before pairing. The server
 * binds an endpoint whose identity comes from a topic built from subnet and step. Each serve_one
 * answers one probe with a length-prefixed address text, then waits for the prober to hang up.
 * probe dials that identity, sends one byte, reads the reply through read_meet_reply and closes
 * with the code the server treats as a receipt. meet_connect races probes against every topic in
 * the rendezvous window and opens the pairing connection to the first address returned.
 */
#include "qel/net/pairing/meet.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "qel/net/pairing/rendezvous.hpp"
#include "qel/os/bytes.hpp"

namespace qel::net::pairing {

namespace {

constexpr std::string_view PROBE_TIMED_OUT = "meet probe timed out";

MeetError protocol_error(std::string_view what, const quic::Error& e) {
    // Prefixes the failing step's name to the QUIC error text, for example "accept_bi: ...".
    return MeetError::protocol(std::string(what) + ": " + quic::to_string(e));
}

// The prober reads the reply's length and bytes, not the stream's end, and hangs up at once: its
// close can overtake our FIN. That close is its receipt, not a failure.
bool prober_has_reply(const quic::Error& e) {
    // All four conditions must hold; any other lost connection, or a close with another code or
    // reason, stays a failure.
    return e.kind == quic::Error::Kind::ConnectionLost && e.close &&
           e.close->kind == quic::CloseReason::Kind::PeerApplication && e.close->code == MEET_CLOSE_CODE &&
           e.close->reason == MEET_CLOSE_REASON;
}

// Steps two to six of one exchange; `connection` keeps the connection for the wait that follows.
rt::Task<std::expected<void, MeetError>> answer_probe(quic::Incoming incoming, PeerAddress reply,
                                                      std::optional<quic::Connection>& connection) {
    auto connecting = co_await incoming.accept();
    if (!connecting) co_return std::unexpected(protocol_error("accept", connecting.error()));
    auto handshaken = co_await connecting->handshake();
    if (!handshaken) co_return std::unexpected(protocol_error("connecting", handshaken.error()));
    // The connection is stored only after the handshake succeeds, so on an earlier failure the
    // caller's optional stays empty; serve_one dereferences it only after this task succeeds.
    connection.emplace(std::move(*handshaken));

    auto stream = co_await connection->accept_bi();
    if (!stream) co_return std::unexpected(protocol_error("accept_bi", stream.error()));
    auto& [send, recv] = *stream;
    // What the probe says does not matter; only its size is bounded.
    auto probe_bytes = co_await recv.read_to_end(MAX_MEET_MSG);
    if (!probe_bytes) co_return std::unexpected(protocol_error("read probe", probe_bytes.error()));

    auto text = peer_address_to_text(reply);
    if (!text) co_return std::unexpected(MeetError::protocol("encode addr: " + to_string(text.error())));
    os::Bytes message;
    message.reserve(4 + text->size());
    // The reply is a 4-byte big-endian length and then the text, the layout read_meet_reply
    // expects; a 20-byte text goes out as 00 00 00 14 followed by those 20 bytes.
    os::put_u32_be(message, static_cast<std::uint32_t>(text->size()));
    os::append(message, os::as_bytes(*text));
    if (auto written = co_await send.write_all(message); !written) {
        co_return std::unexpected(protocol_error("write addr", written.error()));
    }
    // A failed finish is tolerated only when the error is the prober's receipt close.
    if (auto finished = co_await send.finish(); !finished && !prober_has_reply(finished.error())) {
        co_return std::unexpected(protocol_error("finish", finished.error()));
    }
    co_return std::expected<void, MeetError>{};
}

rt::Task<void> wait_closed(quic::Connection connection) { (void)co_await connection.closed(); }

rt::Task<std::expected<PeerAddress, MeetError>> bounded_probe(NetEndpoint endpoint, PeerAddress target,
                                                              rt::Duration limit) {
    auto answered = co_await rt::timeout(limit, probe(std::move(endpoint), std::move(target)));
    // The outer result is empty only on timeout; a probe that finished in time passes its own
    // result, success or error, through unchanged.
    if (!answered) co_return std::unexpected(MeetError::protocol(std::string(PROBE_TIMED_OUT)));
    co_return std::move(*answered);
}

}  // namespace

std::string to_string(const MeetError& e) {
    switch (e.kind) {
        case MeetError::Kind::Endpoint:
            return "rendezvous meet: " + net::to_string(e.endpoint_error);
        case MeetError::Kind::Protocol:
            return "rendezvous meet protocol error: " + e.text;
    }
    // Reached only for a kind outside the two handled above.
    return e.text;
}

rt::Task<std::expected<MeetServer, EndpointError>> MeetServer::bind(std::string subnet, std::uint64_t step,
                                                                    RelayChoice relay, bool no_publish,
                                                                    BindMode bind_mode) {
    std::vector<std::string> alpns{std::string(MEET_ALPN)};
    // The endpoint's secret key is derived from the topic, so a prober that computes the same
    // topic can dial its public key without knowing any address.
    auto bound = co_await bind_endpoint(meet_secret_key(rendezvous_topic(subnet, step)), std::move(relay),
                                        no_publish, std::move(alpns), bind_mode);
    if (!bound) co_return std::unexpected(std::move(bound.error()));
    co_return MeetServer(std::move(*bound));
}

// Handles one probe. The limit is applied separately to answering and to waiting for the close, so
// one call may take up to twice the limit.
rt::Task<std::expected<void, MeetError>> MeetServer::serve_one(PeerAddress reply, rt::Duration limit) {
    auto incoming = co_await accept(endpoint_);
    if (!incoming)
        co_return std::unexpected(MeetError::endpoint(EndpointError::bind("meet endpoint closed")));

    std::optional<quic::Connection> connection;
    auto answered =
        co_await rt::timeout(limit, answer_probe(std::move(*incoming), std::move(reply), connection));
    if (!answered) co_return std::unexpected(MeetError::protocol(std::string(PROBE_TIMED_OUT)));
    // answered is the timeout's result; the inner expected carries any failure from answer_probe
    // itself.
    if (!*answered) co_return std::unexpected(std::move(answered->error()));
    // The prober hangs up once it has the reply; how the connection ends does not matter.
    (void)co_await rt::timeout(limit, wait_closed(std::move(*connection)));
    co_return std::expected<void, MeetError>{};
}

rt::Task<std::expected<PeerAddress, MeetError>> probe(NetEndpoint endpoint, PeerAddress target) {
    auto connection = co_await connect(std::move(endpoint), std::move(target), std::string(MEET_ALPN));
    if (!connection) co_return std::unexpected(MeetError::endpoint(std::move(connection.error())));

    auto stream = co_await connection->open_bi();
    if (!stream) co_return std::unexpected(protocol_error("open_bi", stream.error()));
    auto& [send, recv] = *stream;
    const std::uint8_t probe_byte = MEET_PROBE_BYTE;
    // The probe is a single byte; the server reads it but ignores its content.
    if (auto written = co_await send.write_all(os::ByteView(&probe_byte, 1)); !written) {
        co_return std::unexpected(protocol_error("write probe", written.error()));
    }
    if (auto finished = co_await send.finish(); !finished) {
        co_return std::unexpected(protocol_error("finish probe", finished.error()));
    }

    const ReadExact read_exact = read_exact_from(recv);
    auto address = co_await read_meet_reply(read_exact);
    // A failed read returns without the explicit close below, so the server sees no receipt code
    // on that path.
    if (!address) co_return address;

    connection->close(MEET_CLOSE_CODE, MEET_CLOSE_REASON);
    co_return std::move(*address);
}

rt::Task<std::expected<PeerAddress, MeetError>> read_meet_reply(const ReadExact& read_exact) {
    auto length = co_await read_exact(4);
    if (!length) co_return std::unexpected(protocol_error("read len", length.error()));
    const std::uint32_t n = os::get_u32_be(*length);
    // The length is checked before the body is read, so a peer cannot make this read an
    // arbitrarily large message.
    if (n > MAX_MEET_MSG)
        co_return std::unexpected(MeetError::protocol("meet reply too large: " + std::to_string(n)));
    auto body = co_await read_exact(n);
    if (!body) co_return std::unexpected(protocol_error("read addr", body.error()));
    auto address = peer_address_from_text(os::as_text(*body));
    if (!address)
        co_return std::unexpected(MeetError::protocol("decode addr: " + to_string(address.error())));
    co_return std::move(*address);
}

rt::Task<std::expected<quic::Connection, MeetError>> meet_connect(NetEndpoint endpoint, std::string subnet,
                                                                  std::uint64_t step,
                                                                  rt::Duration probe_limit) {
    rt::TaskSet<std::expected<PeerAddress, MeetError>> probes;
    // One probe per topic in the window runs concurrently, each on its own clone of the endpoint
    // and each bounded by probe_limit.
    for (const Topic& topic : rendezvous_window(subnet, step)) {
        // An identity's public key is always a valid identifier; the probe dials it by that alone.
        PeerAddress target{quic::EndpointId{meet_secret_key(topic).public_key().to_bytes()}, {}};
        probes.spawn(bounded_probe(clone_endpoint(endpoint), std::move(target), probe_limit));
    }

    // This initial error survives only if the window yields no topics and therefore no tasks.
    MeetError last = MeetError::protocol("rendezvous window empty");
    while (auto finished = co_await probes.join_next()) {
        // The outer expected fails when the task itself did not complete; the inner one holds the
        // probe's own error.
        if (!*finished) {
            last = MeetError::protocol("probe task: " + rt::to_string(finished->error()));
            continue;
        }
        auto& outcome = **finished;
        if (!outcome) {
            last = std::move(outcome.error());
            continue;
        }
        // The remaining probes are aborted once one address arrives; the pairing connection then
        // uses the original endpoint and PAIR_ALPN instead of the meet protocol.
        probes.abort_all();
        auto connection = co_await connect(endpoint, std::move(*outcome), std::string(PAIR_ALPN));
        if (!connection) co_return std::unexpected(MeetError::endpoint(std::move(connection.error())));
        co_return std::move(*connection);
    }
    // The error returned comes from whichever probe failed last in completion order, not window
    // order.
    co_return std::unexpected(std::move(last));
}

}  // namespace qel::net::pairing
