// The pairing host: the responder service that runs one pairing ceremony at a time for the net host, the
// joiner driver that pairs this machine into a subnet, the meet-up scheduler and servers through which a
// joiner without an address finds the host, and the helpers they share (the module clock, the local
// node's own roster entries and the peer-address bookkeeping).
//
// Both sides bound their ceremony in time, print the status lines and save the stores; the ceremonies
// themselves (qel/net/pairing/wire.hpp) do none of that.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qel/json/json.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/meet.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/proto/identity.hpp"
#include "qel/quic/quic.hpp"
#include "qel/rt/rt.hpp"
#include "qel/store/commit.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"

namespace qel::daemon {

// The protocol identifier of the pairing ceremony.
inline constexpr std::string_view PAIR_ALPN = net::pairing::PAIR_ALPN;

// ---- shared helpers (pairhost_common.cpp) -------------------------------------------------------

// Unix seconds of the ceremony clock (`net::pairing::ceremony_now`): every last_seen, time step and
// ceremony time of the pairing host.
std::uint64_t ceremony_clock();

// A source of ceremony-clock seconds; tests put a fixed or stepping clock in place of `ceremony_clock`.
using CeremonyClock = std::function<std::uint64_t()>;

// Upserts the local node's entry (host label, machine identifier, lease epoch, no address) into every
// subnet of `subnets`, in order, all with one `last_seen` read from `clock`.
void refresh_own_roster_entries(store::RosterStore& roster, std::span<const store::SubnetRecord> subnets,
                                std::string_view own_key_hex, const CeremonyClock& clock = ceremony_clock);

// The JSON form of `address`; none when it holds no transport address or cannot be written.
std::optional<json::Value> peer_addr_json(const net::PeerAddress& address);
// The JSON form of the peer's current address (`net::remote_endpoint_addr`), as `peer_addr_json`.
std::optional<json::Value> remote_addr_json(const quic::Connection& connection);

// "ceremony exceeded {}s" with the limit in whole seconds.
std::string ceremony_limit_text(rt::Duration limit);

// Adds to `commit` the recording of the peer's current address under `key_hex` in the peer-address book;
// nothing when the connection reports none.
void record_peer_addr_in(store::StoreCommit& commit, const quic::Connection& connection,
                         std::string_view key_hex);
// Prints "PEER_ADDR_SEED_FAIL:{key}: {error}": a failed peer-address save is otherwise ignored.
void print_peer_addr_fail(std::string_view key_hex, const os::IoError& e);

// ---- responder service (pairhost_responder.cpp) -------------------------------------------------

inline constexpr std::chrono::seconds RESPONDER_CEREMONY_LIMIT{60};
inline constexpr std::chrono::seconds CLOSE_WAIT_LIMIT{10};
inline constexpr std::uint64_t PAIRING_BUSY_CODE = 1;
inline constexpr std::string_view PAIRING_BUSY_REASON = "pairing busy";

// The right to run the one pairing ceremony a host allows at a time, around the host's rate limiter,
// which keeps its per-subnet counts across ceremonies. Only ever tried, never waited for.
using PairingSlot = rt::AsyncMutex<net::pairing::RateLimiter>;
// A new slot around an empty limiter; the net host makes one at start and hands it to every pairing
// connection.
std::shared_ptr<PairingSlot> make_pairing_slot();

struct ResponderOptions {
    rt::Duration ceremony_limit = RESPONDER_CEREMONY_LIMIT;
    rt::Duration close_wait = CLOSE_WAIT_LIMIT;
    // The ceremony's "now" (step window and limiter) and the last_seen of the entries written.
    CeremonyClock clock = ceremony_clock;
    // What a test does inside the one commit of the roster and the peer address.
    store::CommitHooks commit_hooks{};
};

// The status lines of the responder, without their line feed.
std::string paired_line(std::string_view joiner_key_hex, std::string_view subnet);
std::string roster_save_fail_line(const store::RosterStoreError& e);
std::string attempt_fail_line(const net::pairing::WireError& e);
// "PAIRING_TIMEOUT: ceremony exceeded {}s" with the limit in whole seconds.
std::string timeout_line(rt::Duration limit);

// Serves one connection accepted with "qel-core/pair/0": takes the slot or closes the connection with
// PAIRING_BUSY_CODE and PAIRING_BUSY_REASON; else loads the stores, runs the responder ceremony under
// the time limit, records the joiner, prints one status line, releases the slot and waits for the
// joiner to close the connection. Owns the connection; never fails.
rt::Task<void> serve_pairing_connection(quic::Connection connection, proto::PublicKey own_key,
                                        std::shared_ptr<PairingSlot> slot);
// The same with other limits or clock. Pass a named value: g++ 12 may destroy a braced temporary
// argument twice inside a co_await expression.
rt::Task<void> serve_pairing_connection(quic::Connection connection, proto::PublicKey own_key,
                                        std::shared_ptr<PairingSlot> slot, ResponderOptions options);

// Merges the joiner's entry (label and machine identifier from `intro`, else empty; the connection's
// address; lease epoch 0): a member already present keeps its stored entry.
void record_joiner_in_roster(store::RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                             const std::optional<net::pairing::Intro>& intro,
                             const quic::Connection& connection, const CeremonyClock& clock = ceremony_clock);

// ---- joiner driver (pairhost_joiner.cpp) --------------------------------------------------------

inline constexpr std::chrono::seconds JOINER_CEREMONY_LIMIT{60};
inline constexpr std::chrono::milliseconds ROTATION_RETRY_PAUSE{1200};
inline constexpr std::uint64_t ROTATION_STEP_BACK = 1;
inline constexpr std::chrono::milliseconds MEET_RETRY_PAUSE{500};
inline constexpr std::chrono::seconds MEET_GIVE_UP{75};
// Printed after a retry on the previous step succeeded; 63 bytes.
inline constexpr std::string_view ROTATION_NOTE =
    "(code had just rotated \u2014 accepted against the previous step)\n";

// The pairing host's error, as the joiner driver reports it.
class PairError {
  public:
    enum class Kind { NoSeedHolder, WrongCode, RateLimited, UnknownSubnet, ClockSkew, Other };

    static PairError no_seed_holder(std::string text) { return {Kind::NoSeedHolder, std::move(text), {}}; }
    static PairError wrong_code() { return {Kind::WrongCode, {}, {}}; }
    // No seconds when the responder was busy; the seconds to wait when the subnet is in back-off.
    static PairError rate_limited(std::optional<std::uint64_t> secs) { return {Kind::RateLimited, {}, secs}; }
    static PairError unknown_subnet(std::string subnet) {
        return {Kind::UnknownSubnet, std::move(subnet), {}};
    }
    static PairError clock_skew() { return {Kind::ClockSkew, {}, {}}; }
    static PairError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    Kind kind = Kind::Other;
    std::string text;                        // NoSeedHolder, Other: the cause; UnknownSubnet: the name
    std::optional<std::uint64_t> wait_secs;  // RateLimited

    bool operator==(const PairError&) const = default;

  private:
    PairError(Kind k, std::string t, std::optional<std::uint64_t> w)
        : kind(k), text(std::move(t)), wait_secs(w) {}
};
// A readable sentence per case.
std::string to_string(const PairError& e);
// WrongCode, ClockSkew, RateLimited(None), RateLimited(Some(8)), Other("..."), NoSeedHolder("..."),
// UnknownSubnet("...") with quotes, backslashes and control characters escaped.
std::string debug_string(const PairError& e);

// Io and Protocol become Other with their inner text, Refused becomes RateLimited, TotpWindow ClockSkew,
// UnknownSubnet keeps its name, and Spake (whatever its cause) becomes WrongCode. The responder's own
// close of the connection is told by the transport's close reason, not by the text: PAIRING_BUSY_CODE
// is RateLimited without seconds (the responder is busy with another ceremony), RESPONDER_FAULT_CODE is
// Other "the responder cannot pair: {reason}".
PairError pair_error_from(const net::pairing::WireError& e);

// The success text "joined subnet '{}'" or the error.
using JoinResult = std::expected<std::string, PairError>;
// Ok("joined subnet 'x'") or Err(WrongCode).
std::string debug_string(const JoinResult& result);

struct JoinOptions {
    rt::Duration ceremony_limit = JOINER_CEREMONY_LIMIT;
    rt::Duration rotation_pause = ROTATION_RETRY_PAUSE;
    // How the pauses are waited: before the retry, and between meet-up attempts.
    std::function<rt::Task<void>(rt::Duration)> sleep = rt::sleep;
    // Each attempt's "now" (also each meet-up attempt's step) and the last_seen of the entries written.
    CeremonyClock clock = ceremony_clock;
    // Without a hint: no further meet-up attempt once this much has passed on `monotonic` since the first.
    rt::Duration meet_give_up = MEET_GIVE_UP;
    std::function<std::chrono::steady_clock::time_point()> monotonic = std::chrono::steady_clock::now;
    // What a test does inside the one commit of the subnet, the roster and the peer address.
    store::CommitHooks commit_hooks{};
};

// Pairs this machine into `subnet` with `code`: connects to the responder at `hint` (without one, to the
// responder the meet-up finds), runs the joiner ceremony under the time limit (once more against the
// previous step after a failed key exchange; the retry's own outcome is returned, WrongCode only when its
// key exchange fails too), records the responder and saves the received subnet and roster. `endpoint` is
// bound with "qel-core/pair/0" and is not closed here.
rt::Task<JoinResult> join_subnet(net::NetEndpoint endpoint, std::string subnet, std::string code,
                                 std::optional<net::PeerAddress> hint);
// The same with other limits, clock or pause (a named value, as for `serve_pairing_connection`).
rt::Task<JoinResult> join_subnet(net::NetEndpoint endpoint, std::string subnet, std::string code,
                                 std::optional<net::PeerAddress> hint, JoinOptions options);

// A connection to a responder with "qel-core/pair/0" (at the hint, or through the meet-up), or
// NoSeedHolder.
rt::Task<std::expected<quic::Connection, PairError>> connect_to_responder(
    net::NetEndpoint endpoint, std::string subnet, std::optional<net::PeerAddress> hint);
rt::Task<std::expected<quic::Connection, PairError>> connect_to_responder(
    net::NetEndpoint endpoint, std::string subnet, std::optional<net::PeerAddress> hint, JoinOptions options);

// The peer's authenticated key as 64 lowercase hex digits.
std::string remote_public_key_hex(const quic::Connection& connection);

// Sets the responder's address on its entry in `subnet`, or merges a new entry for it (empty label and
// machine identifier, lease epoch 0); does nothing when the connection reports no address.
void record_responder_in_roster(store::RosterStore& roster, std::string_view subnet,
                                const quic::Connection& connection,
                                const CeremonyClock& clock = ceremony_clock);

// ---- meet-up (pairhost_meet.cpp) ----------------------------------------------------------------

inline constexpr std::chrono::milliseconds MEET_SERVE_ERROR_PAUSE{200};
inline constexpr std::uint64_t MEET_MIN_SLEEP_SECS = 1;

// The joiner's path without a hint: a meet-up attempt for the step of each attempt's moment, then a
// pause of MEET_RETRY_PAUSE after each failure, until a failure comes `meet_give_up` after the first
// attempt began; that failure's text is the NoSeedHolder text.
rt::Task<std::expected<quic::Connection, PairError>> connect_through_meet(net::NetEndpoint endpoint,
                                                                          std::string subnet,
                                                                          JoinOptions options);

// The status lines of the meet-up servers, without their line feed. `addr` is the meet endpoint's
// address in the facility's diagnostic form.
std::string meet_up_line(std::string_view subnet, std::uint64_t step, std::string_view id_hex,
                         std::string_view addr);
std::string meet_bind_fail_line(std::string_view subnet, const net::EndpointError& e);
std::string meet_answered_line(std::string_view subnet, std::uint64_t step);
std::string meet_serve_err_line(std::string_view subnet, const net::pairing::MeetError& e);

// Whole seconds from `now` to the next step boundary after it, at least MEET_MIN_SLEEP_SECS: 30 on a
// boundary, 1 a second before one.
std::uint64_t meet_sleep_secs(std::uint64_t now);
// The bind mode of the meet endpoints: a fixed port stays the host's, so Port becomes Default.
net::BindMode meet_bind_mode(net::BindMode host_bind);

// Binds the meet endpoint of (subnet, step), prints PAIR_MEET_UP and answers probes with `reply` until
// its task is aborted; a failed answer prints PAIR_MEET_SERVE_ERR and pauses MEET_SERVE_ERROR_PAUSE. A
// failed bind prints PAIR_MEET_BIND_FAIL and ends the task.
rt::Task<void> serve_meet_subnet(net::RelayChoice relay, std::string subnet, std::uint64_t step,
                                 net::PeerAddress reply, bool no_publish, net::BindMode bind);

using MeetServe = std::function<rt::Task<void>(net::RelayChoice relay, std::string subnet, std::uint64_t step,
                                               net::PeerAddress reply, bool no_publish, net::BindMode bind)>;

struct MeetSchedulerOptions {
    // Where each pass reads its step and the time to the next boundary.
    CeremonyClock clock = ceremony_clock;
    std::function<rt::Task<void>(rt::Duration)> sleep = rt::sleep;
    // What runs for each attached subnet and step.
    MeetServe serve = [](net::RelayChoice relay, std::string subnet, std::uint64_t step,
                         net::PeerAddress reply, bool no_publish, net::BindMode bind) {
        return serve_meet_subnet(std::move(relay), std::move(subnet), step, std::move(reply), no_publish,
                                 bind);
    };
};

// At each step boundary starts one server per attached subnet (in store order) for that step, answering
// with the host endpoint's address of that moment, and aborts the servers of the step before; so each
// server answers during its own step and the next. Never ends by itself; ending it aborts its servers.
rt::Task<void> run_meet_scheduler(net::NetEndpoint endpoint, net::RelayChoice relay, bool no_publish,
                                  net::BindMode bind);
rt::Task<void> run_meet_scheduler(net::NetEndpoint endpoint, net::RelayChoice relay, bool no_publish,
                                  net::BindMode bind, MeetSchedulerOptions options);

// Starts `run_meet_scheduler` detached on `runtime`, with `meet_bind_mode(bind)`.
void spawn_meet_scheduler(const rt::Handle& runtime, net::NetEndpoint endpoint, net::RelayChoice relay,
                          bool no_publish, net::BindMode bind);
void spawn_meet_scheduler(const rt::Handle& runtime, net::NetEndpoint endpoint, net::RelayChoice relay,
                          bool no_publish, net::BindMode bind, MeetSchedulerOptions options);

}  // namespace qel::daemon
