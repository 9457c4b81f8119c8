/*
 * Encodes and decodes pairing frame bodies. Each body begins with one tag byte that chooses the
 * message, followed by integers, length-prefixed fields and raw fixed-size tags or seeds. Decoding
 * goes through a Reader whose cursor failures become protocol errors, and each decoder mirrors its
 * encoder field by field, including optional tails detected by leftover bytes. Helpers for the
 * ceremonies render errors as text, turn received Aborts into local errors, merge a received
 * roster and derive the code for a given step.
 */
#include <string>
#include <utility>

#include "qel/json/json.hpp"
#include "qel/net/pairing/transcript.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/os/os.hpp"

namespace qel::net::pairing {
namespace {

// The first byte of every body; decode_body switches on it, and any other value is a protocol
// error.
enum WireTag : std::uint8_t {
    TAG_ABORT = 0,
    TAG_HELLO = 1,
    TAG_ANNOUNCE = 2,
    TAG_SPAKE1 = 3,
    TAG_SPAKE2 = 4,
    TAG_CONFIRM = 5,
    TAG_DONE = 6,
    TAG_SEED = 7,
};

// The compact JSON text of an address; an absent address (or one without a JSON form) is an empty field.
std::string address_text(const std::optional<json::Value>& address) {
    if (!address) return {};
    return json::dump_compact(*address).value_or(std::string());
}

// The cursor's failure as the decoder reports it.
template <class T>
std::expected<T, WireError> on_wire(os::ByteReader::Result<T> read) {
    if (read) return std::move(*read);
    // TooLong is reported as a bad length and every other cursor failure as truncation, so an
    // empty body fails as "frame truncated".
    if (read.error() == os::ByteReader::Error::TooLong) {
        return std::unexpected(WireError::protocol("field length out of range"));
    }
    return std::unexpected(WireError::protocol("frame truncated"));
}

}  // namespace

// ---- errors -----------------------------------------------------------------------------------------

std::string to_string(const WireError& e) {
    // Text for a user; debug_string below gives the kind name with its detail quoted.
    switch (e.kind) {
        case WireError::Kind::Io:
            return "pairing wire io: " + e.text;
        case WireError::Kind::Protocol:
            return "pairing wire protocol error: " + e.text;
        case WireError::Kind::Refused:
            return "pairing refused: " + to_string(e.refusal);
        case WireError::Kind::TotpWindow:
            return "pairing rejected: TOTP step outside the \u00b11 window";
        case WireError::Kind::UnknownSubnet:
            return "pairing rejected: unknown subnet " + e.text;
        case WireError::Kind::Spake:
            return to_string(e.spake_error);
    }
    // Reached only when kind holds a value outside the enumerators, since every case returns.
    os::fatal("WireError kind out of range");
}

std::string debug_string(const WireError& e) {
    switch (e.kind) {
        case WireError::Kind::Io:
            return "Io(" + os::debug_quote(e.text) + ")";
        case WireError::Kind::Protocol:
            return "Protocol(" + os::debug_quote(e.text) + ")";
        case WireError::Kind::Refused:
            return "Refused(" + debug_string(e.refusal) + ")";
        case WireError::Kind::TotpWindow:
            return "TotpWindow";
        case WireError::Kind::UnknownSubnet:
            return "UnknownSubnet(" + os::debug_quote(e.text) + ")";
        case WireError::Kind::Spake:
            return "Spake(" + debug_string(e.spake_error) + ")";
    }
    os::fatal("WireError kind out of range");
}

// ---- encoders ---------------------------------------------------------------------------------------

void put_field(Bytes& out, ByteView bytes) { os::ByteWriter(out).field(bytes); }

// The intro is optional and has no flag: the decoder reads it only when bytes remain after the
// step.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
    Bytes out;
    os::ByteWriter w(out);
    w.u8(TAG_HELLO).field(subnet).u64(step);
    if (intro) w.field(intro->label).field(intro->machine_id);
    return out;
}

Bytes encode_announce(std::uint64_t epoch) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_ANNOUNCE).u64(epoch);
    return out;
}

// msg_a goes out as a length-prefixed field, read back by Reader::field.
Bytes encode_spake1(ByteView msg_a) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_SPAKE1).field(msg_a);
    return out;
}

// tag_b goes raw, with no length, because the reader takes exactly TAG_LEN bytes for it.
Bytes encode_spake2(ByteView msg_b, const Tag& tag_b) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_SPAKE2).field(msg_b).raw(tag_b);
    return out;
}

// Only the tag byte and the raw fixed-size tag_a.
Bytes encode_confirm(const Tag& tag_a) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_CONFIRM).raw(tag_a);
    return out;
}

// Two bytes: the tag, then 1 or 0. The decoder counts any nonzero byte as accepted.
Bytes encode_done(bool accepted) { return Bytes{TAG_DONE, static_cast<std::uint8_t>(accepted ? 1 : 0)}; }

void put_roster(Bytes& out, std::span<const store::RosterEntry> members,
                std::span<const store::Tombstone> tombstones, RosterSubnets subnets) {
    // Sent adds each record's subnet after its public key; Omitted leaves it out, which is the
    // layout read_member and read_tombstone expect.
    const bool with_subnet = subnets == RosterSubnets::Sent;
    os::ByteWriter w(out);
    // Each list is preceded by its count, which the reader takes as a u32.
    w.count(members.size());
    for (const store::RosterEntry& m : members) {
        w.field(m.pubkey_hex);
        if (with_subnet) w.field(m.subnet);
        // A missing address goes out as an empty field, which read_member reads back as no
        // address.
        w.field(m.label)
            .field(m.machine_id)
            .field(address_text(m.address))
            .field(m.last_seen)
            .u64(m.lease_epoch);
    }
    // Tombstones follow the members in the same body, again with the optional subnet after each
    // key.
    w.count(tombstones.size());
    for (const store::Tombstone& t : tombstones) {
        w.field(t.pubkey_hex);
        if (with_subnet) w.field(t.subnet);
        w.field(t.stamp);
    }
}

// The seed goes raw, so the reader takes exactly TOTP_SEED_LEN bytes. Subnets are omitted because
// the receiver sets its own subnet when it merges.
Bytes encode_seed(SeedView seed, std::uint64_t epoch, std::span<const store::RosterEntry> members,
                  std::span<const store::Tombstone> tombstones) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_SEED).raw(seed).u64(epoch);
    put_roster(out, members, tombstones, RosterSubnets::Omitted);
    return out;
}

// Tag, one reason byte, then a u64 value; decode_abort reads the same three.
Bytes encode_abort(std::uint8_t reason, std::uint64_t value) {
    Bytes out;
    os::ByteWriter(out).u8(TAG_ABORT).u8(reason).u64(value);
    return out;
}

// Typed form of the raw-byte overload above; the reason travels as its one-byte value.
Bytes encode_abort(AbortReason reason, std::uint64_t value) {
    return encode_abort(static_cast<std::uint8_t>(reason), value);
}

// ---- reader -----------------------------------------------------------------------------------------

std::expected<ByteView, WireError> Reader::take(std::size_t n) { return on_wire(bytes_.take(n)); }
// Each accessor forwards to the byte cursor and maps its failure through on_wire.
std::expected<std::uint8_t, WireError> Reader::u8() { return on_wire(bytes_.u8()); }
std::expected<std::uint32_t, WireError> Reader::u32() { return on_wire(bytes_.u32()); }
std::expected<std::uint64_t, WireError> Reader::u64() { return on_wire(bytes_.u64()); }
std::expected<Tag, WireError> Reader::tag() { return on_wire(bytes_.array<TAG_LEN>()); }
// The field's length is bounded by MAX_FRAME_LEN; a longer one fails through on_wire.
std::expected<ByteView, WireError> Reader::field() { return on_wire(bytes_.field(MAX_FRAME_LEN)); }

std::expected<std::string, WireError> utf8_string(ByteView bytes, std::string_view context) {
    const std::string_view text = os::as_text(bytes);
    // The failure names the context, e.g. "roster label not utf-8"; valid text is copied out.
    if (!os::is_utf8(text)) return std::unexpected(WireError::protocol(std::string(context) + " not utf-8"));
    return std::string(text);
}

namespace {

// A text field; its failure names `context`.
std::expected<std::string, WireError> text_field(Reader& r, std::string_view context) {
    auto bytes = r.field();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return utf8_string(*bytes, context);
}

// Decoded messages own their bytes, because the views point into a frame body that read_frame
// wipes after decoding.
Bytes copy_of(ByteView b) { return Bytes(b.begin(), b.end()); }

std::expected<store::RosterEntry, WireError> read_member(Reader& r) {
    auto pubkey = text_field(r, "roster pubkey");
    if (!pubkey) return std::unexpected(std::move(pubkey.error()));
    auto label = text_field(r, "roster label");
    if (!label) return std::unexpected(std::move(label.error()));
    auto machine_id = text_field(r, "roster machine_id");
    if (!machine_id) return std::unexpected(std::move(machine_id.error()));
    auto address_bytes = r.field();
    if (!address_bytes) return std::unexpected(std::move(address_bytes.error()));
    std::optional<json::Value> address;
    // An empty field means no address, matching address_text; any other text must parse as JSON.
    if (!address_bytes->empty()) {
        auto value = json::parse_opaque(os::as_text(*address_bytes));
        if (!value) return std::unexpected(WireError::protocol("roster address not json"));
        address = std::move(*value);
    }
    auto last_seen = text_field(r, "roster last_seen");
    if (!last_seen) return std::unexpected(std::move(last_seen.error()));
    auto lease_epoch = r.u64();
    if (!lease_epoch) return std::unexpected(std::move(lease_epoch.error()));
    // The subnet stays empty since the wire omits it; merge_roster fills it in.
    return store::RosterEntry{
        std::move(*pubkey),    {},          std::move(*label), std::move(*machine_id), std::move(address),
        std::move(*last_seen), *lease_epoch};
}

std::expected<store::Tombstone, WireError> read_tombstone(Reader& r) {
    auto pubkey = text_field(r, "tombstone pubkey");
    if (!pubkey) return std::unexpected(std::move(pubkey.error()));
    auto stamp = text_field(r, "tombstone stamp");
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    // The subnet is likewise left empty for merge_roster to set.
    return store::Tombstone{std::move(*pubkey), {}, std::move(*stamp)};
}

// `count` records read one by one: the list grows only by what the body really holds.
template <typename T>
std::expected<std::vector<T>, WireError> read_list(Reader& r, std::expected<T, WireError> (*read)(Reader&)) {
    auto count = r.u32();
    if (!count) return std::unexpected(std::move(count.error()));
    std::vector<T> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto item = read(r);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

std::expected<WireMsg, WireError> decode_hello(Reader& r) {
    auto subnet = text_field(r, "subnet name");
    if (!subnet) return std::unexpected(std::move(subnet.error()));
    auto step = r.u64();
    if (!step) return std::unexpected(std::move(step.error()));
    Hello hello{std::move(*subnet), *step, std::nullopt};
    // Bytes left after the step mean the intro follows, and then both of its fields must be
    // present.
    if (r.remaining() != 0) {
        auto label = text_field(r, "intro label");
        if (!label) return std::unexpected(std::move(label.error()));
        auto machine_id = text_field(r, "intro machine id");
        if (!machine_id) return std::unexpected(std::move(machine_id.error()));
        hello.intro = Intro{std::move(*label), std::move(*machine_id)};
    }
    return hello;
}

std::expected<WireMsg, WireError> decode_seed(Reader& r) {
    // Exactly TOTP_SEED_LEN raw bytes, matching the raw write in encode_seed.
    auto seed_bytes = r.take(TOTP_SEED_LEN);
    if (!seed_bytes) return std::unexpected(std::move(seed_bytes.error()));
    auto epoch = r.u64();
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    Seed seed;
    std::copy(seed_bytes->begin(), seed_bytes->end(), seed.seed.begin());
    seed.epoch = *epoch;
    // A seed frame may end right after the epoch, in which case no roster is read.
    if (r.remaining() != 0) {
        auto roster = read_roster(r);
        if (!roster) return std::unexpected(std::move(roster.error()));
        seed.members = std::move(roster->first);
        seed.tombstones = std::move(roster->second);
    }
    return seed;
}

// The reason stays a raw byte here; abort_error interprets it.
std::expected<WireMsg, WireError> decode_abort(Reader& r) {
    auto reason = r.u8();
    if (!reason) return std::unexpected(std::move(reason.error()));
    auto value = r.u64();
    if (!value) return std::unexpected(std::move(value.error()));
    return Abort{*reason, *value};
}

std::expected<WireMsg, WireError> decode_spake2(Reader& r) {
    auto msg_b = r.field();
    if (!msg_b) return std::unexpected(std::move(msg_b.error()));
    auto tag_b = r.tag();
    if (!tag_b) return std::unexpected(std::move(tag_b.error()));
    // msg_b is copied out of the body; the fixed-length tag follows it with no prefix.
    return Spake2{copy_of(*msg_b), *tag_b};
}

// A message of one item.
template <typename Msg, typename Item>
std::expected<WireMsg, WireError> single(std::expected<Item, WireError> item, auto make) {
    if (!item) return std::unexpected(std::move(item.error()));
    return Msg{make(*item)};
}

std::expected<WireMsg, WireError> decode_body(std::uint8_t tag, Reader& r) {
    switch (tag) {
        case TAG_ABORT:
            return decode_abort(r);
        case TAG_HELLO:
            return decode_hello(r);
        case TAG_ANNOUNCE:
            // Announce, Spake1, Confirm and Done each carry one item, which is read here and
            // wrapped by single.
            return single<Announce>(r.u64(), [](std::uint64_t epoch) { return epoch; });
        case TAG_SPAKE1:
            return single<Spake1>(r.field(), copy_of);
        case TAG_SPAKE2:
            return decode_spake2(r);
        case TAG_CONFIRM:
            return single<Confirm>(r.tag(), [](const Tag& t) { return t; });
        case TAG_DONE:
            return single<Done>(r.u8(), [](std::uint8_t b) { return b != 0; });
        case TAG_SEED:
            return decode_seed(r);
        default:
            // For example, tag 9 gives "unknown frame tag 9".
            return std::unexpected(WireError::protocol("unknown frame tag " + std::to_string(tag)));
    }
}

}  // namespace

// Members first, then tombstones, the order in which put_roster writes them.
std::expected<store::RosterSnapshot, WireError> read_roster(Reader& reader) {
    auto members = read_list(reader, read_member);
    if (!members) return std::unexpected(std::move(members.error()));
    auto tombstones = read_list(reader, read_tombstone);
    if (!tombstones) return std::unexpected(std::move(tombstones.error()));
    return store::RosterSnapshot{std::move(*members), std::move(*tombstones)};
}

// The body's first byte is the tag; decode_body reads the rest with the same cursor.
std::expected<WireMsg, WireError> WireMsg::decode(ByteView body) {
    Reader r(body);
    auto tag = r.u8();
    if (!tag) return std::unexpected(tag.error());
    return decode_body(*tag, r);
}

Bytes WireMsg::encode() const {
    struct Encoder {
        Bytes operator()(const Hello& m) const { return encode_hello(m.subnet, m.step, m.intro); }
        Bytes operator()(const Announce& m) const { return encode_announce(m.epoch); }
        Bytes operator()(const Spake1& m) const { return encode_spake1(m.msg_a); }
        Bytes operator()(const Spake2& m) const { return encode_spake2(m.msg_b, m.tag_b); }
        Bytes operator()(const Confirm& m) const { return encode_confirm(m.tag_a); }
        Bytes operator()(const Done& m) const { return encode_done(m.accepted); }
        Bytes operator()(const Seed& m) const {
            return encode_seed(m.seed, m.epoch, m.members, m.tombstones);
        }
        Bytes operator()(const Abort& m) const { return encode_abort(m.reason, m.value); }
    };
    // A variant left valueless by a throwing assignment has nothing to encode, and that is fatal.
    if (valueless_by_exception()) os::fatal("WireMsg holds no message");
    return std::visit(Encoder{}, static_cast<const variant&>(*this));
}

std::string_view WireMsg::name() const {
    static constexpr std::string_view names[] = {"Hello",   "Announce", "Spake1", "Spake2",
                                                 "Confirm", "Done",     "Seed",   "Abort"};
    if (valueless_by_exception()) os::fatal("WireMsg holds no message");
    // index() picks the name by the alternative's position in the variant.
    return names[index()];
}

// ---- helpers of the ceremonies ----------------------------------------------------------------------

WireError unexpected(std::string_view expected_name, WireMsg received) {
    // For example, "expected Announce, got Abort".
    return WireError::protocol("expected " + std::string(expected_name) + ", got " +
                               std::string(received.name()));
}

WireError abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
    // Maps a received Abort reason to the error the receiver reports. value carries the wait for
    // RateLimited and is ignored otherwise.
    switch (static_cast<AbortReason>(reason)) {
        case AbortReason::Busy:
            return WireError::refused(RateLimitError::busy());
        case AbortReason::RateLimited:
            return WireError::refused(RateLimitError::rate_limited(value));
        case AbortReason::TotpWindow:
            return WireError::totp_window();
        case AbortReason::UnknownSubnet:
            return WireError::unknown_subnet(std::string(subnet));
        case AbortReason::HandshakeFailed:
        // Handshake and confirmation failures both surface as a failed confirmation, so the joiner
        // sees one error for either.
        case AbortReason::ConfirmFailed:
            return WireError::spake(SpakeError::confirm_failed());
    }
    // A byte outside the known reasons falls through the switch to this protocol error.
    return WireError::protocol("unknown abort reason " + std::to_string(reason));
}

void merge_roster(store::RosterStore& roster, std::string_view subnet,
                  std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones) {
    for (store::RosterEntry& m : members) {
        // Records arrive without a subnet, so each gets the one the pairing ran on before it is
        // merged.
        m.subnet = std::string(subnet);
        roster.merge(std::move(m));
    }
    // Tombstones are added by subnet, key and stamp rather than stored as the received records.
    for (const store::Tombstone& t : tombstones) roster.add_tombstone(subnet, t.pubkey_hex, t.stamp);
}

// Gives the same code as totp_code for a time inside step, so a responder can compute the code for
// the joiner's step rather than its own.
std::string code_for_step(SeedView seed, std::uint64_t step) {
    return format_code(hotp(seed, step, TOTP_DIGITS));
}

}  // namespace qel::net::pairing
