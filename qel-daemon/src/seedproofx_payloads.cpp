/*
 * Encodes and decodes the payload frames traded after the seed proofs: roster snapshots of members
 * and tombstones, and lists of seed records. ProofReader wraps os::ByteReader and turns its
 * results into optionals, which the decoders chain field by field in a fixed order. A decode fails
 * as a whole at the first field that does not read, and a body must be used up to its last byte.
 */
#include <string>
#include <utility>

#include "qel/daemon/seedproofx.hpp"
#include "qel/json/json.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/os/os.hpp"

namespace qel::daemon {
namespace {

// The payload decoders report no reason: a failed read is no result.
template <class T>
std::optional<T> present(os::ByteReader::Result<T> read) {
    if (!read) return std::nullopt;
    return std::move(*read);
}

}  // namespace

// Gives the next `n` raw bytes, with no length prefix.
std::optional<os::ByteView> ProofReader::take(std::size_t n) { return present(bytes_.take(n)); }
std::optional<std::uint32_t> ProofReader::read_u32() { return present(bytes_.u32()); }
std::optional<std::uint64_t> ProofReader::read_u64() { return present(bytes_.u64()); }
std::optional<os::ByteView> ProofReader::read_bytes() { return present(bytes_.field()); }

// A field that is not valid UTF-8 fails just like one that is cut short.
std::optional<std::string> ProofReader::read_string() {
    auto b = read_bytes();
    if (!b || !os::is_utf8(os::as_text(*b))) return std::nullopt;
    return std::string(os::as_text(*b));
}

// Appends the bytes as one length-prefixed field.
void put_bytes(os::Bytes& out, os::ByteView bytes) { os::ByteWriter(out).field(bytes); }

os::Bytes encode_roster_payload(std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones) {
    os::Bytes out;
    // The pairing encoder writes the roster, so read_member and read_tombstone must follow its
    // field order.
    net::pairing::put_roster(out, members, tombstones, net::pairing::RosterSubnets::Sent);
    return out;
}

namespace {

bool read_text(ProofReader& r, std::string& out) {
    auto text = r.read_string();
    if (!text) return false;
    out = std::move(*text);
    return true;
}

bool read_address(ProofReader& r, std::optional<json::Value>& out) {
    auto bytes = r.read_bytes();
    if (!bytes) return false;
    // An empty field means no address and leaves `out` unchanged; any other field must parse as
    // JSON.
    if (bytes->empty()) return true;
    auto value = json::parse_opaque(os::as_text(*bytes));
    if (!value) return false;
    out = std::move(*value);
    return true;
}

std::optional<store::RosterEntry> read_member(ProofReader& r) {
    store::RosterEntry m;
    // Field order: key, subnet, label, machine id, address, last seen, then the lease epoch as a
    // u64.
    if (!read_text(r, m.pubkey_hex) || !read_text(r, m.subnet) || !read_text(r, m.label) ||
        !read_text(r, m.machine_id) || !read_address(r, m.address) || !read_text(r, m.last_seen)) {
        return std::nullopt;
    }
    auto lease_epoch = r.read_u64();
    if (!lease_epoch) return std::nullopt;
    m.lease_epoch = *lease_epoch;
    return m;
}

std::optional<store::Tombstone> read_tombstone(ProofReader& r) {
    store::Tombstone t;
    if (!read_text(r, t.pubkey_hex) || !read_text(r, t.subnet) || !read_text(r, t.stamp)) return std::nullopt;
    return t;
}

std::optional<SeedRecord> read_seed_record(ProofReader& r) {
    SeedRecord rec;
    if (!read_text(r, rec.name)) return std::nullopt;
    auto seed = r.read_bytes();
    // The epoch is read only after the seed has read, so reaching the assignment below means both
    // exist.
    auto epoch = seed ? r.read_u64() : std::nullopt;
    if (!epoch) return std::nullopt;
    rec.seed.assign(seed->begin(), seed->end());
    rec.epoch = *epoch;
    return rec;
}

// `count` records read one by one: the list grows only by what the body really holds.
template <typename T>
std::optional<std::vector<T>> read_list(ProofReader& r, std::optional<T> (*read)(ProofReader&)) {
    auto count = r.read_u32();
    if (!count) return std::nullopt;
    std::vector<T> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto item = read(r);
        if (!item) return std::nullopt;
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace

std::optional<store::RosterSnapshot> decode_roster_payload(os::ByteView body) {
    ProofReader r(body);
    auto members = read_list(r, read_member);
    if (!members) return std::nullopt;
    auto tombstones = read_list(r, read_tombstone);
    // Trailing bytes after the tombstones fail the whole payload.
    if (!tombstones || !r.at_end()) return std::nullopt;
    return store::RosterSnapshot{std::move(*members), std::move(*tombstones)};
}

os::Bytes encode_seed_records(std::span<const SeedRecord> records) {
    os::Bytes out;
    os::ByteWriter w(out);
    // The count heads the list and is read back by read_list.
    w.count(records.size());
    // Each record's fields go out in the order read_seed_record reads them: name, seed, epoch.
    for (const SeedRecord& rec : records) w.field(rec.name).field(rec.seed).u64(rec.epoch);
    return out;
}

std::optional<std::vector<SeedRecord>> decode_seed_records(os::ByteView body) {
    ProofReader r(body);
    auto records = read_list(r, read_seed_record);
    // Trailing bytes after the last record fail the whole list.
    if (!records || !r.at_end()) return std::nullopt;
    return records;
}

}  // namespace qel::daemon
