// The pairing stream ("qel-core/pair/0"): frames of a u32 big-endian body length and a body, each body one
// `WireMsg` (a tag byte, then the message's items). Integers are big-endian; a field is a u32 length and
// that many bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/bytes.hpp"
#include "qel/quic/quic.hpp"
#include "qel/store/roster.hpp"

namespace qel::net::pairing {

using os::Bytes;
using os::ByteView;

// Largest frame body and largest field accepted (inclusive).
inline constexpr std::size_t MAX_FRAME_LEN = 65536;
// A key-confirmation tag. TOTP_SEED_LEN (a subnet seed) comes with totp.hpp.
inline constexpr std::size_t TAG_LEN = 32;

using Tag = std::array<std::uint8_t, TAG_LEN>;
// Wiped when it goes: a decoded seed lives only as long as the ceremony that hands it over.
using SubnetSeed = crypto::SecretBytes<TOTP_SEED_LEN>;

// Application close code of a responder that cannot pair through a fault of its own (its stored seed
// does not decode); the close reason says which. Not a refusal of the joiner's code.
inline constexpr std::uint64_t RESPONDER_FAULT_CODE = 2;

// ---- errors -----------------------------------------------------------------------------------------

class WireError {
  public:
    enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake };

    static WireError io(std::string text) { return WireError(Kind::Io, std::move(text)); }
    // A stream or connection operation failed: "{step}: {the facility's text}", the facility's error kept.
    static WireError io(std::string_view step, quic::Error cause) {
        WireError w(Kind::Io, std::string(step) + ": " + quic::to_string(cause));
        w.io_cause = std::move(cause);
        return w;
    }
    static WireError protocol(std::string text) { return WireError(Kind::Protocol, std::move(text)); }
    static WireError refused(RateLimitError e) {
        WireError w(Kind::Refused, {});
        w.refusal = e;
        return w;
    }
    static WireError totp_window() { return WireError(Kind::TotpWindow, {}); }
    static WireError unknown_subnet(std::string subnet) {
        return WireError(Kind::UnknownSubnet, std::move(subnet));
    }
    static WireError spake(SpakeError e) {
        WireError w(Kind::Spake, {});
        w.spake_error = std::move(e);
        return w;
    }

    Kind kind = Kind::Protocol;
    std::string text;        // Io and Protocol: the detail; UnknownSubnet: the subnet name
    RateLimitError refusal;  // Refused
    SpakeError spake_error;  // Spake
    // Io from the facility: its error, whose kind and close reason say what ended the stream.
    std::optional<quic::Error> io_cause;

    bool operator==(const WireError&) const = default;

  private:
    WireError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
};

// "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
// "pairing rejected: TOTP step outside the ±1 window", "pairing rejected: unknown subnet {}", or the
// SpakeError text alone.
std::string to_string(const WireError& e);
// Protocol("frame truncated"), Refused(RateLimited(8)), TotpWindow, Spake(ConfirmFailed), ...
std::string debug_string(const WireError& e);

// ---- messages ---------------------------------------------------------------------------------------

// The joiner's optional self-description in Hello.
struct Intro {
    std::string label;       // host label
    std::string machine_id;  // machine identifier

    bool operator==(const Intro&) const = default;
};

enum class AbortReason : std::uint8_t {
    Busy = 1,             // a ceremony for the subnet is already active
    RateLimited = 2,      // in back-off; the value is the seconds to wait
    TotpWindow = 3,       // the joiner's step is outside the window
    UnknownSubnet = 4,    // no subnet of that name
    HandshakeFailed = 5,  // the responder cannot continue
    ConfirmFailed = 6,    // the joiner's check of the responder's tag failed
};

struct Hello {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<Intro> intro;
    bool operator==(const Hello&) const = default;
};
struct Announce {
    std::uint64_t epoch = 0;
    bool operator==(const Announce&) const = default;
};
struct Spake1 {
    Bytes msg_a;
    bool operator==(const Spake1&) const = default;
};
struct Spake2 {
    Bytes msg_b;
    Tag tag_b{};
    bool operator==(const Spake2&) const = default;
};
struct Confirm {
    Tag tag_a{};
    bool operator==(const Confirm&) const = default;
};
struct Done {
    bool accepted = false;
    bool operator==(const Done&) const = default;
};
// Decoded members and tombstones carry an empty `subnet`; merge_roster supplies it.
struct Seed {
    SubnetSeed seed{};
    std::uint64_t epoch = 0;
    std::vector<store::RosterEntry> members;
    std::vector<store::Tombstone> tombstones;
    bool operator==(const Seed&) const = default;
};
struct Abort {
    std::uint8_t reason = 0;
    std::uint64_t value = 0;
    bool operator==(const Abort&) const = default;
};

// Wire tags: Abort 0, Hello 1, Announce 2, Spake1 3, Spake2 4, Confirm 5, Done 6, Seed 7.
struct WireMsg : std::variant<Hello, Announce, Spake1, Spake2, Confirm, Done, Seed, Abort> {
    using variant::variant;

    // Bytes after the last item are ignored. Errors are WireError::Protocol.
    static std::expected<WireMsg, WireError> decode(ByteView body);
    // The body of the message's own encoder below.
    Bytes encode() const;
    // "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
    std::string_view name() const;
};

// ---- encoders: each returns a whole body, tag byte first ----------------------------------------------

// Appends the length as u32 big-endian (its low 32 bits), then the bytes; checks no limit.
void put_field(Bytes& out, ByteView bytes);

// Whether roster records carry their subnet: the pairing Seed leaves it out (the joiner supplies its
// own), the seed-proof roster payload sends it.
enum class RosterSubnets { Omitted, Sent };
// u32 member count, member records, u32 tombstone count, tombstone records. An address is its compact
// JSON text, or an empty field when absent.
void put_roster(Bytes& out, std::span<const store::RosterEntry> members,
                std::span<const store::Tombstone> tombstones, RosterSubnets subnets);

Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro);
Bytes encode_announce(std::uint64_t epoch);
Bytes encode_spake1(ByteView msg_a);
Bytes encode_spake2(ByteView msg_b, const Tag& tag_b);
Bytes encode_confirm(const Tag& tag_a);
Bytes encode_done(bool accepted);
// The member and tombstone counts are always written, also for empty lists; `subnet` is not sent.
Bytes encode_seed(SeedView seed, std::uint64_t epoch, std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones);
Bytes encode_abort(std::uint8_t reason, std::uint64_t value);
Bytes encode_abort(AbortReason reason, std::uint64_t value);

// ---- decoding ---------------------------------------------------------------------------------------

// A cursor over one body. Every failure is WireError::Protocol ("frame truncated",
// "field length out of range").
class Reader {
  public:
    explicit Reader(ByteView body) : bytes_(body) {}

    std::expected<ByteView, WireError> take(std::size_t n);
    std::expected<std::uint8_t, WireError> u8();
    std::expected<std::uint32_t, WireError> u32();
    std::expected<std::uint64_t, WireError> u64();
    std::expected<Tag, WireError> tag();
    // A length of at most MAX_FRAME_LEN, then that many bytes.
    std::expected<ByteView, WireError> field();
    std::size_t remaining() const { return bytes_.remaining(); }

  private:
    os::ByteReader bytes_;
};

// The bytes as text, or Protocol "{context} not utf-8".
std::expected<std::string, WireError> utf8_string(ByteView bytes, std::string_view context);

// The roster part of Seed: u32 member count, member records, u32 tombstone count, tombstone records.
// All or nothing; nothing is reserved from the counts.
std::expected<store::RosterSnapshot, WireError> read_roster(Reader& reader);

// ---- helpers of the ceremonies ----------------------------------------------------------------------

// Protocol "expected {}, got {}".
WireError unexpected(std::string_view expected_name, WireMsg received);
// The local error of a received Abort; reason 4 names `subnet`, the joiner's own.
WireError abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);
// Members go through RosterStore::merge with `subnet` set, then tombstones through add_tombstone.
// Changes the store in memory only.
void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones);

// The six-digit code of `step`.
std::string code_for_step(SeedView seed, std::uint64_t step);

// ---- frames on the stream, the peer's identity and the ceremonies (wire_joiner.cpp, wire_responder.cpp)

}  // namespace qel::net::pairing

// ==== frames on the stream, the peer's identity and the ceremonies ====================================
// (wire_frames.cpp, wire_joiner.cpp, wire_responder.cpp)
//
// Both ceremonies run inline on the caller's task: they start no task, take no lock, own no timer,
// print nothing and save nothing, and neither closes the connection. A caller may abandon one at any
// suspension point (cancellation propagates as Asio's exception); no store has changed then.

#include <asio/awaitable.hpp>

#include "qel/net/byte_stream.hpp"
#include "qel/proto/identity.hpp"
#include "qel/store/subnet.hpp"

namespace qel::net::pairing {

// One frame: a body length of 1 to MAX_FRAME_LEN (else Protocol "frame length {} out of range", and
// nothing of the body is read), then the body, decoded. Io "read len: {}" / "read body: {}".
asio::awaitable<std::expected<WireMsg, WireError>> read_frame(quic::RecvStream& recv);
// The same frame reader over any byte stream.
asio::awaitable<std::expected<WireMsg, WireError>> read_frame(const ReadExact& read_exact);
// One frame's body, undecoded: a length of 1 to `max` (else Protocol "frame length {} out of range", and
// nothing of the body is read), then that many bytes. Io "read len: {}" / "read body: {}".
asio::awaitable<std::expected<Bytes, WireError>> read_frame_body(const ReadExact& read_exact,
                                                                 std::size_t max = MAX_FRAME_LEN);
// The body's length (its low 32 bits, no limit checked), then the body; the send half stays open.
// Io "write len: {}" / "write body: {}".
asio::awaitable<std::expected<void, WireError>> write_frame(quic::SendStream& send, ByteView body);
// Writes Abort {reason, value}, then finishes the send half (the result of finishing is ignored).
// A write failure is returned and the send half is left unfinished.
asio::awaitable<std::expected<void, WireError>> send_abort(quic::SendStream& send, std::uint8_t reason,
                                                           std::uint64_t value);

// The peer's authenticated key, or Protocol "invalid remote id: {}".
std::expected<proto::PublicKey, WireError> remote_identity(const quic::Connection& connection);

// The joiner's side on `connection` (dialled with "qel-core/pair/0"): Hello for the step of `now` minus
// `step_back` (saturating at 0), the key exchange on `code`, then Done and Seed. Only on success, after
// the last frame, does it add the subnet to `subnets` (a subnet of that name already held stays as it
// is) and merge the received roster into `roster`; both in memory only.
asio::awaitable<std::expected<void, WireError>> run_joiner_ceremony(
    quic::Connection& connection, proto::PublicKey own_key, std::string subnet, std::string code,
    store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t now, std::uint64_t step_back,
    std::optional<Intro> intro);

// The joiner as the responder learned it.
struct PairedJoiner {
    std::string pubkey_hex;  // the connection's remote key, 64 lowercase hex digits
    std::string subnet;      // from Hello
    std::optional<Intro> intro;

    bool operator==(const PairedJoiner&) const = default;
};

// What the responder keeps from an accepted Hello for the exchange.
struct ResponderSession {
    std::string subnet;                        // the Hello's subnet name
    std::vector<store::RosterEntry> members;   // the subnet's roster, in stored order
    std::vector<store::Tombstone> tombstones;  // likewise
    std::uint64_t step = 0;                    // the joiner's step, from Hello
    std::uint64_t epoch = 0;                   // the stored record's
    proto::PublicKey joiner_key;
    proto::PublicKey responder_key;
    std::uint64_t now = 0;
    std::optional<SubnetSeed> seed;  // none when the stored seed text is not 40 hex digits
};

// The responder's side on `connection` (accepted with "qel-core/pair/0"). Refuses an unknown subnet
// (Abort 4) before asking `limiter`, and a refusal of `limiter` (Abort 1 or 2) without reporting to it;
// every later outcome is reported to it (on_success or on_failure at `now`). Changes no store.
asio::awaitable<std::expected<PairedJoiner, WireError>> run_responder_ceremony(
    quic::Connection& connection, proto::PublicKey own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, RateLimiter& limiter, std::uint64_t now);

// From the step window to Seed, on an accepted Hello. A Seed body above MAX_FRAME_LEN is not sent: the
// joiner gets Done true and Abort(5, 0) in its place, and the result is Protocol
// "seed frame of {} bytes exceeds 65536". A stored seed that does not decode is the responder's own
// fault, not the joiner's code: the connection is closed with RESPONDER_FAULT_CODE and the reason
// "stored seed is malformed", and the result is Protocol with that text.
asio::awaitable<std::expected<void, WireError>> run_responder_exchange(quic::Connection& connection,
                                                                       quic::SendStream& send,
                                                                       quic::RecvStream& recv,
                                                                       const ResponderSession& session);

}  // namespace qel::net::pairing
