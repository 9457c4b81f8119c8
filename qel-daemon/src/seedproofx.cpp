/*
 * Runs a seed-proof exchange over one bidirectional QUIC stream: the dialer opens the stream and
 * offers all its subnet names with a fresh nonce, and the acceptor answers with the offered names
 * it holds and a nonce of its own. Both sides then send one Proofs frame per shared subnet, each
 * proof bound to the subnet, its epoch, both keys and both nonces, and check the peer's frames
 * against their own current and previous seeds. Each subnet's proof result, combined with an
 * optional admission callback, makes it admitted, caught up or excluded. With hooks, both sides
 * then trade a roster payload and a seed-record payload, each filtered to the accepted subnets,
 * before they finish the send half. The result is the set of admitted names, or none when nothing
 * was admitted or caught up or when a step before the payloads failed.
 */
#include "qel/daemon/seedproofx.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/wire.hpp"

namespace qel::daemon {
namespace {

using net::mesh::Bytes32;
using net::mesh::MeshKey;
using net::mesh::ProofContext;
using net::mesh::ProofRole;
using net::mesh::SeedProofMsg;
using ProofEntries = std::vector<SeedProofMsg::ProofEntry>;

// Decision byte of a run without hooks.
constexpr std::uint8_t NO_HOOKS_DECISION = 3;

// Keys into the borrowed subnet list; a later subnet of the same name replaces an earlier one.
using SubnetsByName = std::unordered_map<std::string_view, const ProofSubnet*>;

// This side's two directions of the exchange's stream.
struct ProofStream {
    // Both halves come from the one open_bi or accept_bi call of the run; every frame of the run
    // goes through this pair.
    quic::SendStream send;
    quic::RecvStream recv;
};

// What both sides bind every proof of a run to besides the subnet and the seed.
struct RunParties {
    // The keys are ordered by role, not by side, so both ends fill them the same way and their
    // proof contexts match.
    proto::PublicKey dialer_key;
    proto::PublicKey acceptor_key;
    // Both nonces start zeroed; each side sets its own nonce when it writes its Offer, and the
    // peer's nonce from the Offer it reads.
    Bytes32 dialer_nonce{};
    Bytes32 acceptor_nonce{};
};

// The proof material of one seed of one subnet.
struct ProofInput {
    ProofContext context;
    MeshKey mesh_key;

    // The name is copied into the context and the mesh key is derived from the seed, the name and
    // the epoch; the seed itself is not kept.
    ProofInput(os::ByteView seed, std::string_view name, std::uint64_t epoch, const RunParties& parties)
        : context{std::string(name),    epoch,
                  parties.dialer_key,   parties.acceptor_key,
                  parties.dialer_nonce, parties.acceptor_nonce},
          mesh_key(net::mesh::derive_mesh_key(seed, name, epoch)) {}

    std::uint64_t epoch() const { return context.epoch; }
};

// `previous` is set only when the subnet has a previous seed, and its proofs are then sent
// alongside the current seed's.
struct SubnetProofInputs {
    std::string name;
    ProofInput current;
    std::optional<ProofInput> previous;
};

// Each side draws one nonce per run, just before it writes its Offer.
Bytes32 random_nonce() {
    Bytes32 nonce;
    crypto::random_bytes(nonce);
    return nonce;
}

// ---- frames ---------------------------------------------------------------------------------------

// None when the stream fails or ends, or the announced length is 0 or above `max`; the body is
// allocated only once its length has passed that check.
rt::Task<std::optional<os::Bytes>> read_proof_frame(quic::RecvStream& recv, std::size_t max) {
    const net::ReadExact read_exact = net::read_exact_from(recv);
    // The pairing reader applies the length check; `read_exact` lets it pull bytes from the
    // receive half.
    auto body = co_await net::pairing::read_frame_body(read_exact, max);
    // The reason of a failure is dropped, so callers only see that no frame came.
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

// The frame layout is the pairing stream's; no limit of its own is checked.
rt::Task<bool> write_proof_frame(quic::SendStream& send, os::ByteView body) {
    // Only success is reported; the error value is not passed on.
    auto written = co_await net::pairing::write_frame(send, body);
    co_return written.has_value();
}

rt::Task<bool> write_message(quic::SendStream& send, const SeedProofMsg& msg) {
    // The whole encoded message goes out as the body of one frame.
    const os::Bytes body = msg.encode();
    co_return co_await write_proof_frame(send, body);
}

// The next frame as a message of kind `M`; none for a failed read, an undecodable body or another kind.
template <class M>
rt::Task<std::optional<M>> read_message(quic::RecvStream& recv) {
    // PROOF_FRAME_MAX bounds every frame of the exchange, and the payload frames are read with the
    // same limit.
    auto body = co_await read_proof_frame(recv, PROOF_FRAME_MAX);
    if (!body) co_return std::nullopt;
    auto msg = SeedProofMsg::decode(*body);
    if (!msg) co_return std::nullopt;
    // A well-formed message of the wrong kind gives none just like a broken one, so it ends the
    // run in the same way.
    auto* m = std::get_if<M>(&msg->body);
    if (!m) co_return std::nullopt;
    co_return std::move(*m);
}

rt::Task<bool> write_offer(quic::SendStream& send, const Bytes32& nonce, std::vector<std::string> names) {
    const SeedProofMsg msg{SeedProofMsg::Offer{nonce, std::move(names)}};
    co_return co_await write_message(send, msg);
}

// The result of finishing is ignored: the outcome of the run does not depend on it.
rt::Task<void> finish(quic::SendStream& send) { (void)co_await send.finish(); }

// ---- proofs and verdicts --------------------------------------------------------------------------

std::optional<std::vector<SubnetProofInputs>> build_proof_inputs(const std::vector<std::string>& shared,
                                                                 const SubnetsByName& by_name,
                                                                 const RunParties& parties) {
    // Entries follow the order of `shared`, so entry k lines up with the k-th Proofs frame of
    // either side.
    std::vector<SubnetProofInputs> out;
    out.reserve(shared.size());
    for (const std::string& name : shared) {
        auto found = by_name.find(name);
        // A shared name not held here fails the whole build; the dialer checks this beforehand,
        // and the acceptor's list holds only names it holds.
        if (found == by_name.end()) return std::nullopt;
        const ProofSubnet& subnet = *found->second;
        SubnetProofInputs inputs{name, ProofInput(subnet.seed, name, subnet.epoch, parties), std::nullopt};
        // A previous seed gives a second input that is bound to the same parties but carries its
        // own epoch.
        if (subnet.previous)
            inputs.previous.emplace(subnet.previous->seed, name, subnet.previous->epoch, parties);
        out.push_back(std::move(inputs));
    }
    return out;
}

ProofEntries proof_tags(const SubnetProofInputs& inputs, ProofRole role) {
    // The current seed's entry comes first, then the previous seed's if there is one; each entry
    // carries its epoch so that the peer can match it.
    ProofEntries out{{inputs.current.epoch(),
                      net::mesh::compute_proof(inputs.current.context, inputs.current.mesh_key, role)}};
    if (inputs.previous) {
        out.push_back({inputs.previous->epoch(),
                       net::mesh::compute_proof(inputs.previous->context, inputs.previous->mesh_key, role)});
    }
    return out;
}

// Only entries of the seed's own epoch are verified.
bool proves(const ProofInput& input, const ProofEntries& entries, ProofRole peer_role) {
    // One verified entry is enough; the entries may come in any order, and those that do not match
    // are skipped.
    return std::any_of(entries.begin(), entries.end(), [&](const SeedProofMsg::ProofEntry& e) {
        return e.epoch == input.epoch() &&
               net::mesh::verify_proof(input.context, input.mesh_key, peer_role, e.proof);
    });
}

// Without hooks the result is NO_HOOKS_DECISION; with hooks but no admission callback every subnet
// is admitted; otherwise the callback's decision is passed on as its byte value.
std::uint8_t admission_decision(const std::optional<SeedProofHooks>& hooks, std::string_view subnet,
                                std::string_view peer_hex) {
    if (!hooks) return NO_HOOKS_DECISION;
    if (!hooks->admission) return static_cast<std::uint8_t>(AdmissionDecision::Admit);
    return static_cast<std::uint8_t>((*hooks->admission)(subnet, peer_hex));
}

// The admission callback is asked for every shared subnet, also when the peer proved nothing.
ProofClassification classify_subnets(const std::vector<SubnetProofInputs>& inputs,
                                     const std::vector<ProofEntries>& received, ProofRole peer_role,
                                     std::string_view peer_hex, const std::optional<SeedProofHooks>& hooks) {
    ProofClassification out;
    // Both lists have the same length when they come from trade_proofs; the bound keeps indexing
    // inside the shorter list otherwise.
    for (std::size_t k = 0; k < std::min(inputs.size(), received.size()); ++k) {
        const SubnetProofInputs& in = inputs[k];
        const bool current = proves(in.current, received[k], peer_role);
        // The previous seed is checked only when this side has one; the current and previous
        // checks are made independently of each other.
        const bool previous = in.previous && proves(*in.previous, received[k], peer_role);
        // For example, a peer that proves only the previous seed under Admit lands in catch_up;
        // the same proof under Deny, or under a decision byte other than Admit, Deny or
        // NO_HOOKS_DECISION, is excluded.
        switch (classify(current, previous, admission_decision(hooks, in.name, peer_hex))) {
            case ProofVerdict::Admitted:
                out.admitted.insert(in.name);
                break;
            case ProofVerdict::CatchUp:
                out.catch_up.push_back(in.name);
                break;
            case ProofVerdict::Excluded:
                break;
        }
    }
    return out;
}

// Admitted or caught up here: only these subnets' records from the peer reach a sink.
bool accepted(const ProofClassification& c, std::string_view name) {
    // `admitted` is looked up by a std::string built from the name, while `catch_up` is a vector
    // and takes a linear search.
    return c.admitted.contains(std::string(name)) ||
           std::find(c.catch_up.begin(), c.catch_up.end(), name) != c.catch_up.end();
}

// ---- rosters and seed records ---------------------------------------------------------------------

// One payload each way. The dialer writes first and reads nothing when its write failed; the acceptor
// reads first and writes whatever the read gave, without looking at the write's result. A payload that
// does not arrive whole is not handed on.
template <class MakeOwn, class TakePeer>
rt::Task<void> trade_payloads(ProofStream& stream, ProofRole role, const MakeOwn& make_own,
                              const TakePeer& take_peer) {
    if (role == ProofRole::Dialer) {
        // When the dialer's write fails, only this payload trade ends; the run goes on to the next
        // trade and to finishing.
        const os::Bytes own = make_own();
        if (!co_await write_proof_frame(stream.send, own)) co_return;
        auto peer = co_await read_proof_frame(stream.recv, PROOF_FRAME_MAX);
        if (peer) take_peer(*peer);
    } else {
        auto peer = co_await read_proof_frame(stream.recv, PROOF_FRAME_MAX);
        if (peer) take_peer(*peer);
        // The acceptor builds its own payload only after the peer's payload has been read and
        // handed on.
        const os::Bytes own = make_own();
        (void)co_await write_proof_frame(stream.send, own);
    }
}

rt::Task<void> exchange_rosters(ProofStream& stream, ProofRole role, const SeedProofHooks& hooks,
                                const json::Value& own_addr, const ProofClassification& c) {
    auto make_own = [&] {
        store::RosterSnapshot own;
        // The source is given only the admitted subnets, not the caught-up ones, together with
        // this side's address; without a source an empty snapshot is sent, so the peer still gets
        // its frame.
        if (hooks.roster_source) own = (*hooks.roster_source)(c.admitted, own_addr);
        return encode_roster_payload(own.first, own.second);
    };
    auto take_peer = [&](os::ByteView body) {
        auto roster = decode_roster_payload(body);
        if (!roster) return;
        auto [members, tombstones] = std::move(*roster);
        // A payload that does not decode is dropped whole; of one that does, members and
        // tombstones of subnets not accepted here are dropped before the sink sees them.
        std::erase_if(members, [&](const store::RosterEntry& m) { return !accepted(c, m.subnet); });
        std::erase_if(tombstones, [&](const store::Tombstone& t) { return !accepted(c, t.subnet); });
        if (hooks.roster_sink) (*hooks.roster_sink)(std::move(members), std::move(tombstones));
    };
    co_await trade_payloads(stream, role, make_own, take_peer);
}

// This side's current seed of every subnet in which the peer proved only the previous one.
std::vector<SeedRecord> collect_seed_records(const std::vector<std::string>& catch_up,
                                             const SubnetsByName& by_name) {
    std::vector<SeedRecord> out;
    for (const std::string& name : catch_up) {
        auto found = by_name.find(name);
        // A record carries the subnet's current seed and epoch, never the previous ones; every
        // catch_up name comes from `shared`, so the lookup finds it.
        if (found != by_name.end()) out.push_back({name, found->second->seed, found->second->epoch});
    }
    return out;
}

rt::Task<void> exchange_seed_records(ProofStream& stream, ProofRole role, const SeedProofHooks& hooks,
                                     const ProofClassification& c, const SubnetsByName& by_name) {
    // A side with nothing to catch up still sends a frame, holding an empty record list, so the
    // other side's read is answered.
    auto make_own = [&] { return encode_seed_records(collect_seed_records(c.catch_up, by_name)); };
    auto take_peer = [&](os::ByteView body) {
        auto records = decode_seed_records(body);
        // Without a seed sink the records are decoded and then dropped.
        if (!records || !hooks.seed_sink) return;
        for (const SeedRecord& r : *records) {
            // The sink is called once per record whose subnet is admitted or caught up here.
            if (accepted(c, r.name)) (*hooks.seed_sink)(r.name, r.seed, r.epoch);
        }
    };
    co_await trade_payloads(stream, role, make_own, take_peer);
}

// ---- the two sides --------------------------------------------------------------------------------

// One Proofs frame per subnet, in shared-list order; false at the first failed write.
rt::Task<bool> write_proofs(quic::SendStream& send, ProofRole role,
                            const std::vector<SubnetProofInputs>& inputs) {
    for (const SubnetProofInputs& in : inputs) {
        // Each frame holds the entries that proof_tags gives for this side's own role.
        const SeedProofMsg msg{SeedProofMsg::Proofs{proof_tags(in, role)}};
        if (!co_await write_message(send, msg)) co_return false;
    }
    co_return true;
}

// The dialer writes all its Proofs frames before it reads any, the acceptor reads all before it writes:
// whenever one side writes, the other reads. None on the first failed read or write.
rt::Task<std::optional<std::vector<ProofEntries>>> trade_proofs(
    ProofStream& stream, ProofRole role, const std::vector<SubnetProofInputs>& inputs) {
    if (role == ProofRole::Dialer && !co_await write_proofs(stream.send, role, inputs))
        co_return std::nullopt;
    std::vector<ProofEntries> received;
    received.reserve(inputs.size());
    // Exactly one Proofs frame is expected per shared subnet; a frame of any other kind or a
    // stream that ends early fails the run.
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        auto proofs = co_await read_message<SeedProofMsg::Proofs>(stream.recv);
        if (!proofs) co_return std::nullopt;
        // Entry k is the peer's proof list for shared[k], the pairing that classify_subnets relies
        // on.
        received.push_back(std::move(proofs->entries));
    }
    if (role == ProofRole::Acceptor && !co_await write_proofs(stream.send, role, inputs))
        co_return std::nullopt;
    co_return received;
}

// Everything after the offers, the same on both sides but for the order of reads and writes.
rt::Task<std::optional<SubnetNames>> prove_and_trade(ProofStream& stream, ProofRole role,
                                                     const std::vector<std::string>& shared,
                                                     const SubnetsByName& by_name, const RunParties& parties,
                                                     std::string_view peer_hex,
                                                     const std::optional<SeedProofHooks>& hooks,
                                                     const json::Value& own_addr) {
    // The acceptor's `shared` is its own sorted answer and the dialer's is that same answer as
    // read, so both sides build their inputs in the same order.
    auto inputs = build_proof_inputs(shared, by_name, parties);
    if (!inputs) co_return std::nullopt;
    auto received = co_await trade_proofs(stream, role, *inputs);
    if (!received) co_return std::nullopt;
    // The peer's proofs are verified under the role opposite to this side's.
    const ProofRole peer_role = role == ProofRole::Dialer ? ProofRole::Acceptor : ProofRole::Dialer;
    ProofClassification classification = classify_subnets(*inputs, *received, peer_role, peer_hex, hooks);
    // Payloads are traded only with hooks, rosters before seed records, and each side reads and
    // writes the payload frames in that order.
    if (hooks) {
        co_await exchange_rosters(stream, role, *hooks, own_addr, classification);
        co_await exchange_seed_records(stream, role, *hooks, classification, by_name);
    }
    // Finishing follows both payload trades whatever their results, so a failed payload never
    // fails the run.
    co_await finish(stream.send);
    co_return exchange_outcome(std::move(classification));
}

rt::Task<std::optional<SubnetNames>> seed_proof_as_dialer(ProofStream& stream,
                                                          std::span<const ProofSubnet> subnets,
                                                          const SubnetsByName& by_name, RunParties parties,
                                                          std::string_view peer_hex,
                                                          const std::optional<SeedProofHooks>& hooks,
                                                          const json::Value& own_addr) {
    // The dialer's nonce is drawn here and travels in its Offer.
    parties.dialer_nonce = random_nonce();
    std::vector<std::string> names;
    names.reserve(subnets.size());
    // Every subnet is offered, in span order and with duplicate names kept.
    for (const ProofSubnet& s : subnets) names.push_back(s.name);
    if (!co_await write_offer(stream.send, parties.dialer_nonce, std::move(names))) co_return std::nullopt;

    auto answer = co_await read_message<SeedProofMsg::Offer>(stream.recv);
    if (!answer) co_return std::nullopt;
    parties.acceptor_nonce = answer->nonce;
    const std::vector<std::string>& shared = answer->subnet_names;
    // The answer must be a subset of what this side holds; an empty answer or a name not held here
    // ends the run after the send half is finished.
    const bool all_held =
        std::all_of(shared.begin(), shared.end(), [&](const std::string& n) { return by_name.contains(n); });
    if (shared.empty() || !all_held) {
        co_await finish(stream.send);
        co_return std::nullopt;
    }
    co_return co_await prove_and_trade(stream, ProofRole::Dialer, shared, by_name, parties, peer_hex, hooks,
                                       own_addr);
}

rt::Task<std::optional<SubnetNames>> seed_proof_as_acceptor(ProofStream& stream, const SubnetsByName& by_name,
                                                            RunParties parties, std::string_view peer_hex,
                                                            const std::optional<SeedProofHooks>& hooks,
                                                            const json::Value& own_addr) {
    auto offer = co_await read_message<SeedProofMsg::Offer>(stream.recv);
    if (!offer) co_return std::nullopt;
    parties.dialer_nonce = offer->nonce;

    // Held names only, in ascending bytewise order, each once.
    std::vector<std::string> shared;
    for (std::string& name : offer->subnet_names) {
        // A held name is moved out of the offer; names not held here are dropped without notice.
        if (by_name.contains(name)) shared.push_back(std::move(name));
    }
    std::sort(shared.begin(), shared.end());
    shared.erase(std::unique(shared.begin(), shared.end()), shared.end());

    parties.acceptor_nonce = random_nonce();
    // The answer is written even when it is empty, so the dialer learns that nothing is shared
    // before both sides finish.
    if (!co_await write_offer(stream.send, parties.acceptor_nonce, shared)) co_return std::nullopt;
    if (shared.empty()) {
        co_await finish(stream.send);
        co_return std::nullopt;
    }
    co_return co_await prove_and_trade(stream, ProofRole::Acceptor, shared, by_name, parties, peer_hex, hooks,
                                       own_addr);
}

}  // namespace

// Admit and NO_HOOKS_DECISION both turn a proof of the previous seed alone into catch-up; Deny
// excludes even a proof of the current seed; any other byte admits only a current proof. Example:
// proved_current false, proved_previous true, decision Admit gives CatchUp.
ProofVerdict classify(bool proved_current, bool proved_previous, std::uint8_t decision) {
    switch (decision) {
        case static_cast<std::uint8_t>(AdmissionDecision::Admit):
        case NO_HOOKS_DECISION:
            if (proved_current) return ProofVerdict::Admitted;
            return proved_previous ? ProofVerdict::CatchUp : ProofVerdict::Excluded;
        case static_cast<std::uint8_t>(AdmissionDecision::Deny):
            return ProofVerdict::Excluded;
        default:
            return proved_current ? ProofVerdict::Admitted : ProofVerdict::Excluded;
    }
}

// Caught-up subnets alone are enough for a result, but only the admitted names are returned, so
// that set can be empty.
std::optional<SubnetNames> exchange_outcome(ProofClassification classification) {
    if (classification.admitted.empty() && classification.catch_up.empty()) return std::nullopt;
    return std::move(classification.admitted);
}

rt::Task<std::optional<SubnetNames>> run_seed_proof_exchange(quic::Connection& connection,
                                                             const proto::PublicKey& own_key, ProofRole role,
                                                             std::span<const ProofSubnet> subnets,
                                                             const std::optional<SeedProofHooks>& hooks,
                                                             const json::Value& own_addr) {
    // The peer key comes from the connection's remote id; an id that does not form a key ends the
    // run before any stream is opened.
    auto peer = proto::PublicKey::from_bytes(connection.remote_id().bytes);
    if (!peer) co_return std::nullopt;
    const std::string peer_hex = peer->to_hex();
    const bool dialer = role == ProofRole::Dialer;
    // The dialer's key goes first on both ends, so both ends build the same RunParties.
    const RunParties parties{dialer ? own_key : *peer, dialer ? *peer : own_key, {}, {}};

    SubnetsByName by_name;
    // insert_or_assign lets the last subnet of a name win; the map points into `subnets`, which
    // must outlive the run.
    for (const ProofSubnet& s : subnets) by_name.insert_or_assign(s.name, &s);

    std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::Error> halves;
    if (dialer) {
        // The dialer opens the stream and the acceptor waits for the peer to open it; a failure on
        // either side gives none.
        halves = co_await connection.open_bi();
    } else {
        halves = co_await connection.accept_bi();
    }
    if (!halves) co_return std::nullopt;
    ProofStream stream{std::move(halves->first), std::move(halves->second)};
    if (dialer) {
        co_return co_await seed_proof_as_dialer(stream, subnets, by_name, parties, peer_hex, hooks, own_addr);
    }
    co_return co_await seed_proof_as_acceptor(stream, by_name, parties, peer_hex, hooks, own_addr);
}

rt::Task<std::optional<SubnetNames>> accept_seed_proof(quic::Connection& connection,
                                                       const proto::PublicKey& own_key,
                                                       std::span<const ProofSubnet> subnets,
                                                       const std::optional<SeedProofHooks>& hooks,
                                                       const json::Value& own_addr, rt::Duration limit) {
    // The exchange always runs in the acceptor role here, bounded by `limit`.
    auto outcome = co_await rt::timeout(
        limit, run_seed_proof_exchange(connection, own_key, ProofRole::Acceptor, subnets, hooks, own_addr));
    // Running out of time gives none, as does a run that yields none by itself.
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

}  // namespace qel::daemon
