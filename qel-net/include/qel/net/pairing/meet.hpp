// The meet-up ("qel-core/pair-meet/0"): a joiner that knows only a subnet's name finds a member through
// the meet endpoints of the neighbouring time steps, whose identities both derive (rendezvous.hpp).
//
// One connection carries one exchange on one bi-directional stream that the prober opens: the prober
// sends the byte 0x01 and finishes; the server replies with a u32 length and the compact JSON form of
// the address to pair with, and finishes; the prober closes the connection with code 0 and "met".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qel/net/byte_stream.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/quic/quic.hpp"
#include "qel/rt/rt.hpp"

namespace qel::net::pairing {

inline constexpr std::string_view MEET_ALPN = "qel-core/pair-meet/0";
// The protocol that the address from a meet-up reply is dialled with.
inline constexpr std::string_view PAIR_ALPN = "qel-core/pair/0";
inline constexpr std::uint64_t MEET_PROBE_TIMEOUT_SECS = 7;
inline constexpr std::chrono::seconds MEET_PROBE_TIMEOUT{MEET_PROBE_TIMEOUT_SECS};
// Largest probe a server reads and largest reply a prober accepts, in bytes.
inline constexpr std::size_t MAX_MEET_MSG = 4096;
inline constexpr std::uint8_t MEET_PROBE_BYTE = 0x01;
inline constexpr std::uint64_t MEET_CLOSE_CODE = 0;
inline constexpr std::string_view MEET_CLOSE_REASON = "met";

class MeetError {
  public:
    enum class Kind { Endpoint, Protocol };

    static MeetError endpoint(EndpointError e) { return {Kind::Endpoint, std::move(e), {}}; }
    static MeetError protocol(std::string text) { return {Kind::Protocol, {}, std::move(text)}; }

    Kind kind = Kind::Protocol;
    EndpointError endpoint_error;  // Endpoint
    std::string text;              // Protocol

    bool operator==(const MeetError&) const = default;

  private:
    MeetError(Kind k, EndpointError e, std::string t)
        : kind(k), endpoint_error(std::move(e)), text(std::move(t)) {}
};
// "rendezvous meet: {endpoint error}" or "rendezvous meet protocol error: {text}".
std::string to_string(const MeetError& e);

// The server side of one meet endpoint: bound with the identity of one (subnet, step) and MEET_ALPN
// alone. Dropping it releases the endpoint.
class MeetServer {
  public:
    // Binds on the runtime that runs the coroutine, as `bind_endpoint` does.
    static rt::Task<std::expected<MeetServer, EndpointError>> bind(std::string subnet, std::uint64_t step,
                                                                   RelayChoice relay, bool no_publish,
                                                                   BindMode bind_mode);

    const NetEndpoint& endpoint() const { return endpoint_; }

    // Answers one probe with `reply`. A prober gets at most `limit` to complete its exchange, and as long
    // again to close the connection after the reply, so that none can hold the server beyond that.
    rt::Task<std::expected<void, MeetError>> serve_one(PeerAddress reply,
                                                       rt::Duration limit = MEET_PROBE_TIMEOUT);

  private:
    explicit MeetServer(NetEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
    NetEndpoint endpoint_;
};

// Probes the meet endpoints of the window around `step` at once, each for at most `probe_limit`, and
// dials the address of the first reply with PAIR_ALPN; the other probes are aborted then. When every
// probe fails, the error of the one that finished last. Runs on a runtime worker.
rt::Task<std::expected<quic::Connection, MeetError>> meet_connect(
    NetEndpoint endpoint, std::string subnet, std::uint64_t step,
    rt::Duration probe_limit = MEET_PROBE_TIMEOUT);

// One probe of `target` (by its identifier alone, or its addresses): the address the server replied.
rt::Task<std::expected<PeerAddress, MeetError>> probe(NetEndpoint endpoint, PeerAddress target);

// A server's reply as the prober reads it: a u32 length of at most MAX_MEET_MSG ("meet reply too large:
// {}"), then the address's JSON text ("decode addr: {}"); "read len: {}" / "read addr: {}" when the
// stream fails first.
rt::Task<std::expected<PeerAddress, MeetError>> read_meet_reply(const ReadExact& read_exact);

}  // namespace qel::net::pairing
