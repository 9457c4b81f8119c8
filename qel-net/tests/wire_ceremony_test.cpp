// The frames on the pairing stream and both ceremonies, over a loopback connection: each side against a
// scripted peer that writes chosen frames and tells what it read, and the two sides against each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/json/json.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/wire.hpp"
#include "qel/store/roster.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/scripted_peer.hpp"
#include "test_bytes.hpp"

namespace qel::net::pairing {
namespace {

using store::RosterEntry;
using store::RosterStore;
using store::SubnetStore;
using store::Tombstone;
using test::both;
using test::frame_of;
using test::LoopbackPair;
using test::put_frame;
using test::put_raw;
using test::read_rest;
using test::take_frame;
using test::u32_be;
using Seen = std::vector<std::string>;
using namespace std::chrono_literals;

// 3000 / 30 = 100, which is why STEP is 100. Expected limiter times below are written relative to
// NOW.
constexpr std::uint64_t NOW = 3000;  // step 100
constexpr std::uint64_t STEP = 100;
// The responder's stored epoch. It is sent in Announce and, unless a play overrides it, in Seed.
constexpr std::uint64_t EPOCH = 7;
const std::string SUBNET = "duetlink";

// Fills every byte of a seed with one value: 0x5a for the responder's SEED, and other values where
// a test needs a different seed.
SubnetSeed seed_of(std::uint8_t fill) {
    SubnetSeed s;
    s.fill(fill);
    return s;
}
const SubnetSeed SEED = seed_of(0x5a);
// The code the responder expects at STEP; the joiner sends it unless a test overrides it.
const std::string CODE = code_for_step(SEED, STEP);
// Picks a six-digit string that differs from CODE whatever CODE turns out to be.
const std::string WRONG_CODE = CODE == "000000" ? "000001" : "000000";

// Fields in order: a 64-character value made of digit, the subnet, label "host-<digit>", "mid", an
// optional address, a timestamp text, and the lease. The repeated digit makes entries easy to tell
// apart in expectations.
RosterEntry member(char digit, std::string subnet, std::optional<json::Value> address, std::uint64_t lease) {
    return RosterEntry{std::string(64, digit),
                       std::move(subnet),
                       std::string("host-") + digit,
                       "mid",
                       std::move(address),
                       "1700000000",
                       lease};
}

// The responder's roster: two members and a tombstone of the subnet, and one of each of another subnet.
RosterStore responder_roster() {
    RosterStore roster;
    // One member of "other" sits between a and b, so snapshot(SUBNET) is expected to yield only a
    // then b, with tombstone d.
    roster.members = {member('a', SUBNET, json::parse(R"({"id":"aa","addrs":[]})").value(), 3),
                      member('c', "other", std::nullopt, 1), member('b', SUBNET, std::nullopt, 5)};
    roster.tombstones = {{std::string(64, 'd'), SUBNET, "1700000001"}, {std::string(64, 'e'), "other", "1"}};
    return roster;
}

SubnetStore responder_subnets() {
    SubnetStore subnets;
    subnets.add(SUBNET, SEED, EPOCH).value();
    return subnets;
}

// snapshot returns the subnet's members and tombstones as a pair; these two helpers take one half
// each.
std::vector<RosterEntry> members_of(const RosterStore& roster) { return roster.snapshot(SUBNET).first; }
std::vector<Tombstone> tombstones_of(const RosterStore& roster) { return roster.snapshot(SUBNET).second; }

// The body as a T, if it is one.
template <class T>
std::optional<T> as(const Bytes& body) {
    // A decode failure and a different message kind both become nullopt, so callers cannot tell
    // which happened.
    auto msg = WireMsg::decode(body);
    if (!msg || !std::holds_alternative<T>(*msg)) return std::nullopt;
    return std::get<T>(std::move(*msg));
}

// The length prefix need not match rest's size. This lets tests build frames that claim more bytes
// than follow, or lengths outside the accepted range.
Bytes body_of_len(std::uint32_t len, Bytes rest) { return test::cat({u32_be(len), std::move(rest)}); }

// ---- the scripted responder -------------------------------------------------------------------------

// Where the scripted responder leaves the honest path: it writes `bytes` in place of that message and
// finishes its send half. At `Done` it first reads the joiner's Confirm and the end of its stream.
struct Departure {
    // At names the honest message being replaced; at Done the bytes replace both Done and Seed.
    enum class At { Announce, Spake2, Done } at;
    Bytes bytes;
};

std::optional<Departure> for_announce(Bytes b) { return Departure{Departure::At::Announce, std::move(b)}; }
std::optional<Departure> for_spake2(Bytes b) { return Departure{Departure::At::Spake2, std::move(b)}; }
std::optional<Departure> for_done(Bytes b) { return Departure{Departure::At::Done, std::move(b)}; }

using HeldStream = std::optional<std::pair<quic::SendStream, quic::RecvStream>>;

struct ResponderPlay {
    std::optional<Departure> departure;
    HeldStream* hold = nullptr;  // when given, the stream is kept open here after the departure
    std::string code = CODE;     // the code it answers Spake1 with
    // The epoch put in Seed, which may differ from the EPOCH sent in Announce.
    std::uint64_t seed_epoch = EPOCH;
    // A copy per play, so a test can change what Seed carries without touching the fixture's
    // stores.
    RosterStore roster = responder_roster();
};

struct Played {
    Seen seen;  // what the joiner wrote, then how its stream ended
    // Set only when the joiner's first frame decoded as a Hello.
    std::optional<Hello> hello;
};

// Writes bytes without framing and finishes the send half. It then appends everything the peer
// still sends, plus how its stream ended, to seen.
rt::Task<Seen> depart(quic::SendStream& send, quic::RecvStream& recv, Bytes bytes, Seen seen) {
    co_await put_raw(send, std::move(bytes));
    co_await test::finish(send);
    co_return co_await read_rest(recv, std::move(seen));
}

// Accepts the joiner's stream and walks the honest responder path: read Hello, send
// Announce(EPOCH), read Spake1, answer with respond()'s Spake2, read Confirm, then send Done and,
// if verified, Seed. A departure cuts this short at its point. A frame of the wrong kind before
// Spake2 goes through depart with empty bytes, so the joiner sees only the finish.
rt::Task<Played> play_responder(quic::Connection& connection, proto::PublicKey own_key, ResponderPlay play) {
    using At = Departure::At;
    // True only when a departure is set for exactly this point.
    auto departs_at = [&](At at) { return play.departure && play.departure->at == at; };
    Played out;
    auto accepted = co_await connection.accept_bi();
    // Failures before any exchange report only the error text.
    if (!accepted) co_return Played{{"accept_bi: " + quic::to_string(accepted.error())}, {}};
    auto& [send, recv] = *accepted;

    auto hello = co_await take_frame(recv);
    if (!hello) co_return Played{{hello.error()}, {}};
    out.seen.push_back(test::describe(*hello));
    out.hello = as<Hello>(*hello);
    // What is written at a departure comes first into a variable of its own: g++ 12 destroys a temporary
    // of a conditional inside a co_await twice.
    if (!out.hello || departs_at(At::Announce)) {
        // When reached because Hello did not decode, the bytes are empty and only the finish is
        // sent.
        Bytes bytes = departs_at(At::Announce) ? play.departure->bytes : Bytes{};
        out.seen = co_await depart(send, recv, std::move(bytes), out.seen);
        co_return out;
    }
    co_await put_frame(send, encode_announce(EPOCH));

    auto spake1_body = co_await take_frame(recv);
    // Keeps the Hello description and replaces the rest with the read error.
    if (!spake1_body) co_return Played{{out.seen[0], spake1_body.error()}, out.hello};
    out.seen.push_back(test::describe(*spake1_body));
    auto spake1 = as<Spake1>(*spake1_body);
    if (!spake1 || departs_at(At::Spake2)) {
        Bytes bytes = departs_at(At::Spake2) ? play.departure->bytes : Bytes{};
        out.seen = co_await depart(send, recv, std::move(bytes), out.seen);
        co_return out;
    }
    // The step comes from the joiner's Hello. Initiator is the peer's key and responder its own,
    // the same order the joiner uses at its end, so both sides build the same context.
    const PairingContext ctx{SUBNET, EPOCH, out.hello->step, remote_identity(connection).value(), own_key};
    // play.code may differ from CODE; the joiner's check of this Spake2 then fails as with a wrong
    // code.
    auto reply = respond(ctx, play.code, spake1->msg_a);
    if (!reply) {
        ADD_FAILURE() << "scripted respond: " << to_string(reply.error());
        co_return out;
    }
    co_await put_frame(send, encode_spake2(reply->msg_b, reply->tag_b));

    // The joiner writes nothing after Confirm (or its Abort) and finishes its half.
    auto last = co_await take_frame(recv);
    // Exactly one more frame is read, then read_rest drains the stream, so seen ends with how the
    // joiner's half ended.
    out.seen.push_back(last ? test::describe(*last) : last.error());
    out.seen = co_await read_rest(recv, std::move(out.seen));
    // Only a decoded Confirm counts. An Abort or any other frame leaves confirm empty, and the
    // responder then finishes without Done.
    const auto confirm = last ? as<Confirm>(*last) : std::nullopt;
    if (play.departure) {
        // Reached only for a Done departure, since the other departures returned earlier. Its
        // bytes are written whatever the joiner sent.
        co_await put_raw(send, play.departure->bytes);
        if (play.hold) {
            *play.hold = std::move(*accepted);
            co_return out;
        }
    } else if (confirm) {
        // verify consumes the state and checks the joiner's tag against the one derived from this
        // side's code and transcript.
        const bool verified = std::move(reply->state).verify(confirm->tag_a).has_value();
        co_await put_frame(send, encode_done(verified));
        // The lists come from play.roster filtered to SUBNET, and are sent only after Done(true).
        const auto sent = play.roster.snapshot(SUBNET);
        if (verified) co_await put_frame(send, encode_seed(SEED, play.seed_epoch, sent.first, sent.second));
    }
    co_await test::finish(send);
    co_return out;
}

// ---- the scripted joiner ----------------------------------------------------------------------------

struct JoinerPlay {
    std::string subnet = SUBNET;
    // The step sent in Hello. For the responder to confirm, code must be the code of this step.
    std::uint64_t step = STEP;
    std::optional<Intro> intro;
    std::optional<Bytes> raw_hello;    // written in place of the Hello frame, then the half is finished
    std::optional<Bytes> for_spake1;   // written in place of Spake1, then the half is finished
    std::optional<Bytes> for_confirm;  // written in place of Confirm (after a good Spake2)
    std::string code = CODE;
};

// Plays the joiner; what the responder wrote, described, then how its stream ended.
rt::Task<Seen> play_joiner(quic::Connection& connection, proto::PublicKey own_key, JoinerPlay play) {
    // Opens the stream and walks the honest joiner path: Hello, read Announce, Spake1 from
    // start_initiator with Announce's epoch, read Spake2, then Confirm. If the responder's Spake2
    // does not check out, it sends Abort(6, 0) instead of Confirm. Each raw_hello or for_* field
    // substitutes raw bytes at its point.
    auto opened = co_await connection.open_bi();
    if (!opened) co_return Seen{"open_bi: " + quic::to_string(opened.error())};
    auto& [send, recv] = *opened;
    // raw_hello replaces Hello entirely; the result is whatever the responder wrote before its
    // stream ended.
    if (play.raw_hello) co_return co_await depart(send, recv, *play.raw_hello, {});
    co_await put_frame(send, encode_hello(play.subnet, play.step, play.intro));

    auto announce_body = co_await take_frame(recv);
    if (!announce_body) co_return Seen{announce_body.error()};
    Seen seen{test::describe(*announce_body)};
    auto announce = as<Announce>(*announce_body);
    // A reply other than Announce, such as an Abort, is recorded and drained without writing
    // anything more.
    if (!announce) co_return co_await read_rest(recv, seen);
    if (play.for_spake1) co_return co_await depart(send, recv, *play.for_spake1, seen);

    // The epoch is taken from the responder's Announce, not from any local store.
    const PairingContext ctx{play.subnet, announce->epoch, play.step, own_key,
                             remote_identity(connection).value()};
    auto [state, msg_a] = start_initiator(ctx, play.code);
    co_await put_frame(send, encode_spake1(msg_a));

    auto spake2_body = co_await take_frame(recv);
    if (!spake2_body) co_return Seen{seen[0], spake2_body.error()};
    seen.push_back(test::describe(*spake2_body));
    auto spake2 = as<Spake2>(*spake2_body);
    if (!spake2) co_return co_await read_rest(recv, seen);
    // finish checks the responder's msg_b and tag against this side's code. A length error or tag
    // mismatch both leave finished empty.
    auto finished = std::move(state).finish(spake2->msg_b, spake2->tag_b);
    if (play.for_confirm) {
        co_await put_raw(send, *play.for_confirm);
    } else {
        Bytes confirm = finished ? encode_confirm(finished->tag_a) : encode_abort(6, 0);
        co_await put_frame(send, std::move(confirm));
    }
    co_await test::finish(send);
    co_return co_await read_rest(recv, seen);
}

// ---- the fixture ------------------------------------------------------------------------------------

class WireCeremony : public ::testing::Test {
  protected:
    // The joiner's side against a scripted responder.
    std::tuple<std::expected<void, WireError>, Played> join_scripted(ResponderPlay play,
                                                                     std::uint64_t now = NOW,
                                                                     std::uint64_t step_back = 0,
                                                                     std::optional<Intro> intro = {}) {
        // Runs the real joiner ceremony and play_responder together on the loopback pair and
        // returns both results as a tuple. step_back and intro go straight into the joiner's
        // Hello.
        return pair.run(
            both(run_joiner_ceremony(*pair.joiner, pair.joiner_key(), SUBNET, CODE, joiner_subnets,
                                     joiner_roster, now, step_back, std::move(intro)),
                 play_responder(*pair.responder, pair.responder_key(), std::move(play))));
    }

    // The responder's side against a scripted joiner.
    std::tuple<std::expected<PairedJoiner, WireError>, Seen> respond_scripted(JoinerPlay play,
                                                                              std::uint64_t now = NOW) {
        // The responder uses the fixture's subnets, roster and limiter. Limiter changes therefore
        // carry over between calls until a test resets limiter.
        return pair.run(
            both(run_responder_ceremony(*pair.responder, pair.responder_key(), subnets, roster, limiter, now),
                 play_joiner(*pair.joiner, pair.joiner_key(), std::move(play))));
    }

    // Both sides.
    std::tuple<std::expected<void, WireError>, std::expected<PairedJoiner, WireError>> pair_up(
        std::string code = CODE, std::uint64_t joiner_now = NOW, std::uint64_t step_back = 0,
        std::uint64_t responder_now = NOW, std::optional<Intro> intro = Intro{"joiner-host", "mid-j"}) {
        // The defaults give an honest pairing: the same code, the same now on both sides, and an
        // intro.
        return pair.run(
            both(run_joiner_ceremony(*pair.joiner, pair.joiner_key(), SUBNET, std::move(code), joiner_subnets,
                                     joiner_roster, joiner_now, step_back, std::move(intro)),
                 run_responder_ceremony(*pair.responder, pair.responder_key(), subnets, roster, limiter,
                                        responder_now)));
    }

    const LimiterEntry* limiter_entry() const {
        auto it = limiter.entries().find(SUBNET);
        // Null means the limiter never created an entry for SUBNET.
        return it == limiter.entries().end() ? nullptr : &it->second;
    }
    void expect_limiter(std::optional<std::uint64_t> active_since, std::uint64_t next_allowed,
                        std::uint32_t failures) const {
        ASSERT_NE(limiter_entry(), nullptr);
        // Field order as passed: when a running ceremony began (nullopt if none), the earliest
        // second the next may begin, and the failure count.
        EXPECT_EQ(*limiter_entry(), (LimiterEntry{active_since, next_allowed, failures}));
    }
    void expect_joiner_stores_untouched() const {
        EXPECT_TRUE(joiner_subnets.subnets.empty());
        EXPECT_TRUE(joiner_roster.members.empty());
        EXPECT_TRUE(joiner_roster.tombstones.empty());
    }

    LoopbackPair pair;
    // The joiner's stores.
    SubnetStore joiner_subnets;
    RosterStore joiner_roster;
    // The responder's.
    SubnetStore subnets = responder_subnets();
    RosterStore roster = responder_roster();
    RateLimiter limiter;
};

// What a failed ceremony returned: the debug form, for the error texts are the point.
template <class T>
std::string outcome(const std::expected<T, WireError>& r) {
    // debug_string yields forms such as TotpWindow or Protocol("..."), which the tests compare as
    // text.
    return r ? "ok" : debug_string(r.error());
}

// The facility's own text follows these; only the prefix is ours.
bool io_with_prefix(const std::string& outcome, std::string_view prefix) {
    // Io errors print as Io("<stage>: <transport text>"). The transport text is not fixed, so
    // matching stops after the stage.
    return outcome.starts_with("Io(\"" + std::string(prefix));
}

// ---- frames -----------------------------------------------------------------------------------------

// The writer opens a stream and writes `bytes`; the reader reads one frame and then the next `then` bytes.
struct FrameRead {
    std::expected<WireMsg, WireError> msg;
    Bytes after;
};
// Accepts one stream, reads one frame with read_frame, then tries to read exactly `then` more raw
// bytes. If that read fails, after stays empty.
rt::Task<FrameRead> read_one(quic::Connection& connection, std::size_t then) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) co_return FrameRead{std::unexpected(WireError::io(quic::to_string(accepted.error()))), {}};
    // Each co_await its own statement: g++ 12 mishandles one inside a braced initialiser.
    auto msg = co_await read_frame(accepted->second);
    Bytes after;
    if (then > 0) after = (co_await accepted->second.read_exact(then)).value_or(Bytes{});
    co_return FrameRead{std::move(msg), std::move(after)};
}
// No framing is added. The reader sees exactly these bytes followed by the end of the stream.
rt::Task<bool> write_raw(quic::Connection& connection, Bytes bytes) {
    auto opened = co_await connection.open_bi();
    if (!opened) co_return false;
    co_await put_raw(opened->first, std::move(bytes));
    co_await test::finish(opened->first);
    co_return true;
}

TEST_F(WireCeremony, FrameLengthsOutOfRangeAreRefusedBeforeTheBodyIsRead) {
    const Bytes marker{0xde, 0xad, 0xbe, 0xef};
    // 0 is below any frame, 65537 is one past MAX_FRAME_LEN (65536, as the seed test's message
    // shows), and 70000 is well beyond.
    for (std::uint32_t len : {0u, 65537u, 70000u}) {
        SCOPED_TRACE(len);
        // The reader asks for marker.size() raw bytes after the refused length, which shows where
        // its read position stopped.
        auto [read, written] = pair.run(both(read_one(*pair.responder, marker.size()),
                                             write_raw(*pair.joiner, body_of_len(len, marker))));
        ASSERT_TRUE(written);
        EXPECT_EQ(outcome(read.msg), "Protocol(\"frame length " + std::to_string(len) + " out of range\")");
        EXPECT_EQ(read.after, marker);  // still on the stream: nothing of the body was read
    }
}

TEST_F(WireCeremony, AFrameOfTheLargestLengthIsRead) {
    const Bytes msg_a(MAX_FRAME_LEN - 5, 0x41);  // tag byte and field length make up the rest
    const Bytes body = encode_spake1(msg_a);
    // One byte more would be refused as out of range.
    ASSERT_EQ(body.size(), MAX_FRAME_LEN);
    auto [read, written] =
        pair.run(both(read_one(*pair.responder, 0), write_raw(*pair.joiner, frame_of(body))));
    ASSERT_TRUE(read.msg.has_value()) << outcome(read.msg);
    EXPECT_EQ(std::get<Spake1>(*read.msg).msg_a, msg_a);
}

TEST_F(WireCeremony, ReadFrameReportsTheStreamAndTheDecoder) {
    const struct {
        Bytes bytes;
        std::string expected;
    } cases[] = {
        {{0, 0}, "Io(\"read len: "},
        {body_of_len(9, {2, 0, 0}), "Io(\"read body: "},
        {frame_of({9}), "Protocol(\"unknown frame tag 9\")"},
        {frame_of({2, 0, 0}), "Protocol(\"frame truncated\")"},
    };
    // Each case fails at a different stage. {0, 0} is half a length field. The next promises 9
    // body bytes but sends 3. Tag 9 is not a message kind, and tag 2 followed by two bytes runs
    // out before its field ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto [read, written] = pair.run(both(read_one(*pair.responder, 0), write_raw(*pair.joiner, c.bytes)));
        EXPECT_TRUE(outcome(read.msg).starts_with(c.expected)) << outcome(read.msg);
    }
}

// Either writes one framed body and then finishes, or sends Abort(2, 8) through send_abort, which
// finishes the stream itself per the test below.
rt::Task<std::expected<void, WireError>> write_then(quic::Connection& connection, Bytes body, bool abort) {
    auto opened = co_await connection.open_bi();
    if (!opened) co_return std::unexpected(WireError::io(quic::to_string(opened.error())));
    if (abort) co_return co_await send_abort(opened->first, 2, 8);
    auto written = co_await write_frame(opened->first, body);
    co_await test::finish(opened->first);
    co_return written;
}
rt::Task<Seen> read_all(quic::Connection& connection) {
    auto accepted = co_await connection.accept_bi();
    if (!accepted) co_return Seen{quic::to_string(accepted.error())};
    co_return co_await read_rest(accepted->second);
}

TEST_F(WireCeremony, WriteFrameChecksNoLimitAndLeavesTheStreamOpen) {
    // 70000 is past the reader's frame limit, yet write_frame is expected to send it: only the
    // reader checks lengths.
    const Bytes body(70000, 7);
    auto [written, seen] =
        pair.run(both(write_then(*pair.joiner, body, false), [](quic::Connection& c) -> rt::Task<Bytes> {
            auto s = co_await c.accept_bi();
            // Reads raw to the end, bypassing read_frame's limit. The cap of 100000 exceeds the
            // 70004 bytes sent.
            co_return (co_await s.value().second.read_to_end(100000)).value();
        }(*pair.responder)));
    ASSERT_TRUE(written.has_value()) << outcome(written);
    EXPECT_EQ(seen, test::cat({u32_be(70000), body}));
}

TEST_F(WireCeremony, SendAbortWritesTheAbortAndFinishes) {
    auto [sent, seen] = pair.run(both(write_then(*pair.joiner, {}, true), read_all(*pair.responder)));
    ASSERT_TRUE(sent.has_value()) << outcome(sent);
    EXPECT_EQ(seen, (Seen{"Abort(2,8)", "finished"}));
}

rt::Task<std::pair<std::string, std::string>> write_after_finish(quic::Connection& connection) {
    auto opened = co_await connection.open_bi();
    // One byte goes out before the finish, so both later writes target a finished stream and fail
    // at their first stage, the length prefix.
    co_await put_raw(opened.value().first, Bytes(1, 1));
    co_await test::finish(opened->first);
    auto frame = co_await write_frame(opened->first, encode_done(true));
    auto abort = co_await send_abort(opened->first, 5, 0);
    co_return std::pair(outcome(frame), outcome(abort));
}

TEST_F(WireCeremony, WritesOnAFinishedStreamFailWithTheLengthStage) {
    auto [frame, abort] = pair.run(write_after_finish(*pair.joiner));
    EXPECT_TRUE(io_with_prefix(frame, "write len: ")) << frame;
    EXPECT_TRUE(io_with_prefix(abort, "write len: ")) << abort;
}

TEST_F(WireCeremony, RemoteIdentityIsThePeersKey) {
    // Each end sees the other's key, the value both ceremony contexts take from remote_identity.
    EXPECT_EQ(remote_identity(*pair.joiner).value(), pair.responder_key());
    EXPECT_EQ(remote_identity(*pair.responder).value(), pair.joiner_key());
}

// ---- the joiner -------------------------------------------------------------------------------------

TEST_F(WireCeremony, JoinerPairsAndTakesTheSeedAsItComes) {
    ResponderPlay play;
    play.seed_epoch = 9;  // differs from Announce's; the Seed's is kept
    auto [joined, played] = join_scripted(std::move(play));
    ASSERT_TRUE(joined.has_value()) << outcome(joined);
    EXPECT_EQ(played.seen, (Seen{"Hello", "Spake1", "Confirm", "finished"}));

    ASSERT_EQ(joiner_subnets.subnets.size(), 1u);
    EXPECT_EQ(joiner_subnets.subnets[0].name, SUBNET);
    // The subnet store keeps the seed as hex.
    EXPECT_EQ(joiner_subnets.subnets[0].seed_hex, store::encode_seed_hex(SEED));
    EXPECT_EQ(joiner_subnets.subnets[0].epoch, 9u);
    // Members and tombstones are stored in the order snapshot returns them.
    EXPECT_EQ(joiner_roster.members, members_of(responder_roster()));
    EXPECT_EQ(joiner_roster.tombstones, tombstones_of(responder_roster()));
}

TEST_F(WireCeremony, JoinerKeepsAHeldSubnetAndMergesTheRoster) {
    // The joiner already holds SUBNET, with a different seed and epoch 2; the ceremony must not
    // replace it.
    joiner_subnets.add(SUBNET, seed_of(1), 2).value();
    const auto before = joiner_subnets.subnets;
    RosterEntry held = member('a', SUBNET, std::nullopt, 3);  // same lease epoch: stays as it is
    held.label = "held";
    joiner_roster.members = {held};
    // The held tombstone for d carries different text from the responder's, and is expected to
    // remain as held.
    joiner_roster.tombstones = {{std::string(64, 'd'), SUBNET, "older"}};

    auto [joined, played] = join_scripted({});
    ASSERT_TRUE(joined.has_value()) << outcome(joined);
    EXPECT_EQ(joiner_subnets.subnets, before);
    const auto received = members_of(responder_roster());
    // received is a then b. Held a keeps its label because its lease equals the received one, and
    // b is added after it.
    EXPECT_EQ(joiner_roster.members, (std::vector<RosterEntry>{held, received[1]}));
    EXPECT_EQ(joiner_roster.tombstones, (std::vector<Tombstone>{{std::string(64, 'd'), SUBNET, "older"}}));
}

TEST_F(WireCeremony, JoinerHelloCarriesTheStepAndTheIntro) {
    const struct {
        std::uint64_t now, step_back, step;
    } cases[] = {{59, 1, 0}, {20, 1, 0}, {90, 1, 2}, {NOW, 0, STEP}, {NOW, 1, STEP - 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " - " << c.step_back);
        ResponderPlay play;
        // The responder aborts right after Hello, so only the Hello's contents matter here.
        play.departure = for_announce(frame_of(encode_abort(4, 0)));
        // The Hello must carry exactly what was passed, whether or not it holds an intro.
        auto intro = c.step_back == 0 ? std::optional(Intro{"host", "mid"}) : std::nullopt;
        auto [joined, played] = join_scripted(std::move(play), c.now, c.step_back, intro);
        EXPECT_EQ(outcome(joined), "UnknownSubnet(\"duetlink\")");
        ASSERT_TRUE(played.hello.has_value());
        EXPECT_EQ(*played.hello, (Hello{SUBNET, c.step, intro}));
    }
}

// Every way the responder can end the joiner's ceremony early. The joiner finishes its send half only
// after Confirm or its own Abort; on every other failure it releases the stream unfinished.
TEST_F(WireCeremony, JoinerFailsAsTheResponderLeadsAndTouchesNoStore) {
    const Seen to_announce{"Hello", "reset"};
    const Seen to_spake2{"Hello", "Spake1", "reset"};
    const Seen to_done{"Hello", "Spake1", "Confirm", "finished"};
    // The joiner rejected Spake2 and said so with Abort(6, 0) before finishing.
    const Seen aborted{"Hello", "Spake1", "Abort(6,0)", "finished"};
    const Bytes done_true = frame_of(encode_done(true));
    // A Seed with empty lists, appended after Done where a case needs one.
    const Bytes seed = frame_of(encode_seed(SEED, EPOCH, {}, {}));
    const struct {
        std::string name;
        std::optional<Departure> departure;
        std::string expected;  // the debug form; for Io, its prefix
        Seen seen;
        std::string code = CODE;
    } cases[] = {
        {"busy", for_announce(frame_of(encode_abort(1, 0))), "Refused(Busy)", to_announce},
        {"rate limited", for_announce(frame_of(encode_abort(2, 8))), "Refused(RateLimited(8))", to_announce},
        {"step window", for_announce(frame_of(encode_abort(3, 0))), "TotpWindow", to_announce},
        {"unknown subnet", for_announce(frame_of(encode_abort(4, 77))), "UnknownSubnet(\"duetlink\")",
         to_announce},
        {"handshake failed", for_announce(frame_of(encode_abort(5, 0))), "Spake(ConfirmFailed)", to_announce},
        {"confirm failed", for_announce(frame_of(encode_abort(6, 0))), "Spake(ConfirmFailed)", to_announce},
        {"abort reason 0", for_announce(frame_of(encode_abort(0, 0))), "Protocol(\"unknown abort reason 0\")",
         to_announce},
        {"abort reason 7", for_announce(frame_of(encode_abort(7, 0))), "Protocol(\"unknown abort reason 7\")",
         to_announce},
        {"abort reason 9", for_announce(frame_of(encode_abort(9, 0))), "Protocol(\"unknown abort reason 9\")",
         to_announce},
        {"Done for Announce", for_announce(done_true), "Protocol(\"expected Announce, got Done\")",
         to_announce},
        {"length 0", for_announce(u32_be(0)), "Protocol(\"frame length 0 out of range\")", to_announce},
        {"length 65537", for_announce(u32_be(65537)), "Protocol(\"frame length 65537 out of range\")",
         to_announce},
        {"undecodable", for_announce(frame_of({8})), "Protocol(\"unknown frame tag 8\")", to_announce},
        {"ends before Announce", for_announce({}), "Io(\"read len: ", to_announce},
        {"abort for Spake2", for_spake2(frame_of(encode_abort(2, 5))), "Refused(RateLimited(5))", to_spake2},
        {"Announce for Spake2", for_spake2(frame_of(encode_announce(1))),
         "Protocol(\"expected Spake2, got Announce\")", to_spake2},
        {"short Spake2", for_spake2(frame_of(encode_spake2(Bytes(32, 0x42), Tag{}))),
         "Spake(Handshake(\"invalid length\"))", aborted},
        {"wrong code", std::nullopt, "Spake(ConfirmFailed)", aborted, WRONG_CODE},
        {"Done false", for_done(test::cat({frame_of(encode_done(false)), seed})), "Spake(ConfirmFailed)",
         to_done},
        {"abort for Done", for_done(frame_of(encode_abort(1, 0))), "Refused(Busy)", to_done},
        {"Seed for Done", for_done(seed), "Protocol(\"expected Done, got Seed\")", to_done},
        {"abort for Seed", for_done(test::cat({done_true, frame_of(encode_abort(5, 0))})),
         "Protocol(\"expected Seed, got Abort\")", to_done},
        {"ends after Done", for_done(done_true), "Io(\"read len: ", to_done},
        {"Seed cut short", for_done(test::cat({done_true, body_of_len(40, {7})})),
         "Io(\"read body: ", to_done},
    };
    // Abort reasons as the table maps them: 1 Busy, 2 RateLimited with the second value as the
    // wait, 3 TotpWindow, 4 UnknownSubnet, and 5 and 6 ConfirmFailed. The second value is ignored
    // for reason 4. Reasons 0, 7 and 9 are protocol errors.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponderPlay play;
        play.departure = c.departure;
        play.code = c.code;
        auto [joined, played] = join_scripted(std::move(play));
        // Io outcomes carry transport text after their stage, so only the prefix is compared; all
        // other outcomes must match exactly.
        EXPECT_TRUE(outcome(joined).starts_with(c.expected)) << outcome(joined);
        if (!c.expected.starts_with("Io(")) {
            EXPECT_EQ(outcome(joined), c.expected);
        }
        EXPECT_EQ(played.seen, c.seen);
        // In every case, including those where Done(true) arrived first, the joiner's stores stay
        // empty.
        expect_joiner_stores_untouched();
    }
}

rt::Task<std::expected<void, WireError>> join_after_close(LoopbackPair& pair, SubnetStore& subnets,
                                                          RosterStore& roster) {
    // The responder closes first and the joiner waits for the close to arrive, so its open_bi
    // fails.
    pair.responder->close(0, "gone");
    co_await pair.joiner->closed();
    co_return co_await run_joiner_ceremony(*pair.joiner, pair.joiner_key(), SUBNET, CODE, subnets, roster,
                                           NOW, 0, std::nullopt);
}

TEST_F(WireCeremony, JoinerReportsAStreamThatCannotBeOpened) {
    auto joined = pair.run(join_after_close(pair, joiner_subnets, joiner_roster));
    EXPECT_TRUE(io_with_prefix(outcome(joined), "open_bi: ")) << outcome(joined);
    expect_joiner_stores_untouched();

    // The facility's error travels with its text: a caller can tell how the connection ended.
    ASSERT_FALSE(joined.has_value());
    const std::optional<quic::Error>& cause = joined.error().io_cause;
    ASSERT_TRUE(cause.has_value());
    // The text is the stage prefix joined to the transport's message, and io_cause keeps the
    // transport's structured error.
    EXPECT_EQ(joined.error().text, "open_bi: " + cause->message);
    EXPECT_EQ(cause->kind, quic::Error::Kind::ConnectionLost);
    // Code 0 and "gone" come from the close at the start of join_after_close.
    EXPECT_EQ(cause->close, (quic::CloseReason{quic::CloseReason::Kind::PeerApplication, 0, "gone"}));
}

// ---- the responder ----------------------------------------------------------------------------------

const Seen RESPONDER_PAIRED{"Announce(7)", "Spake2", "Done(true)", "Seed(2,1)", "finished"};

TEST_F(WireCeremony, ResponderHandsOverTheSubnetAndReportsTheJoiner) {
    JoinerPlay play;
    play.intro = Intro{"joiner-host", "mid-j"};
    auto [paired, seen] = respond_scripted(play);
    ASSERT_TRUE(paired.has_value()) << outcome(paired);
    // The joiner's key appears in hex, with the subnet and the intro from its Hello.
    EXPECT_EQ(*paired, (PairedJoiner{pair.joiner_key().to_hex(), SUBNET, play.intro}));
    // Seed(2,1) counts SUBNET's two members and one tombstone out of the roster's three members
    // and two tombstones.
    EXPECT_EQ(seen, RESPONDER_PAIRED);
    // A success leaves no active ceremony and no failure.
    expect_limiter(std::nullopt, 0, 0);
}

TEST_F(WireCeremony, ResponderWithoutRosterSendsEmptyLists) {
    roster = {};
    auto [paired, seen] = respond_scripted({});
    ASSERT_TRUE(paired.has_value()) << outcome(paired);
    EXPECT_EQ(paired->intro, std::nullopt);
    EXPECT_EQ(seen, (Seen{"Announce(7)", "Spake2", "Done(true)", "Seed(0,0)", "finished"}));
}

// now = 3000 is step 100: the joiner's step may be one off either way.
TEST_F(WireCeremony, ResponderAcceptsStepsWithinOneOfItsOwn) {
    const struct {
        std::uint64_t step;
        bool accepted;
    } cases[] = {{98, false}, {99, true}, {100, true}, {101, true}, {102, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        limiter = {};
        JoinerPlay play;
        play.step = c.step;
        play.code = code_for_step(SEED, c.step);  // the code of the joiner's step, not the responder's
        auto [paired, seen] = respond_scripted(play);
        if (c.accepted) {
            EXPECT_EQ(outcome(paired), "ok");
            EXPECT_EQ(seen, RESPONDER_PAIRED);
            expect_limiter(std::nullopt, 0, 0);
        } else {
            EXPECT_EQ(outcome(paired), "TotpWindow");
            EXPECT_EQ(seen, (Seen{"Abort(3,0)", "finished"}));
            expect_limiter(std::nullopt, NOW + 1, 1);  // the failure is recorded at the ceremony's own now
        }
    }
}

// A seed it cannot decode is the responder's own fault: no Abort the joiner would read as a wrong code,
// but a close of the connection whose reason names it (so that case comes last here).
TEST_F(WireCeremony, ResponderRefusesAMalformedStoredSeedAfterTheStepWindow) {
    // 39 hex characters cannot form whole bytes, so the stored seed fails to decode.
    subnets.subnets[0].seed_hex = std::string(39, 'a');
    const struct {
        std::uint64_t step;
        std::string expected;
        Seen seen;
    } cases[] = {
        {STEP + 2, "TotpWindow", {"Abort(3,0)", "finished"}},
        {STEP,
         "Protocol(\"stored seed is malformed\")",
         {"connection closed by peer: code 2, reason \"stored seed is malformed\""}},
    };
    // At STEP + 2 the step window refuses the Hello before the seed is read. At STEP the seed is
    // read, and the connection is closed with code 2 and no Abort.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        limiter = {};
        JoinerPlay play;
        play.step = c.step;
        auto [paired, seen] = respond_scripted(play);
        EXPECT_EQ(outcome(paired), c.expected);
        EXPECT_EQ(seen, c.seen);
        // Both refusals record one failure at NOW.
        expect_limiter(std::nullopt, NOW + 1, 1);
    }
}

TEST_F(WireCeremony, ResponderRefusesAnUnknownSubnetWithoutAskingTheLimiter) {
    JoinerPlay play;
    play.subnet = "Duetlink";  // names are compared byte for byte
    auto [paired, seen] = respond_scripted(play);
    EXPECT_EQ(outcome(paired), "UnknownSubnet(\"Duetlink\")");
    EXPECT_EQ(seen, (Seen{"Abort(4,0)", "finished"}));
    // An unknown subnet is refused before the limiter is asked, so no entry exists.
    EXPECT_TRUE(limiter.entries().empty());
}

TEST_F(WireCeremony, ResponderPassesOnTheLimitersRefusal) {
    // A ceremony still running for the subnet.
    ASSERT_TRUE(limiter.try_begin(SUBNET, NOW - 10).has_value());
    auto [busy, busy_seen] = respond_scripted({});
    EXPECT_EQ(outcome(busy), "Refused(Busy)");
    EXPECT_EQ(busy_seen, (Seen{"Abort(1,0)", "finished"}));
    // A Busy refusal changes nothing: the subnet is still active since NOW - 10, with no failure
    // recorded.
    expect_limiter(NOW - 10, 0, 0);

    // Two failures: a wait of 2 s from the second.
    limiter.on_failure(SUBNET, NOW - 10);
    ASSERT_TRUE(limiter.try_begin(SUBNET, NOW - 1).has_value());
    // The first on_failure ends the active ceremony. A second begin and failure at NOW - 1 make
    // two failures, so the next ceremony is allowed at NOW - 1 + 2 = NOW + 1, and at NOW the wait
    // is 1 s, sent as Abort(2, 1).
    limiter.on_failure(SUBNET, NOW - 1);
    auto [limited, limited_seen] = respond_scripted({});
    EXPECT_EQ(outcome(limited), "Refused(RateLimited(1))");
    EXPECT_EQ(limited_seen, (Seen{"Abort(2,1)", "finished"}));
    // A rate-limit refusal adds no failure; the count stays 2.
    expect_limiter(std::nullopt, NOW + 1, 2);
}

// Every way the joiner can end the responder's ceremony after Hello. The responder finishes its send
// half after each Abort and after Done; on every other failure it releases the stream unfinished.
TEST_F(WireCeremony, ResponderFailsAsTheJoinerLeadsAndRecordsAFailure) {
    const struct {
        std::string name;
        std::optional<Bytes> for_spake1, for_confirm;
        std::string expected;  // the debug form; for Io, its prefix
        Seen seen;
    } cases[] = {
        {"abort for Spake1",
         frame_of(encode_abort(3, 9)),
         {},
         "Spake(ConfirmFailed)",
         {"Announce(7)", "reset"}},
        {"Hello for Spake1",
         frame_of(encode_hello(SUBNET, STEP, {})),
         {},
         "Protocol(\"expected Spake1, got Hello\")",
         {"Announce(7)", "reset"}},
        {"short Spake1",
         frame_of(encode_spake1(Bytes(32, 0x41))),
         {},
         "Spake(Handshake(\"invalid length\"))",
         {"Announce(7)", "Abort(5,0)", "finished"}},
        {"ends before Spake1", Bytes{}, {}, "Io(\"read len: ", {"Announce(7)", "reset"}},
        {"length 65537",
         u32_be(65537),
         {},
         "Protocol(\"frame length 65537 out of range\")",
         {"Announce(7)", "reset"}},
        {"abort for Confirm",
         {},
         frame_of(encode_abort(6, 0)),
         "Spake(ConfirmFailed)",
         {"Announce(7)", "Spake2", "reset"}},
        {"Spake1 for Confirm",
         {},
         frame_of(encode_spake1(Bytes(33, 1))),
         "Protocol(\"expected Confirm, got Spake1\")",
         {"Announce(7)", "Spake2", "reset"}},
        {"wrong tag",
         {},
         frame_of(encode_confirm(Tag{})),
         "Spake(ConfirmFailed)",
         {"Announce(7)", "Spake2", "Done(false)", "finished"}},
    };
    // Before Confirm, only the short Spake1 gets an answer, Abort(5, 0). An Abort, a wrong kind of
    // frame, an early end or a bad length leaves the stream unfinished. A wrong tag gets
    // Done(false) and then the finish. The joiner's abort reason is not reflected: reason 3 or 6
    // both give ConfirmFailed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limiter = {};
        JoinerPlay play;
        play.for_spake1 = c.for_spake1;
        play.for_confirm = c.for_confirm;
        auto [paired, seen] = respond_scripted(play);
        EXPECT_TRUE(outcome(paired).starts_with(c.expected)) << outcome(paired);
        if (!c.expected.starts_with("Io(")) {
            EXPECT_EQ(outcome(paired), c.expected);
        }
        EXPECT_EQ(seen, c.seen);
        // Each failure after Hello records exactly one failure at NOW.
        expect_limiter(std::nullopt, NOW + 1, 1);
    }
}

// Before a Hello has been accepted nothing is sent and the limiter is not asked.
TEST_F(WireCeremony, ResponderSendsNothingWithoutAHello) {
    const struct {
        std::string name;
        Bytes first;
        std::string expected;
    } cases[] = {
        {"abort", frame_of(encode_abort(1, 0)), "Protocol(\"expected Hello, got Abort\")"},
        {"announce", frame_of(encode_announce(1)), "Protocol(\"expected Hello, got Announce\")"},
        {"length 0", u32_be(0), "Protocol(\"frame length 0 out of range\")"},
        {"undecodable", frame_of({1, 0, 0, 0, 9}), "Protocol(\"frame truncated\")"},
        {"short length", {0, 0}, "Io(\"read len: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JoinerPlay play;
        // raw_hello stands in for Hello, and the joiner then reads whatever the responder sends
        // until its stream ends.
        play.raw_hello = c.first;
        auto [paired, seen] = respond_scripted(play);
        EXPECT_TRUE(outcome(paired).starts_with(c.expected)) << outcome(paired);
        // The responder writes nothing, not even a finish, so the joiner sees only a reset.
        EXPECT_EQ(seen, (Seen{"reset"}));
        EXPECT_TRUE(limiter.entries().empty());
    }
}

// The responder closes as a busy host does; the joiner's next read and its next write fail with the
// transport's own account of that close, beside the text.
rt::Task<std::pair<std::expected<WireMsg, WireError>, std::expected<void, WireError>>> use_after_busy_close(
    LoopbackPair& pair) {
    auto opened = co_await pair.joiner->open_bi();
    // Throws rather than returning, since the result type has room only for the read and write
    // outcomes.
    if (!opened) throw std::runtime_error("open_bi: " + quic::to_string(opened.error()));
    auto& [send, recv] = *opened;
    co_await put_frame(send, encode_hello(SUBNET, STEP, {}));
    auto accepted = co_await pair.responder->accept_bi();
    if (!accepted) throw std::runtime_error("accept_bi: " + quic::to_string(accepted.error()));
    // Closes after accepting, so the joiner's stream exists but the connection under it is gone.
    pair.responder->close(1, "pairing busy");
    (void)co_await pair.joiner->closed();
    // Both operations run after the joiner has seen the close, so each fails at its first stage.
    auto read = co_await read_frame(recv);
    auto written = co_await write_frame(send, encode_spake1(Bytes(33, 1)));
    co_return std::pair{std::move(read), std::move(written)};
}

TEST_F(WireCeremony, IoErrorsCarryHowThePeerClosedTheConnection) {
    auto [read, written] = pair.run(use_after_busy_close(pair));
    const quic::CloseReason busy{quic::CloseReason::Kind::PeerApplication, 1, "pairing busy"};
    const std::string close_text = "connection closed by peer: code 1, reason \"pairing busy\"";
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, WireError::Kind::Io);
    EXPECT_EQ(read.error().text, "read len: " + close_text);
    ASSERT_TRUE(read.error().io_cause);
    EXPECT_EQ(read.error().io_cause->kind, quic::Error::Kind::ConnectionLost);
    EXPECT_EQ(read.error().io_cause->close, busy);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text, "write len: " + close_text);
    ASSERT_TRUE(written.error().io_cause);
    EXPECT_EQ(written.error().io_cause->kind, quic::Error::Kind::ConnectionLost);
    EXPECT_EQ(written.error().io_cause->close, busy);
    // Errors that are no transport failure carry none.
    EXPECT_EQ(WireError::io("read len: closed").io_cause, std::nullopt);
}

rt::Task<std::expected<PairedJoiner, WireError>> respond_after_close(LoopbackPair& pair,
                                                                     const SubnetStore& subnets,
                                                                     const RosterStore& roster,
                                                                     RateLimiter& limiter) {
    // Here the joiner closes and no stream is ever opened, so accept_bi fails.
    pair.joiner->close(0, "gone");
    co_return co_await run_responder_ceremony(*pair.responder, pair.responder_key(), subnets, roster, limiter,
                                              NOW);
}

TEST_F(WireCeremony, ResponderReportsAStreamThatIsNeverOpened) {
    auto paired = pair.run(respond_after_close(pair, subnets, roster, limiter));
    EXPECT_TRUE(io_with_prefix(outcome(paired), "accept_bi: ")) << outcome(paired);
    // Without a Hello the limiter is never asked.
    EXPECT_TRUE(limiter.entries().empty());
}

// ---- both sides -------------------------------------------------------------------------------------

TEST_F(WireCeremony, BothSidesPair) {
    auto [joined, paired] = pair_up();
    ASSERT_TRUE(joined.has_value()) << outcome(joined);
    ASSERT_TRUE(paired.has_value()) << outcome(paired);
    EXPECT_EQ(*paired, (PairedJoiner{pair.joiner_key().to_hex(), SUBNET, Intro{"joiner-host", "mid-j"}}));
    ASSERT_NE(joiner_subnets.find(SUBNET), nullptr);
    // seed() gives the stored seed back as bytes, which must equal the responder's SEED.
    EXPECT_EQ(joiner_subnets.find(SUBNET)->seed(), std::optional(SEED));
    // The real responder's Seed carries its stored epoch, 7.
    EXPECT_EQ(joiner_subnets.find(SUBNET)->epoch, EPOCH);
    EXPECT_EQ(joiner_roster.members, members_of(roster));
    EXPECT_EQ(joiner_roster.tombstones, tombstones_of(roster));
    expect_limiter(std::nullopt, 0, 0);
}

// At now = 45 (step 1) a joiner one step behind asks with step 0, and the code is that of step 0.
TEST_F(WireCeremony, BothSidesPairOnTheJoinersStep) {
    // 45 / 30 is step 1. step_back 1 makes the Hello carry step 0, which a responder at 45 accepts
    // as within one of its own.
    auto [joined, paired] = pair_up(code_for_step(SEED, 0), 45, 1, 45, std::nullopt);
    ASSERT_TRUE(joined.has_value()) << outcome(joined);
    ASSERT_TRUE(paired.has_value()) << outcome(paired);
    EXPECT_EQ(paired->intro, std::nullopt);
}

// A wrong code shows at the joiner first: it refuses the responder's tag and says so with Abort(6, 0).
TEST_F(WireCeremony, AWrongCodeFailsBothSides) {
    auto [joined, paired] = pair_up(WRONG_CODE);
    EXPECT_EQ(outcome(joined), "Spake(ConfirmFailed)");
    EXPECT_EQ(outcome(paired), "Spake(ConfirmFailed)");
    expect_joiner_stores_untouched();
    // Only the responder's limiter records the failure.
    expect_limiter(std::nullopt, NOW + 1, 1);
}

// A roster whose Seed body has exactly `body_len` bytes: one member of the subnet with a long label.
RosterStore roster_with_seed_body(std::size_t body_len) {
    RosterStore roster;
    roster.members = {member('a', SUBNET, std::nullopt, 1)};
    roster.members[0].label.clear();
    // Measures the Seed body with an empty label.
    const std::size_t base = encode_seed(SEED, EPOCH, roster.members, {}).size();
    // Each 'x' adds one byte to the body, so body_len - base of them bring it from base to exactly
    // body_len.
    roster.members[0].label.assign(body_len - base, 'x');
    return roster;
}

TEST_F(WireCeremony, ASeedOfTheLargestFrameIsHandedOver) {
    // 65536 bytes, the largest frame the reader accepts, must still be handed over.
    roster = roster_with_seed_body(MAX_FRAME_LEN);
    auto [joined, paired] = pair_up();
    ASSERT_TRUE(joined.has_value()) << outcome(joined);
    ASSERT_TRUE(paired.has_value()) << outcome(paired);
    EXPECT_EQ(joiner_roster.members, members_of(roster));
}

// A Seed the joiner's reader must refuse is not written and the responder does not report success: the
// joiner gets Done true (its key confirmation passed: this is no wrong code) and Abort(5, 0) in place of
// Seed, and the limiter records a failure.
TEST_F(WireCeremony, AnOversizedSeedIsNotSentAndFailsBothSides) {
    roster = roster_with_seed_body(MAX_FRAME_LEN + 1);
    // 65537 is MAX_FRAME_LEN + 1.
    const std::string expected = "Protocol(\"seed frame of 65537 bytes exceeds 65536\")";

    // Against the scripted joiner, the real responder sends Done(true) and then Abort(5, 0) where
    // Seed would go.
    auto [paired, seen] = respond_scripted({});
    EXPECT_EQ(outcome(paired), expected);
    EXPECT_EQ(seen, (Seen{"Announce(7)", "Spake2", "Done(true)", "Abort(5,0)", "finished"}));
    expect_limiter(std::nullopt, NOW + 1, 1);

    limiter = {};
    // Then against the real joiner, which reads that Abort where it expects Seed.
    auto [joined, paired_again] = pair_up();
    EXPECT_EQ(outcome(joined), "Protocol(\"expected Seed, got Abort\")");
    EXPECT_EQ(outcome(paired_again), expected);
    expect_joiner_stores_untouched();
    expect_limiter(std::nullopt, NOW + 1, 1);
}

// ---- abandoned ceremonies ---------------------------------------------------------------------------

// Writes Hello, reads the reply and ends, leaving the stream open in `held`.
rt::Task<Seen> hello_then_hold(quic::Connection& connection, HeldStream& held) {
    auto opened = co_await connection.open_bi();
    if (!opened) co_return Seen{quic::to_string(opened.error())};
    co_await put_frame(opened->first, encode_hello(SUBNET, STEP, {}));
    auto reply = co_await take_frame(opened->second);
    // Moving the streams into held keeps them open after this coroutine returns, so the responder
    // never learns that the joiner left.
    held = std::move(*opened);
    co_return Seen{reply ? test::describe(*reply) : reply.error()};
}

// Cut off while it waits for Spake1: the entry that try_begin made active stays so.
TEST_F(WireCeremony, AnAbandonedResponderLeavesTheSubnetActive) {
    HeldStream held;
    auto ended = pair.run(test::first_of(
        run_responder_ceremony(*pair.responder, pair.responder_key(), subnets, roster, limiter, NOW),
        hello_then_hold(*pair.joiner, held)));
    // Index 1 is hello_then_hold, so the responder ceremony was still waiting for Spake1 when the
    // run stopped.
    ASSERT_EQ(ended.index(), 1u);
    EXPECT_EQ(std::get<1>(ended), (Seen{"Announce(7)"}));
    // Active since NOW with no failure: the abandoned ceremony never recorded an end.
    expect_limiter(NOW, 0, 0);
}

// Cut off after Done: nothing has changed yet.
TEST_F(WireCeremony, AnAbandonedJoinerLeavesItsStoresUntouched) {
    HeldStream held;
    ResponderPlay play;
    // The scripted responder sends Done(true) and then holds its stream open, so the joiner waits
    // for a Seed that never comes.
    play.departure = for_done(frame_of(encode_done(true)));
    play.hold = &held;
    auto ended =
        pair.run(test::first_of(run_joiner_ceremony(*pair.joiner, pair.joiner_key(), SUBNET, CODE,
                                                    joiner_subnets, joiner_roster, NOW, 0, std::nullopt),
                                play_responder(*pair.responder, pair.responder_key(), std::move(play))));
    ASSERT_EQ(ended.index(), 1u);
    EXPECT_EQ(std::get<1>(ended).seen, (Seen{"Hello", "Spake1", "Confirm", "finished"}));
    // Done(true) alone changes nothing; the joiner's stores stay empty.
    expect_joiner_stores_untouched();
}

}  // namespace
}  // namespace qel::net::pairing
