// The seed-proof exchange on net connections: the roster and seed-record payloads that two members
// send each other after their proofs. The payloads carry no tag byte; their place in the exchange says
// what they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qel/os/bytes.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

// The sender's current seed of one subnet (of any length) and its epoch.
struct SeedRecord {
    std::string name;
    os::Bytes seed;
    std::uint64_t epoch = 0;

    bool operator==(const SeedRecord&) const = default;
};

// A forward-only cursor over one received body; it never passes the end, and a failed `take` leaves the
// position where it was.
class ProofReader {
  public:
    explicit ProofReader(os::ByteView body) : body_(body) {}

    std::optional<os::ByteView> take(std::size_t n);
    std::optional<std::uint32_t> read_u32();
    std::optional<std::uint64_t> read_u64();
    // A u32 length, then that many bytes.
    std::optional<os::ByteView> read_bytes();
    // A length-prefixed field that must be valid UTF-8.
    std::optional<std::string> read_string();

    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == body_.size(); }

  private:
    os::ByteView body_;
    std::size_t pos_ = 0;
};

// Appends the length as u32 big-endian (its low 32 bits), then the bytes.
void put_bytes(os::Bytes& out, os::ByteView bytes);

// u32 member count, member records (subnet included), u32 tombstone count, tombstone records.
os::Bytes encode_roster_payload(std::span<const store::RosterEntry> members,
                                std::span<const store::Tombstone> tombstones);
// None for a truncated body, left-over bytes, text that is not UTF-8 or an address that is not JSON.
std::optional<store::RosterSnapshot> decode_roster_payload(os::ByteView body);

// u32 record count, then per record: name, seed, u64 epoch.
os::Bytes encode_seed_records(std::span<const SeedRecord> records);
std::optional<std::vector<SeedRecord>> decode_seed_records(os::ByteView body);

}  // namespace qel::daemon
