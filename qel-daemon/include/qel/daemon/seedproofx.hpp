// The seed-proof exchange on net connections: the roster and seed-record payloads that two members
// send each other after their proofs. The payloads carry no tag byte; their place in the exchange says
// what they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/net/mesh/seedproof.hpp"
#include "qel/os/bytes.hpp"
#include "qel/proto/identity.hpp"
#include "qel/quic/quic.hpp"
#include "qel/rt/rt.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon {

// The sender's current seed of one subnet (of any length) and its epoch.
struct SeedRecord {
    std::string name;
    os::Bytes seed;
    std::uint64_t epoch = 0;

    bool operator==(const SeedRecord&) const = default;
};

// A forward-only cursor over one received body; it never passes the end, and a failed read leaves the
// position where it was.
class ProofReader {
  public:
    explicit ProofReader(os::ByteView body) : bytes_(body) {}

    std::optional<os::ByteView> take(std::size_t n);
    std::optional<std::uint32_t> read_u32();
    std::optional<std::uint64_t> read_u64();
    // A u32 length, then that many bytes.
    std::optional<os::ByteView> read_bytes();
    // A length-prefixed field that must be valid UTF-8.
    std::optional<std::string> read_string();

    std::size_t position() const { return bytes_.position(); }
    bool at_end() const { return bytes_.at_end(); }

  private:
    os::ByteReader bytes_;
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

// ---- the host's subnets and the embedding daemon's callbacks ------------------------------------

// Subnet names, compared as exact bytes.
using SubnetNames = std::set<std::string>;

// The seed that a subnet's current seed replaced, with that seed's own epoch.
struct PreviousSeed {
    os::Bytes seed;
    std::uint64_t epoch = 0;

    bool operator==(const PreviousSeed&) const = default;
};

// One subnet as the host's subnet source reports it.
struct ProofSubnet {
    std::string name;
    os::Bytes seed;  // the current seed, of any length
    std::optional<PreviousSeed> previous;
    std::uint64_t epoch = 0;  // of the current seed

    bool operator==(const ProofSubnet&) const = default;
};

// Lists the host's subnets in the source's own order; called once per incoming net connection, from any
// worker of the host runtime. The net host holds it behind a shared handle.
using SubnetSource = std::function<std::vector<ProofSubnet>()>;

// The admission callback's answer for one (subnet, peer) pair.
enum class AdmissionDecision : std::uint8_t { Admit = 0, Deny = 1, AdmitCurrentOnly = 2 };

// The embedding daemon's callbacks. Copies share the callables; they are called inline on the task that
// runs the exchange and must be safe to share between threads.
struct SeedProofHooks {
    // The roster this side sends, for the admitted subnets; the second argument is this side's own
    // endpoint address as an opaque JSON value.
    using RosterSource =
        std::function<store::RosterSnapshot(const SubnetNames& admitted, const json::Value& own_addr)>;
    // The peer's records of the subnets admitted or caught up here, handed over.
    using RosterSink = std::function<void(std::vector<store::RosterEntry>, std::vector<store::Tombstone>)>;
    using Admission =
        std::function<AdmissionDecision(std::string_view subnet, std::string_view peer_key_hex)>;
    // One seed the peer sent for a subnet admitted or caught up here.
    using SeedSink = std::function<void(std::string_view subnet, os::ByteView seed, std::uint64_t epoch)>;

    std::shared_ptr<const RosterSource> roster_source;
    std::shared_ptr<const RosterSink> roster_sink;
    std::shared_ptr<const Admission> admission;
    std::shared_ptr<const SeedSink> seed_sink;
};

// ---- the exchange (seedproofx.cpp) -------------------------------------------------------------------
//
// On one bi-directional stream of a net connection each side offers its subnet names, the acceptor
// answers with the names both hold, and for each shared subnet both prove the current (and previous)
// seed under both endpoint keys and both sides' fresh nonces. With hooks the two sides then trade roster
// records and the current seeds of the subnets where the peer proved only the previous one. Every
// message is one frame: a u32 body length of 1 to PROOF_FRAME_MAX, then the body.

inline constexpr std::size_t PROOF_FRAME_MAX = 65536;
// Ample for the few small frames of a run; a peer that keeps its connection alive with keep-alives alone
// must not hold a connection task for longer.
inline constexpr std::chrono::seconds SEED_PROOF_LIMIT{20};

enum class ProofVerdict : std::uint8_t { Admitted = 0, CatchUp = 1, Excluded = 2 };

struct ProofClassification {
    std::vector<std::string> catch_up;  // in shared-list order
    SubnetNames admitted;
};

// `decision` is an AdmissionDecision's byte, or 3 without hooks (treated as Admit); any other value
// counts as AdmitCurrentOnly. Proving both seeds counts as proving the current one.
ProofVerdict classify(bool proved_current, bool proved_previous, std::uint8_t decision);

// None when nothing was admitted or caught up; otherwise the admitted set, which may be empty.
std::optional<SubnetNames> exchange_outcome(ProofClassification classification);

// One run on `connection` as `role` (the dialer opens the stream, the acceptor takes the peer's next
// one). The admitted subnet names, or none: the run failed, nothing was shared, or nothing was admitted
// or caught up. Sets no time limit and never closes the connection. `subnets`, `hooks` and `own_addr`
// are borrowed for the run; a later subnet of the same name replaces an earlier one. A hooks callable
// left empty does nothing (an empty `admission` admits).
rt::Task<std::optional<SubnetNames>> run_seed_proof_exchange(quic::Connection& connection,
                                                             const proto::PublicKey& own_key,
                                                             net::mesh::ProofRole role,
                                                             std::span<const ProofSubnet> subnets,
                                                             const std::optional<SeedProofHooks>& hooks,
                                                             const json::Value& own_addr);

// The acceptor's run bounded by `limit` as a whole: past it the run is abandoned without outcome.
rt::Task<std::optional<SubnetNames>> accept_seed_proof(quic::Connection& connection,
                                                       const proto::PublicKey& own_key,
                                                       std::span<const ProofSubnet> subnets,
                                                       const std::optional<SeedProofHooks>& hooks,
                                                       const json::Value& own_addr,
                                                       rt::Duration limit = SEED_PROOF_LIMIT);

}  // namespace qel::daemon
