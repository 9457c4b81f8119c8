/*
 * Tests the seed-proof exchange over one real QUIC connection on loopback. Each side holds
 * ProofSubnets of name, seed, epoch and optional previous seed. The sides swap offers carrying a
 * nonce, settle on a shared list of names, and send one proof per shared name keyed by a mesh key
 * derived from seed, name and epoch. classify turns what the peer proved, together with the
 * admission decision, into Admitted, CatchUp or Excluded, and exchange_outcome builds the result
 * from those verdicts. With hooks, rosters are exchanged and a peer proving only the previous seed
 * gets the current seed. NetLink owns the runtime, the endpoints and the connection. play lets the
 * test act as one side frame by frame, to read what the real side sends or to feed it wrong
 * frames.
 */
#include "qel/daemon/seedproofx.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/nethost.hpp"
#include "qel/net/endpoint.hpp"
#include "qel/testing/scripted_peer.hpp"  // the raw frame operations of a scripted peer

namespace qel::daemon {
namespace {

using net::mesh::Bytes32;
using net::mesh::ProofRole;
using net::mesh::SeedProofMsg;
using os::Bytes;
using test::LIMIT;
using Outcome = std::optional<SubnetNames>;
using ProofEntries = std::vector<SeedProofMsg::ProofEntry>;

// Two distinct 32-byte seeds.
const Bytes S1(32, 0x01);
const Bytes S2(32, 0x02);

// Arguments come as name, seed, epoch, previous but are placed into ProofSubnet's own order: name,
// seed, previous, epoch.
ProofSubnet subnet(std::string name, Bytes seed, std::uint64_t epoch,
                   std::optional<PreviousSeed> previous = std::nullopt) {
    return ProofSubnet{std::move(name), std::move(seed), std::move(previous), epoch};
}

// Current seed S2 of epoch 2, which replaced S1 of epoch 1.
ProofSubnet rotated(std::string name) { return subnet(std::move(name), S2, 2, PreviousSeed{S1, 1}); }

// Two endpoints on loopback and one net connection between them.
class NetLink {
  public:
    // A two-worker runtime; any failure here ends the process through os::fatal. Dialing and
    // accepting run together under test::both, because the connect completes only against a
    // running accept.
    NetLink() {
        auto runtime = rt::Runtime::create(2, "seedproof-test");
        if (!runtime) os::fatal(os::to_string(runtime.error()));
        runtime_ = std::move(*runtime);
        dialer_ep_ = bind(dialer_identity);
        acceptor_ep_ = bind(acceptor_identity);
        auto [dialled, accepted] = run(test::both(dial(), answer()));
        dialer = std::move(dialled);
        acceptor = std::move(accepted);
    }
    // The connection handles are released before either endpoint is closed.
    ~NetLink() {
        dialer = {};
        acceptor = {};
        runtime_->block_on(net::close(dialer_ep_));
        runtime_->block_on(net::close(acceptor_ep_));
    }

    // Blocks on `task`; one that has not ended after LIMIT stops the test run.
    template <class T>
    T run(rt::Task<T> task) {
        // Every task is bounded by LIMIT, so a stuck exchange ends the run with a message instead
        // of hanging.
        auto out = runtime_->block_on(rt::timeout(LIMIT, std::move(task)));
        if (!out) os::fatal("a task of the seed-proof test did not end");
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

    proto::PublicKey dialer_key() const { return dialer_identity.public_key(); }
    proto::PublicKey acceptor_key() const { return acceptor_identity.public_key(); }

    // Fixed identities built from two distinct bytes, so both keys are the same on every run.
    proto::Identity dialer_identity = test::identity_of(0x51);
    proto::Identity acceptor_identity = test::identity_of(0x52);
    quic::Connection dialer;
    quic::Connection acceptor;

  private:
    // Binds on loopback with relay disabled and NET_ALPN as the only protocol.
    net::NetEndpoint bind(const proto::Identity& identity) {
        auto bound =
            runtime_->block_on(net::bind_endpoint(identity, net::RelayChoice::disabled(), true,
                                                  {std::string(NET_ALPN)}, net::BindMode::loopback()));
        if (!bound) os::fatal("bind: " + net::to_string(bound.error()));
        return std::move(*bound);
    }
    rt::Task<quic::Connection> dial() {
        auto connection =
            co_await net::connect(dialer_ep_, net::endpoint_addr(acceptor_ep_), std::string(NET_ALPN));
        if (!connection) os::fatal("connect: " + net::to_string(connection.error()));
        co_return std::move(*connection);
    }
    rt::Task<quic::Connection> answer() {
        auto incoming = co_await net::accept(acceptor_ep_);
        if (!incoming) os::fatal("accept: endpoint closed");
        auto connecting = co_await incoming->accept();
        if (!connecting) os::fatal("accept: " + quic::to_string(connecting.error()));
        auto connection = co_await connecting->handshake();
        if (!connection) os::fatal("handshake: " + quic::to_string(connection.error()));
        co_return std::move(*connection);
    }

    std::unique_ptr<rt::Runtime> runtime_;
    net::NetEndpoint dialer_ep_;
    net::NetEndpoint acceptor_ep_;
};

// What one side's hooks were called with; the calls come from the runtime's workers.
struct HookCalls {
    // The hooks run on the runtime's workers, so every field is read and written under this mutex.
    // The struct is shared through shared_ptr so it outlives the hooks that hold it.
    std::mutex mutex;
    std::vector<std::pair<SubnetNames, json::Value>> roster_requests;
    std::vector<store::RosterSnapshot> rosters;
    std::vector<std::pair<std::string, std::string>> admissions;  // subnet, peer key
    std::vector<SeedRecord> seeds;
};

// Hooks that answer `decisions` (Admit for a subnet not named) and send `roster`.
SeedProofHooks recording_hooks(const std::shared_ptr<HookCalls>& calls, store::RosterSnapshot roster = {},
                               std::map<std::string, AdmissionDecision> decisions = {}) {
    // Each hook records its arguments under the lock. The roster source returns the same `roster`
    // whatever admitted list it is given, so any filtering seen at the sinks comes from the
    // exchange itself.
    SeedProofHooks hooks;
    hooks.roster_source = std::make_shared<const SeedProofHooks::RosterSource>(
        [calls, roster](const SubnetNames& admitted, const json::Value& own_addr) {
            std::lock_guard lock(calls->mutex);
            calls->roster_requests.emplace_back(admitted, own_addr);
            return roster;
        });
    hooks.roster_sink = std::make_shared<const SeedProofHooks::RosterSink>(
        [calls](std::vector<store::RosterEntry> members, std::vector<store::Tombstone> tombstones) {
            std::lock_guard lock(calls->mutex);
            calls->rosters.emplace_back(std::move(members), std::move(tombstones));
        });
    hooks.admission = std::make_shared<const SeedProofHooks::Admission>(
        [calls, decisions](std::string_view subnet, std::string_view peer) {
            std::lock_guard lock(calls->mutex);
            calls->admissions.emplace_back(subnet, peer);
            auto found = decisions.find(std::string(subnet));
            // A subnet with no entry in `decisions` is admitted.
            return found == decisions.end() ? AdmissionDecision::Admit : found->second;
        });
    hooks.seed_sink = std::make_shared<const SeedProofHooks::SeedSink>(
        [calls](std::string_view subnet, os::ByteView seed, std::uint64_t epoch) {
            std::lock_guard lock(calls->mutex);
            calls->seeds.push_back({std::string(subnet), Bytes(seed.begin(), seed.end()), epoch});
        });
    return hooks;
}

struct Side {
    // An empty subnet list, no hooks and a null address unless a test sets them.
    std::vector<ProofSubnet> subnets{};
    std::optional<SeedProofHooks> hooks{};
    json::Value addr = json::Value(nullptr);
};

// Both sides' runs at once: the dialer's outcome, then the acceptor's.
std::tuple<Outcome, Outcome> exchange(NetLink& link, const Side& dialer, const Side& acceptor) {
    // Both sides run concurrently, and the tuple holds the dialer's outcome first.
    return link.run(
        test::both(run_seed_proof_exchange(link.dialer, link.dialer_key(), ProofRole::Dialer, dialer.subnets,
                                           dialer.hooks, dialer.addr),
                   run_seed_proof_exchange(link.acceptor, link.acceptor_key(), ProofRole::Acceptor,
                                           acceptor.subnets, acceptor.hooks, acceptor.addr)));
}

store::RosterEntry member(std::string pubkey, std::string subnet) {
    return store::RosterEntry{std::move(pubkey), std::move(subnet), "host", "mid",
                              std::nullopt,      "1700000000",      3};
}

// ---- a peer played by the test, frame by frame ------------------------------------------------------

constexpr Bytes32 SCRIPT_NONCE = {0x5c, 0x5c, 0x5c, 0x5c};

// What the scripted side sends after the offers: Proofs frames for `prove`, in this order, or raw bytes.
struct Script {
    // against_acceptor and against_dialer overwrite the role, so the default matters only for
    // direct use.
    ProofRole role = ProofRole::Dialer;
    std::vector<std::string> names{};  // the dialer's offer, or the acceptor's shared list
    std::vector<ProofSubnet> prove{};
    // Bytes written as they are, ahead of any Proofs frames.
    std::optional<Bytes> raw{};
};

// What the scripted side read from the side under test.
struct Transcript {
    std::vector<std::string> offered;
    Bytes32 peer_nonce{};
    std::vector<ProofEntries> proofs;
    std::size_t other_frames = 0;
    std::string end;  // "finished", "reset", or the facility's text
};

// Reads up to `most` frames; SIZE_MAX means until the stream ends. A failed read stores its text
// in `end` and returns false. Frames that decode as Proofs are recorded, and every other frame,
// undecodable ones included, is only counted.
rt::Task<bool> read_frames(quic::RecvStream& recv, Transcript& out, std::size_t most) {
    for (std::size_t i = 0; i < most; ++i) {
        auto body = co_await test::take_frame(recv);
        if (!body) {
            out.end = body.error();
            co_return false;
        }
        auto msg = SeedProofMsg::decode(*body);
        auto* proofs = msg ? std::get_if<SeedProofMsg::Proofs>(&msg->body) : nullptr;
        if (proofs) {
            out.proofs.push_back(proofs->entries);
        } else {
            ++out.other_frames;
        }
    }
    co_return true;
}

// Sends one Proofs frame with a single entry for each ProofSubnet, in the given order. Each proof
// uses the shared base context with this subnet's name and epoch, and a key derived from its own
// seed, name and epoch.
rt::Task<void> send_script(quic::SendStream& send, const Script& script,
                           const net::mesh::ProofContext& base) {
    if (script.raw) co_await test::put_raw(send, *script.raw);
    for (const ProofSubnet& s : script.prove) {
        net::mesh::ProofContext ctx = base;
        ctx.subnet = s.name;
        ctx.epoch = s.epoch;
        const auto proof =
            net::mesh::compute_proof(ctx, net::mesh::derive_mesh_key(s.seed, s.name, s.epoch), script.role);
        const SeedProofMsg msg{SeedProofMsg::Proofs{{{s.epoch, proof}}}};
        co_await test::put_frame(send, msg.encode());
    }
}

// Plays `script` on `connection` and reads until the side under test ends its half of the stream.
rt::Task<Transcript> play(quic::Connection& connection, proto::PublicKey own, proto::PublicKey peer,
                          Script script) {
    // As dialer the script opens the stream and sends its offer first. As acceptor it accepts the
    // stream, reads the dialer's offer and only then answers, which matches the real sides' order.
    const bool dialer = script.role == ProofRole::Dialer;
    std::expected<std::pair<quic::SendStream, quic::RecvStream>, quic::Error> halves;
    if (dialer) {
        halves = co_await connection.open_bi();
    } else {
        halves = co_await connection.accept_bi();
    }
    if (!halves) os::fatal("scripted stream: " + quic::to_string(halves.error()));
    auto& [send, recv] = *halves;
    Transcript out;
    const SeedProofMsg own_offer{SeedProofMsg::Offer{SCRIPT_NONCE, script.names}};
    if (dialer) co_await test::put_frame(send, own_offer.encode());
    auto body = co_await test::take_frame(recv);
    if (!body) os::fatal("scripted offer read: " + body.error());
    const auto decoded = SeedProofMsg::decode(*body);
    if (!decoded || !std::holds_alternative<SeedProofMsg::Offer>(decoded->body))
        os::fatal("scripted offer: not an Offer");
    const auto& offer = std::get<SeedProofMsg::Offer>(decoded->body);
    out.offered = offer.subnet_names;
    out.peer_nonce = offer.nonce;
    if (!dialer) co_await test::put_frame(send, own_offer.encode());

    // The context always lists the dialer's key and nonce before the acceptor's, whichever side
    // the script plays, so both sides compute proofs over the same values.
    const net::mesh::ProofContext base{"",
                                       0,
                                       dialer ? own : peer,
                                       dialer ? peer : own,
                                       dialer ? SCRIPT_NONCE : out.peer_nonce,
                                       dialer ? out.peer_nonce : SCRIPT_NONCE};
    const std::size_t shared =
        script.names.size();  // as acceptor: the dialer sends one Proofs frame per name
    // The script sends nothing after its Proofs frames: a side under test that waits for more fails at
    // once instead of hanging the test.
    if (dialer || co_await read_frames(recv, out, shared)) {
        co_await send_script(send, script, base);
        co_await test::finish(send);
        co_await read_frames(recv, out, SIZE_MAX);
    }
    co_return out;
}

// ---- verdicts and outcomes --------------------------------------------------------------------------

TEST(SeedProofClassify, FollowsTheDecisionAndWhatThePeerProved) {
    using enum ProofVerdict;
    struct Case {
        std::uint8_t decision;
        ProofVerdict both, current, previous, neither;
    };
    // classify takes (proved current, proved previous, decision). Proving the current seed decides
    // the verdict whenever the decision admits. Proving only the previous seed gives CatchUp only
    // under Admit or without hooks. An unknown decision byte, 255, acts like AdmitCurrentOnly.
    const Case cases[] = {
        {0, Admitted, Admitted, CatchUp, Excluded},   // Admit
        {3, Admitted, Admitted, CatchUp, Excluded},   // no hooks
        {1, Excluded, Excluded, Excluded, Excluded},  // Deny
        {2, Admitted, Admitted, Excluded, Excluded},  // AdmitCurrentOnly
        {255, Admitted, Admitted, Excluded, Excluded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.decision));
        EXPECT_EQ(classify(true, true, c.decision), c.both);
        EXPECT_EQ(classify(true, false, c.decision), c.current);
        EXPECT_EQ(classify(false, true, c.decision), c.previous);
        EXPECT_EQ(classify(false, false, c.decision), c.neither);
    }
}

// An empty input gives no outcome. A name only in the first list makes the outcome present but
// empty, and the outcome holds only the names in the second list.
TEST(SeedProofOutcome, IsAbsentOnlyWhenNothingWasAdmittedOrCaughtUp) {
    EXPECT_EQ(exchange_outcome({}), std::nullopt);
    EXPECT_EQ(exchange_outcome({{"late"}, {}}), SubnetNames{});
    EXPECT_EQ(exchange_outcome({{"late"}, {"home"}}), SubnetNames{"home"});
}

// ---- two real sides -------------------------------------------------------------------------------

TEST(SeedProofExchange, TheSameCurrentSeedAdmitsOnBothSides) {
    // The same seed at the same epoch on both sides: each admits home.
    NetLink link;
    const Side side{{subnet("home", S1, 1)}};
    EXPECT_EQ(exchange(link, side, side), std::make_tuple(Outcome{{"home"}}, Outcome{{"home"}}));
}

TEST(SeedProofExchange, NoSharedNameOrNoProvedSeedGivesNoOutcomeOnEitherSide) {
    struct Case {
        const char* what;
        std::vector<ProofSubnet> dialer, acceptor;
    };
    // The name, the seed and the epoch must all agree for a proof to verify. A side with no
    // subnets shares nothing, so neither side gets an outcome.
    const Case cases[] = {
        {"no shared name", {subnet("home", S1, 1)}, {subnet("work", S1, 1)}},
        {"another seed", {subnet("home", S1, 1)}, {subnet("home", S2, 1)}},
        {"another epoch", {subnet("home", S1, 1)}, {subnet("home", S1, 2)}},
        {"no subnets", {}, {subnet("home", S1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetLink link;
        EXPECT_EQ(exchange(link, {c.dialer}, {c.acceptor}), std::make_tuple(Outcome{}, Outcome{}));
    }
}

// X holds S2 (epoch 2) after S1 (epoch 1); Y still holds S1. X catches Y up by sending S2.
TEST(SeedProofExchange, APeerWithThePreviousSeedIsCaughtUpAndGetsTheCurrentOne) {
    // The result must not depend on who dials. X holds S2 at epoch 2 with S1 at epoch 1 before it,
    // and Y holds S1 at epoch 1. Y admits home and its seed sink receives S2 with epoch 2, while
    // X's outcome is present but empty and X's sink receives nothing.
    for (const bool x_dials : {true, false}) {
        SCOPED_TRACE(x_dials ? "X dials" : "Y dials");
        NetLink link;
        auto x_calls = std::make_shared<HookCalls>();
        auto y_calls = std::make_shared<HookCalls>();
        const Side x{{rotated("home")}, recording_hooks(x_calls)};
        const Side y{{subnet("home", S1, 1)}, recording_hooks(y_calls)};
        auto [dialer_outcome, acceptor_outcome] = x_dials ? exchange(link, x, y) : exchange(link, y, x);
        const Outcome x_outcome = x_dials ? dialer_outcome : acceptor_outcome;
        const Outcome y_outcome = x_dials ? acceptor_outcome : dialer_outcome;

        EXPECT_EQ(x_outcome, SubnetNames{});  // present, but empty: catch-up only
        EXPECT_EQ(y_outcome, SubnetNames{"home"});
        EXPECT_EQ(y_calls->seeds, (std::vector<SeedRecord>{{"home", S2, 2}}));
        EXPECT_TRUE(x_calls->seeds.empty());
    }
}

// Four shared subnets with hooks on both sides; D dials, A accepts.
//   home:   the same seed on both sides: admitted on both.
//   late:   D rotated, A not: D catches A up, A admits.
//   strict: as late, but D admits only the current seed: excluded at D, so no seed goes to A.
//   denied: as late, but A denies it: D's seed for it and D's records of it reach no sink at A.
TEST(SeedProofExchange, VerdictsDecideWhichRecordsAndSeedsReachTheSinks) {
    NetLink link;
    auto d_calls = std::make_shared<HookCalls>();
    auto a_calls = std::make_shared<HookCalls>();
    const store::RosterSnapshot d_roster{
        {member("d1", "home"), member("d2", "late"), member("d3", "denied"), member("d4", "other")},
        {{"d5", "home", "1"}, {"d6", "denied", "2"}}};
    const store::RosterSnapshot a_roster{
        {member("a1", "strict"), member("a2", "other"), member("a3", "denied")}, {{"a4", "late", "3"}}};
    // D rotated "late", "strict" and "denied" to S2 at epoch 2, while A holds S1 at epoch 1 for
    // all of them. "other" exists only at A, so it never enters the shared list.
    const Side d{{subnet("home", S1, 1), rotated("late"), rotated("strict"), rotated("denied")},
                 recording_hooks(d_calls, d_roster, {{"strict", AdmissionDecision::AdmitCurrentOnly}}),
                 json::Value("d-addr")};
    const Side a{{subnet("home", S1, 1), subnet("late", S1, 1), subnet("strict", S1, 1),
                  subnet("denied", S1, 1), subnet("other", S1, 1)},
                 recording_hooks(a_calls, a_roster, {{"denied", AdmissionDecision::Deny}}),
                 json::Value("a-addr")};

    auto [d_outcome, a_outcome] = exchange(link, d, a);
    EXPECT_EQ(d_outcome, SubnetNames{"home"});
    EXPECT_EQ(a_outcome, (SubnetNames{"home", "late", "strict"}));

    // Each side asks about every shared subnet, in shared-list order, with the peer's key.
    const std::vector<std::string> shared{"denied", "home", "late", "strict"};
    // The shared list is sorted by name, so both sides are asked in the order denied, home, late,
    // strict.
    for (auto [calls, peer] :
         {std::pair{d_calls, link.acceptor_key()}, std::pair{a_calls, link.dialer_key()}}) {
        ASSERT_EQ(calls->admissions.size(), shared.size());
        for (std::size_t k = 0; k < shared.size(); ++k) {
            EXPECT_EQ(calls->admissions[k], std::make_pair(shared[k], peer.to_hex()));
        }
    }
    // The roster source is asked with each side's admitted names only; D admitted just home.
    EXPECT_EQ(d_calls->roster_requests,
              (std::vector<std::pair<SubnetNames, json::Value>>{{{"home"}, json::Value("d-addr")}}));
    EXPECT_EQ(a_calls->roster_requests, (std::vector<std::pair<SubnetNames, json::Value>>{
                                            {{"home", "late", "strict"}, json::Value("a-addr")}}));

    // A keeps home, late and strict; D keeps home and its catch-ups late and denied.
    ASSERT_EQ(a_calls->rosters.size(), 1u);
    // Both roster sources hand over every record. A keeps d1 and d2 and the home tombstone. It
    // drops d3 and d6 of denied and d4 of other.
    EXPECT_EQ(a_calls->rosters[0].first, (std::vector{member("d1", "home"), member("d2", "late")}));
    EXPECT_EQ(a_calls->rosters[0].second, (std::vector<store::Tombstone>{{"d5", "home", "1"}}));
    ASSERT_EQ(d_calls->rosters.size(), 1u);
    // D keeps a3 of denied and the late tombstone, and drops a1 of strict (excluded at D) and a2
    // of other.
    EXPECT_EQ(d_calls->rosters[0].first, std::vector{member("a3", "denied")});
    EXPECT_EQ(d_calls->rosters[0].second, (std::vector<store::Tombstone>{{"a4", "late", "3"}}));

    // D sent S2 for denied and late; only late reaches A's sink. A caught nobody up.
    EXPECT_EQ(a_calls->seeds, (std::vector<SeedRecord>{{"late", S2, 2}}));
    // A held only the previous seed everywhere, so it had no newer seed to send to D.
    EXPECT_TRUE(d_calls->seeds.empty());
}

// Both sides prove S2 at epoch 2, so each admits home. On the side with hooks, the roster source
// and admission hook are each called once, yet neither sink is called: the hookless peer sends no
// roster, and no catch-up seed is due.
TEST(SeedProofExchange, WithHooksOnOneSideOnlyNeitherSinkIsCalled) {
    for (const bool dialer_has_hooks : {true, false}) {
        SCOPED_TRACE(dialer_has_hooks ? "the dialer has hooks" : "the acceptor has hooks");
        NetLink link;
        auto calls = std::make_shared<HookCalls>();
        const Side with{{rotated("home")}, recording_hooks(calls, {{member("m", "home")}, {}})};
        const Side without{{subnet("home", S2, 2)}};
        auto outcomes = dialer_has_hooks ? exchange(link, with, without) : exchange(link, without, with);
        EXPECT_EQ(outcomes, std::make_tuple(Outcome{{"home"}}, Outcome{{"home"}}));
        EXPECT_EQ(calls->roster_requests.size(), 1u);
        EXPECT_EQ(calls->admissions.size(), 1u);
        EXPECT_TRUE(calls->rosters.empty());
        EXPECT_TRUE(calls->seeds.empty());
    }
}

// An Offer body is 41 bytes and the name: the dialer's Offer, and the acceptor's answer, are exactly
// `body` bytes long.
TEST(SeedProofExchange, AFrameOf65536BytesIsReadAndOneOf65537EndsTheRun) {
    // The name is body - 41 bytes, so the Offer body is exactly `body`. At 65536 both sides admit
    // the name; at 65537 neither gets an outcome.
    for (const std::size_t body : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(body);
        NetLink link;
        const Side side{{subnet(std::string(body - 41, 'n'), S1, 1)}};
        const Outcome expected = body == 65536 ? Outcome{{side.subnets[0].name}} : Outcome{};
        EXPECT_EQ(exchange(link, side, side), std::make_tuple(expected, expected));
    }
}

// A roster payload past the frame limit is not handed on; the run goes on and still has its outcome.
TEST(SeedProofExchange, ARosterFrameOf65537BytesReachesNoSink) {
    // `base` is the payload size when the single member's label is empty. The label is then filled
    // to body - base bytes, so the roster payload is exactly `body` bytes.
    store::RosterEntry big = member("m", "home");
    big.label.clear();
    const std::size_t base = encode_roster_payload(std::vector{big}, {}).size();
    for (const std::size_t body : {std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(body);
        NetLink link;
        big.label.assign(body - base, 'l');
        auto d_calls = std::make_shared<HookCalls>();
        auto a_calls = std::make_shared<HookCalls>();
        const Side d{{subnet("home", S1, 1)}, recording_hooks(d_calls, {{big}, {}})};
        const Side a{{subnet("home", S1, 1)}, recording_hooks(a_calls, {{member("a", "home")}, {}})};
        EXPECT_EQ(exchange(link, d, a), std::make_tuple(Outcome{{"home"}}, Outcome{{"home"}}));
        // At 65537 A's sink never sees D's roster, yet both still admit home and D still receives
        // A's roster.
        EXPECT_EQ(a_calls->rosters.size(), body == 65536 ? 1u : 0u);
        if (body == 65536) {
            EXPECT_EQ(a_calls->rosters[0].first, std::vector{big});
        }
        ASSERT_EQ(d_calls->rosters.size(), 1u);
        EXPECT_EQ(d_calls->rosters[0].first, std::vector{member("a", "home")});
    }
}

// ---- a scripted dialer against the acceptor ----------------------------------------------------------

std::tuple<Transcript, Outcome> against_acceptor(NetLink& link, Script script,
                                                 const std::vector<ProofSubnet>& acceptor_subnets) {
    // The test plays the dialer against a real acceptor without hooks and with a null address.
    script.role = ProofRole::Dialer;
    const std::optional<SeedProofHooks> no_hooks;
    const json::Value addr(nullptr);
    return link.run(
        test::both(play(link.dialer, link.dialer_key(), link.acceptor_key(), std::move(script)),
                   run_seed_proof_exchange(link.acceptor, link.acceptor_key(), ProofRole::Acceptor,
                                           acceptor_subnets, no_hooks, addr)));
}

// The acceptor answers with the held names, sorted and each once; the later of two subnets of one
// name is the one it proves with.
TEST(SeedProofAcceptor, AnswersTheSharedNamesInOrderAndProvesThemInThatOrder) {
    // "a" is held twice. The acceptor proves with the later one, S1 at epoch 1, rather than S2 at
    // epoch 9. The offer b, a, b, c reduces to the sorted, deduplicated names the acceptor holds:
    // a, b. "c" is not held, and "d" was not offered.
    NetLink link;
    const std::vector<ProofSubnet> held{subnet("b", S1, 1), subnet("a", S2, 9), subnet("d", S1, 1),
                                        subnet("a", S1, 1)};
    auto [transcript, outcome] = against_acceptor(
        link, {.names = {"b", "a", "b", "c"}, .prove = {subnet("a", S1, 1), subnet("b", S1, 1)}}, held);
    EXPECT_EQ(outcome, (SubnetNames{"a", "b"}));
    EXPECT_EQ(transcript.offered, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(transcript.proofs.size(), 2u);
    // Without hooks the acceptor's half ends right after its Proofs frames.
    EXPECT_EQ(transcript.other_frames, 0u);
    EXPECT_EQ(transcript.end, "finished");

    for (std::size_t k = 0; k < 2; ++k) {
        const std::string name = k == 0 ? "a" : "b";
        // Verifying with S1, epoch 1 and the Acceptor role confirms which of the two "a" subnets
        // was used.
        const net::mesh::ProofContext ctx{
            name, 1, link.dialer_key(), link.acceptor_key(), SCRIPT_NONCE, transcript.peer_nonce};
        ASSERT_EQ(transcript.proofs[k].size(), 1u);
        EXPECT_EQ(transcript.proofs[k][0].epoch, 1u);
        EXPECT_TRUE(net::mesh::verify_proof(ctx, net::mesh::derive_mesh_key(S1, name, 1), ProofRole::Acceptor,
                                            transcript.proofs[k][0].proof))
            << name;
    }
}

// The proofs arrive as b then a. Each is checked against its position in the shared list, so both
// fail and there is no outcome. The acceptor still sends its own two proofs.
TEST(SeedProofAcceptor, ProofsInAnotherOrderThanTheSharedListDoNotVerify) {
    NetLink link;
    const std::vector<ProofSubnet> held{subnet("a", S1, 1), subnet("b", S1, 1)};
    auto [transcript, outcome] = against_acceptor(
        link, {.names = {"a", "b"}, .prove = {subnet("b", S1, 1), subnet("a", S1, 1)}}, held);
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_EQ(transcript.proofs.size(), 2u);
}

TEST(SeedProofAcceptor, WithNoSharedNameAnswersAnEmptyListAndFinishes) {
    NetLink link;
    auto [transcript, outcome] = against_acceptor(link, {.names = {"x"}}, {subnet("a", S1, 1)});
    EXPECT_EQ(outcome, std::nullopt);
    EXPECT_TRUE(transcript.offered.empty());
    EXPECT_TRUE(transcript.proofs.empty());
    EXPECT_EQ(transcript.end, "finished");
}

Bytes frame_bytes(const SeedProofMsg& msg) { return test::frame_of(msg.encode()); }

TEST(SeedProofAcceptor, AProofFrameThatIsNotDueEndsTheRunBeforeItsOwnProofs) {
    // A Proofs body announcing three entries, three 40-byte zero entries, where the shared list
    // has one name.
    Bytes three_entries = {0x03, 0, 0, 0, 3};
    three_entries.resize(5 + 3 * 40, 0);
    Bytes announced_too_long;
    os::put_u32_be(announced_too_long, 65537);
    struct Case {
        const char* what;
        Bytes raw;
    };
    // Each case arrives where the dialer's single Proofs frame is due. The acceptor has already
    // sent its offer "a" and then resets the stream without sending any proofs.
    const Case cases[] = {
        {"Proofs with three entries", test::frame_of(three_entries)},
        {"an Offer", frame_bytes({SeedProofMsg::Offer{SCRIPT_NONCE, {"a"}}})},
        {"a Nonce", frame_bytes({SeedProofMsg::Nonce{SCRIPT_NONCE}})},
        {"a Proof", frame_bytes({SeedProofMsg::Proof{SCRIPT_NONCE}})},
        {"an undecodable body", test::frame_of({0x09})},
        {"a length of 0", Bytes(4, 0)},
        {"a length of 65537", announced_too_long},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetLink link;
        auto [transcript, outcome] =
            against_acceptor(link, {.names = {"a"}, .raw = c.raw}, {subnet("a", S1, 1)});
        EXPECT_EQ(outcome, std::nullopt);
        EXPECT_EQ(transcript.offered, std::vector<std::string>{"a"});
        EXPECT_TRUE(transcript.proofs.empty());
        EXPECT_EQ(transcript.end, "reset");
    }
}

// ---- a scripted acceptor against the dialer ----------------------------------------------------------

std::tuple<Outcome, Transcript> against_dialer(NetLink& link, const std::vector<ProofSubnet>& dialer_subnets,
                                               Script script) {
    // The test plays the acceptor against a real dialer without hooks.
    script.role = ProofRole::Acceptor;
    const std::optional<SeedProofHooks> no_hooks;
    const json::Value addr(nullptr);
    return link.run(
        test::both(run_seed_proof_exchange(link.dialer, link.dialer_key(), ProofRole::Dialer, dialer_subnets,
                                           no_hooks, addr),
                   play(link.acceptor, link.acceptor_key(), link.dialer_key(), std::move(script))));
}

// The dialer offers every name it holds, twice when it holds two subnets of one name.
TEST(SeedProofDialer, OffersAllItsNamesAndEndsAfterTheProofsWithoutHooks) {
    // The dialer offers its names in held order without removing repeats, so "b" appears twice. It
    // proves a and b, gets both, and finishes with no frame other than Proofs.
    NetLink link;
    const std::vector<ProofSubnet> held{subnet("b", S2, 9), subnet("a", S1, 1), subnet("b", S1, 1)};
    auto [outcome, transcript] =
        against_dialer(link, held, {.names = {"a", "b"}, .prove = {subnet("a", S1, 1), subnet("b", S1, 1)}});
    EXPECT_EQ(outcome, (SubnetNames{"a", "b"}));
    EXPECT_EQ(transcript.offered, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(transcript.proofs.size(), 2u);
    EXPECT_EQ(transcript.other_frames, 0u);
    EXPECT_EQ(transcript.end, "finished");
}

TEST(SeedProofDialer, ASharedListThatIsEmptyOrNamesAStrangerSubnetMakesItFinishWithoutProofs) {
    // An empty shared list, or one naming "zzz" that the dialer does not hold, makes the dialer
    // finish at once with no proofs and no outcome.
    for (const auto& names : {std::vector<std::string>{}, std::vector<std::string>{"a", "zzz"}}) {
        SCOPED_TRACE(names.size());
        NetLink link;
        auto [outcome, transcript] = against_dialer(link, {subnet("a", S1, 1)}, {.names = names});
        EXPECT_EQ(outcome, std::nullopt);
        EXPECT_TRUE(transcript.proofs.empty());
        EXPECT_EQ(transcript.other_frames, 0u);
        EXPECT_EQ(transcript.end, "finished");
    }
}

// ---- the acceptor's time limit ----------------------------------------------------------------------

// Ends only with the connection.
rt::Task<bool> open_and_say_nothing(quic::Connection& connection, bool write_part_of_a_length) {
    // Without a stream it just waits for the connection to close. Otherwise it opens a stream and
    // writes two of the four bytes of a frame length. Either way it returns only once the
    // connection closes.
    if (!write_part_of_a_length) {
        (void)co_await connection.closed();
        co_return false;
    }
    auto halves = co_await connection.open_bi();
    if (!halves) co_return false;
    const Bytes part{0, 0};
    (void)co_await halves->first.write_all(part);
    (void)co_await connection.closed();
    co_return true;
}

TEST(SeedProofLimit, APeerThatSaysNothingGetsNoOutcomeOnceTheLimitHasPassed) {
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "half a length" : "no stream");
        NetLink link;
        const std::vector<ProofSubnet> held{subnet("a", S1, 1)};
        const std::optional<SeedProofHooks> no_hooks;
        const json::Value addr(nullptr);
        // With a 50 ms limit the acceptor ends first, shown by index 0 of first_of, and returns no
        // outcome even though the peer never closes anything.
        auto silent =
            link.run(test::first_of(accept_seed_proof(link.acceptor, link.acceptor_key(), held, no_hooks,
                                                      addr, std::chrono::milliseconds(50)),
                                    open_and_say_nothing(link.dialer, partial)));
        ASSERT_EQ(silent.index(), 0u);
        EXPECT_EQ(std::get<0>(silent), std::nullopt);
    }
}

TEST(SeedProofLimit, ARunWithinTheLimitKeepsItsOutcome) {
    NetLink link;
    const std::vector<ProofSubnet> held{subnet("a", S1, 1)};
    const std::optional<SeedProofHooks> no_hooks;
    const json::Value addr(nullptr);
    // accept_seed_proof with its default limit still completes a normal run, and both sides admit
    // "a".
    auto outcomes = link.run(test::both(
        run_seed_proof_exchange(link.dialer, link.dialer_key(), ProofRole::Dialer, held, no_hooks, addr),
        accept_seed_proof(link.acceptor, link.acceptor_key(), held, no_hooks, addr)));
    EXPECT_EQ(outcomes, std::make_tuple(Outcome{{"a"}}, Outcome{{"a"}}));
}

}  // namespace
}  // namespace qel::daemon
