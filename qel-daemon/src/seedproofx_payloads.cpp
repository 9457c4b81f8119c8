#include <string>
#include <utility>

#include "qel/daemon/seedproofx.hpp"
#include "qel/json/json.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/os/os.hpp"

namespace qel::daemon {
namespace {

void put_text(os::Bytes& out, std::string_view text) { put_bytes(out, os::as_bytes(text)); }

}  // namespace

std::optional<os::ByteView> ProofReader::take(std::size_t n) {
    if (n > body_.size() - pos_) return std::nullopt;
    const os::ByteView out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::optional<std::uint32_t> ProofReader::read_u32() {
    auto b = take(4);
    if (!b) return std::nullopt;
    return os::get_u32_be(*b);
}

std::optional<std::uint64_t> ProofReader::read_u64() {
    auto b = take(8);
    if (!b) return std::nullopt;
    return os::get_u64_be(*b);
}

std::optional<os::ByteView> ProofReader::read_bytes() {
    auto n = read_u32();
    if (!n) return std::nullopt;
    return take(*n);
}

std::optional<std::string> ProofReader::read_string() {
    auto b = read_bytes();
    if (!b || !os::is_utf8(os::as_text(*b))) return std::nullopt;
    return std::string(os::as_text(*b));
}

// The same length-prefixed field as on the pairing stream.
void put_bytes(os::Bytes& out, os::ByteView bytes) { net::pairing::put_field(out, bytes); }

os::Bytes encode_roster_payload(std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones) {
    os::Bytes out;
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
    if (bytes->empty()) return true;
    auto value = json::parse_opaque(os::as_text(*bytes));
    if (!value) return false;
    out = std::move(*value);
    return true;
}

std::optional<store::RosterEntry> read_member(ProofReader& r) {
    store::RosterEntry m;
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
    if (!tombstones || !r.at_end()) return std::nullopt;
    return store::RosterSnapshot{std::move(*members), std::move(*tombstones)};
}

os::Bytes encode_seed_records(std::span<const SeedRecord> records) {
    os::Bytes out;
    os::put_u32_be(out, static_cast<std::uint32_t>(records.size()));
    for (const SeedRecord& rec : records) {
        put_text(out, rec.name);
        put_bytes(out, rec.seed);
        os::put_u64_be(out, rec.epoch);
    }
    return out;
}

std::optional<std::vector<SeedRecord>> decode_seed_records(os::ByteView body) {
    ProofReader r(body);
    auto records = read_list(r, read_seed_record);
    if (!records || !r.at_end()) return std::nullopt;
    return records;
}

}  // namespace qel::daemon
