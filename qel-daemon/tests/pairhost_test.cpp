/*
 * Checks the daemon's pairing host from both sides: how wire errors become pairing errors and
 * status texts, how own roster entries are refreshed, how the responder service behaves on a
 * loopback connection, and how the joiner driver `join_subnet` behaves against that service, bare
 * ceremonies, busy closers and silent or unreachable peers. Every test runs in a temporary home,
 * so stores are real files that a test reloads after a run. Loopback fixtures share one runtime,
 * two bound endpoints, one `PairingSlot` and one `Finished` counter with the spawned service. A
 * test can therefore hold the slot, reset its rate limiter, or wait until the service has printed
 * its status lines before it reads captured stderr.
 */
#include "qel/daemon/pairhost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/machineid.hpp"
#include "qel/net/registry.hpp"
#include "qel/os/os.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/loopback.hpp"
#include "qel/testing/temp_home.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::pairing::Intro;
using net::pairing::PairedJoiner;
using net::pairing::RateLimitError;
using net::pairing::SpakeError;
using net::pairing::WireError;

// Subnet name that most ceremonies ask for; `seed_subnets` stores it with `SEED`.
const std::string SUBNET = "duetlink";
// Twenty-byte seed given to every seeded subnet; `code_at` derives the six-digit codes from it.
const store::Seed SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Five seconds into a time step, so that a few stepping readings stay inside it.
constexpr std::uint64_t BASE = 56'666'667ull * 30 + 5;
// Time-step index of `BASE` with 30-second steps: the 5-second offset is below 30, so the division
// gives exactly 56'666'667. `bare_joiner` uses the same `now / 30`.
constexpr std::uint64_t STEP = BASE / 30;

// Code that a responder holding `SEED` expects at `step`; `code_at(STEP - 1)` and `code_at(STEP +
// 4)` build codes from other steps.
std::string code_at(std::uint64_t step) { return net::pairing::code_for_step(SEED, step); }

using test::identity_of;

// Every reading returns `t`. Tests use it where the responder's clock must stand still, for
// example so that a back-off begun at `BASE` has not run out when the retry arrives.
CeremonyClock fixed_clock(std::uint64_t t) {
    return [t] { return t; };
}
// Each reading two seconds after the one before.
CeremonyClock stepping_clock(std::uint64_t start) {
    // The counter sits behind a `shared_ptr`, so every copy of the returned clock advances one
    // shared count. `fetch_add` returns the count before the increment, so the readings are BASE,
    // BASE+2, BASE+4 and so on. Offsets 5, 7, … 29 lie in one step, so thirteen readings stay
    // inside `STEP`.
    auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
    return [start, reads] { return start + 2 * reads->fetch_add(1); };
}

// Throws if the file cannot be read. `.value()` on the parse result fails the same way if the text
// is not JSON, so a caller never gets a partial value.
json::Value read_json(const fs::path& path) {
    auto text = os::read_file(path);
    if (!text) throw std::runtime_error("cannot read " + path.string());
    return json::parse(*text).value();
}

// Linear scan that returns the first entry matching both subnet and key, or nullptr. The pointer
// aims into `roster.members`, so it stays valid only while that roster lives and is not resized.
// The deleted rvalue overload turns a call on a temporary roster into a compile error.
const store::RosterEntry* find_member(const store::RosterStore& roster, std::string_view subnet,
                                      std::string_view key) {
    for (const auto& m : roster.members) {
        if (m.subnet == subnet && m.pubkey_hex == key) return &m;
    }
    return nullptr;
}
// The pointer would dangle.
const store::RosterEntry* find_member(const store::RosterStore&&, std::string_view,
                                      std::string_view) = delete;

// Builds a roster entry with a machine id derived from the label (label "laptop" gives "m-laptop")
// and a fixed `last_seen` of "100". Tests compare whole entries against it, so these fixed fields
// must match what they store.
store::RosterEntry member(std::string key, std::string subnet, std::string label, std::uint64_t lease_epoch) {
    store::RosterEntry e;
    e.pubkey_hex = std::move(key);
    e.subnet = std::move(subnet);
    e.label = std::move(label);
    e.machine_id = "m-" + e.label;
    e.last_seen = "100";
    e.lease_epoch = lease_epoch;
    return e;
}

// Runs both tasks at once with asio's `&&` operator and returns only after both have finished. One
// task can then play the responder while the other plays the joiner on the same runtime.
rt::Task<void> both(rt::Task<void> a, rt::Task<void> b) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(a) && std::move(b));
}

// ---- errors, texts and constants ----------------------------------------------------------------

TEST(PairError, FromWireError) {
    // Each wire error paired with the pairing error it must become. I/O and protocol errors keep
    // their text as `Other`, a busy refusal loses any seconds, a rate limit keeps them, and both
    // SPAKE failures count as a wrong code.
    struct Case {
        WireError wire;
        PairError pair;
    };
    const std::vector<Case> cases = {
        {WireError::io("read len: stream reset"), PairError::other("read len: stream reset")},
        {WireError::protocol("expected Seed, got Abort"), PairError::other("expected Seed, got Abort")},
        {WireError::refused(RateLimitError::busy()), PairError::rate_limited(std::nullopt)},
        {WireError::refused(RateLimitError::rate_limited(8)), PairError::rate_limited(8)},
        {WireError::totp_window(), PairError::clock_skew()},
        {WireError::unknown_subnet("attic"), PairError::unknown_subnet("attic")},
        {WireError::spake(SpakeError::confirm_failed()), PairError::wrong_code()},
        {WireError::spake(SpakeError::handshake("corrupt message")), PairError::wrong_code()},
    };
    for (const auto& c : cases) {
        // The wire error's debug form goes into the failure message, so a mismatch names its case.
        EXPECT_EQ(pair_error_from(c.wire), c.pair) << net::pairing::debug_string(c.wire);
    }
}

TEST(PairError, DebugForms) {
    struct Case {
        PairError error;
        std::string debug;
    };
    const std::vector<Case> cases = {
        {PairError::wrong_code(), "WrongCode"},
        {PairError::clock_skew(), "ClockSkew"},
        {PairError::rate_limited(std::nullopt), "RateLimited(None)"},
        {PairError::rate_limited(8), "RateLimited(Some(8))"},
        {PairError::unknown_subnet("attic"), "UnknownSubnet(\"attic\")"},
        {PairError::no_seed_holder("connect failed: gone"), "NoSeedHolder(\"connect failed: gone\")"},
        {PairError::other("say \"hi\"\\ now\n\x1b"), "Other(\"say \\\"hi\\\"\\\\ now\\n\\u{1b}\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_string(c.error), c.debug);
}

// A `JoinResult` prints as `Ok(...)` around the quoted success text, or as `Err(...)` around the
// error's own debug form.
TEST(PairError, ResultDebugForms) {
    EXPECT_EQ(debug_string(JoinResult("joined subnet 'x'")), "Ok(\"joined subnet 'x'\")");
    EXPECT_EQ(debug_string(JoinResult(std::unexpected(PairError::wrong_code()))), "Err(WrongCode)");
    EXPECT_EQ(debug_string(JoinResult(std::unexpected(PairError::other("ceremony exceeded 60s")))),
              "Err(Other(\"ceremony exceeded 60s\"))");
}

TEST(PairError, DisplayTextsCarryTheirData) {
    // `Other` displays exactly its text. The remaining kinds only have to contain their data, so
    // the checks use `find` rather than equality.
    EXPECT_EQ(to_string(PairError::other("seed save: x")), "seed save: x");
    EXPECT_NE(to_string(PairError::no_seed_holder("connect failed: gone")).find("connect failed: gone"),
              std::string::npos);
    EXPECT_NE(to_string(PairError::unknown_subnet("attic")).find("attic"), std::string::npos);
    // The seconds appear with an `s` suffix: `rate_limited(8)` must display "8s" somewhere.
    EXPECT_NE(to_string(PairError::rate_limited(8)).find("8s"), std::string::npos);
}

TEST(PairhostTexts, StatusLinesAndNote) {
    // These status lines are what the loopback tests later look for in captured stderr, so
    // changing a prefix here means changing those expectations too.
    EXPECT_EQ(paired_line("ab12", "duetlink"), "PAIRED: joiner ab12 recorded in subnet 'duetlink'");
    EXPECT_EQ(attempt_fail_line(WireError::unknown_subnet("attic")),
              "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet attic");
    EXPECT_EQ(roster_save_fail_line(store::RosterStoreError::io("disk full")),
              "PAIRING_ROSTER_SAVE_FAIL: roster store io: disk full");
    EXPECT_EQ(timeout_line(RESPONDER_CEREMONY_LIMIT), "PAIRING_TIMEOUT: ceremony exceeded 60s");
    EXPECT_EQ(ceremony_limit_text(JOINER_CEREMONY_LIMIT), "ceremony exceeded 60s");
    EXPECT_EQ(ROTATION_NOTE, "(code had just rotated \u2014 accepted against the previous step)\n");
    // The size counts bytes in UTF-8: 23 bytes before the em dash, 3 for the dash itself, 36 after
    // it including the newline, 62 + 1 = 63 in all.
    EXPECT_EQ(ROTATION_NOTE.size(), 63u);
    // `busy_responder` and the second-connection test close with this code and reason, and the
    // joiner driver maps such a close to `rate_limited(nullopt)`.
    EXPECT_EQ(PAIRING_BUSY_CODE, 1u);
    EXPECT_EQ(PAIRING_BUSY_REASON, "pairing busy");
}

TEST(PairhostTexts, DefaultLimits) {
    // Default-constructed options must carry these limits; the loopback tests shorten them to 50ms
    // where they need a timeout to fire quickly.
    const ResponderOptions responder;
    EXPECT_EQ(responder.ceremony_limit, 60s);
    EXPECT_EQ(responder.close_wait, 10s);
    const JoinOptions joiner;
    EXPECT_EQ(joiner.ceremony_limit, 60s);
    EXPECT_EQ(joiner.rotation_pause, 1200ms);
    EXPECT_EQ(ROTATION_STEP_BACK, 1u);
    EXPECT_EQ(MEET_RETRY_PAUSE, 500ms);
    EXPECT_EQ(MEET_GIVE_UP, 75s);
}

// An address with an endpoint id but no socket address gives no JSON. Once one socket address is
// added, the result equals `peer_address_to_json` of the same address.
TEST(PeerAddrJson, NoTransportAddressIsNoAddress) {
    net::PeerAddress address{quic::EndpointId{identity_of(3).public_key().to_bytes()}, {}};
    EXPECT_EQ(peer_addr_json(address), std::nullopt);
    address.addrs.insert(quic::SocketAddr::v4({127, 0, 0, 1}, 4242));
    auto value = peer_addr_json(address);
    ASSERT_TRUE(value);
    EXPECT_TRUE(json::equal(*value, net::peer_address_to_json(address).value()));
}

// ---- a temporary home ---------------------------------------------------------------------------

class HomeTest : public ::testing::Test {
  protected:
    // The computer name set here is the label that own roster entries and the joiner's Intro
    // carry, which is why tests expect "pair-box" unless they override `COMPUTERNAME`.
    test::TempHome home{{.ntp_server = "off", .computer_name = "pair-box"}};

    // Directory of the home's stores. `block` and the registry writes build their paths under it,
    // and `fs::remove_all(identity())` resets it between table cases.
    fs::path identity() const { return home.identity(); }

    // Creates the parent directories first, so a test can write nested files such as
    // `registry/duetlink.json`. A failed `ASSERT_TRUE` here leaves only this helper, not the test.
    void write(const fs::path& path, std::string_view text) {
        ASSERT_TRUE(os::create_dirs(path.parent_path()));
        ASSERT_TRUE(os::write_file(path, os::as_bytes(text)));
    }
    // subnet.json holding `names` in order, all with SEED.
    void seed_subnets(std::vector<std::string> names) {
        // The third argument of `add` is the subnet epoch: `JoinerSavesTest` adds with 3 and later
        // reads back `epoch == 3`.
        store::SubnetStore subnets;
        for (const auto& name : names) ASSERT_TRUE(subnets.add(name, SEED, 1));
        ASSERT_TRUE(subnets.save());
    }
    // Makes a store file unwritable by putting a directory in its place.
    void block(std::string_view file) { ASSERT_TRUE(os::create_dirs(identity() / file / "x")); }
};

// Two subnets and one stale own entry, lease epoch 99 in subnet "a". After the refresh there are
// exactly two entries: the stale one is overwritten rather than duplicated, and "b" gains one.
TEST_F(HomeTest, OwnEntriesShareOneReadingForEverySubnet) {
    // The lease epoch that own entries must get comes from this file; the trailing newline must
    // not stop it from reading as 5.
    write(store::epoch_path(), "5\n");
    store::RosterStore roster;
    roster.members.push_back(member(identity_of(1).public_key().to_hex(), "a", "stale", 99));
    std::vector<store::SubnetRecord> subnets(2);
    subnets[0].name = "a";
    subnets[1].name = "b";
    const std::string own = identity_of(1).public_key().to_hex();

    // A stepping clock exposes any extra reading: if each subnet read the clock separately, "b"
    // would get BASE+2 instead of BASE.
    refresh_own_roster_entries(roster, subnets, own, stepping_clock(BASE));

    ASSERT_EQ(roster.members.size(), 2u);
    // Entries are checked by index, so the refresh must keep the roster order: "a" first, where
    // the stale entry was, then "b".
    for (const auto& [i, name] : std::vector<std::pair<std::size_t, std::string>>{{0, "a"}, {1, "b"}}) {
        const auto& m = roster.members[i];
        EXPECT_EQ(m.subnet, name);
        EXPECT_EQ(m.pubkey_hex, own);
        EXPECT_EQ(m.label, "pair-box");
        EXPECT_EQ(m.machine_id, local_machine_id().value());
        EXPECT_EQ(m.address, std::nullopt);
        EXPECT_EQ(m.last_seen, std::to_string(BASE));
        EXPECT_EQ(m.lease_epoch, 5u);  // upsert overwrites the higher stored epoch
    }
}

// ---- on loopback --------------------------------------------------------------------------------

// Counts finished runs of a service so that a test can wait for the status lines they print.
struct Finished {
    // Number of service runs that have finished. It is atomic because service tasks on any worker
    // add to it while a test waits.
    std::atomic<int> count{0};
    rt::Notify changed;

    // The count is raised before the notify, so a woken waiter re-checking the count sees the new
    // value.
    void add() {
        ++count;
        changed.notify_one();
    }
    // Re-checks the count after every wake-up, so it returns at once if `n` runs have already
    // finished, and otherwise only once the count reaches `n`, even if a wake-up came for a lower
    // count.
    rt::Task<void> until(int n) {
        while (count.load() < n) co_await changed.notified();
    }
};

using test::accept_one;

// Two endpoints bound on loopback, the responder's and the joiner's, in a temporary home.
class LoopbackTest : public HomeTest {
  protected:
    // The runtime is created here with `workers` threads, so a subclass that sets `workers` before
    // calling this gets a different runtime. Both endpoints are bound to speak only `PAIR_ALPN`.
    void SetUp() override {
        auto created = rt::Runtime::create(workers, "pairhost-test");
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        responder_ep = bind(responder_id);
        joiner_ep = bind(joiner_id);
        ASSERT_TRUE(responder_ep && joiner_ep);
    }

    // Each endpoint is closed on the runtime and released before the runtime itself is destroyed,
    // which keeps the endpoints from outliving the runtime they were bound on.
    void TearDown() override {
        if (responder_ep) runtime->block_on(net::close(responder_ep));
        if (joiner_ep) runtime->block_on(net::close(joiner_ep));
        responder_ep.reset();
        joiner_ep.reset();
        runtime.reset();
    }

    // Binds on loopback with `PAIR_ALPN` as the only protocol, so connections made by
    // `connect_pair` and `join_subnet` both carry it.
    net::NetEndpoint bind(const proto::Identity& identity) {
        return test::bind_loopback(*runtime, identity, {std::string(PAIR_ALPN)});
    }

    // Blocks the test thread until `task` finishes on the fixture's runtime, through
    // `test::run_limited`, and returns its value.
    template <class T>
    T run(rt::Task<T> task) {
        return test::run_limited(*runtime, std::move(task));
    }

    std::string responder_hex() const { return responder_id.public_key().to_hex(); }
    std::string joiner_hex() const { return joiner_id.public_key().to_hex(); }

    // A connection from the joiner's endpoint to the responder's: (joiner's end, responder's end).
    rt::Task<std::pair<quic::Connection, quic::Connection>> connect_pair() {
        using namespace asio::experimental::awaitable_operators;
        // Dialling and accepting run together with `&&`, so the accept is already waiting when the
        // dial arrives. The result keeps the (joiner, responder) order of the operands.
        auto [dialled, answered] =
            co_await (net::connect(joiner_ep, net::endpoint_addr(responder_ep), std::string(PAIR_ALPN)) &&
                      accept_one(responder_ep));
        if (!dialled || !answered) throw std::runtime_error("loopback connect failed");
        co_return std::pair{std::move(*dialled), std::move(*answered)};
    }

    // The responder service on every connection of the responder's endpoint, as the net host runs it.
    void start_service(ResponderOptions options = {}) {
        // Spawned rather than awaited, so the service keeps accepting for the rest of the test. It
        // shares `slot` and `served` with the fixture, so the test can hold the slot or wait for
        // finished runs.
        runtime->spawn(serve_all(responder_ep, responder_id.public_key(), slot, std::move(options), served));
    }
    static rt::Task<void> serve_one(quic::Incoming incoming, proto::PublicKey key,
                                    std::shared_ptr<PairingSlot> slot, ResponderOptions options,
                                    std::shared_ptr<Finished> served) {
        // A connection whose handshake fails returns without calling `add`, so `served` counts
        // only connections that reached the pairing service.
        auto connection = co_await net::accept_connection(std::move(incoming));
        if (!connection) co_return;
        co_await serve_pairing_connection(std::move(*connection), key, slot, std::move(options));
        served->add();
    }
    static rt::Task<void> serve_all(net::NetEndpoint ep, proto::PublicKey key,
                                    std::shared_ptr<PairingSlot> slot, ResponderOptions options,
                                    std::shared_ptr<Finished> served) {
        // Each connection gets its own task, so a second connection can be answered (and turned
        // away busy) while a first ceremony is still running. The loop ends when `accept` yields
        // nothing, which is when the endpoint closes.
        while (auto incoming = co_await net::accept(ep)) {
            rt::spawn(serve_one(std::move(*incoming), key, slot, options, served));
        }
    }

    // The hint is the responder endpoint's own address, so the driver dials it directly instead of
    // searching for a seed holder.
    rt::Task<JoinResult> join(std::string subnet, std::string code, JoinOptions options) {
        std::optional<net::PeerAddress> hint = net::endpoint_addr(responder_ep);
        co_return co_await join_subnet(joiner_ep, std::move(subnet), std::move(code), std::move(hint),
                                       std::move(options));
    }

    // Read only by `SetUp`; `ResponderOnOneWorkerTest` lowers it to 1 before that call.
    std::size_t workers = 2;  // before SetUp
    std::unique_ptr<rt::Runtime> runtime;
    // Fixed identities from `test::identity_of`, so the keys, and the hex strings the tests
    // compare, are the same on every run.
    proto::Identity responder_id = identity_of(0x22);
    proto::Identity joiner_id = identity_of(0x11);
    net::NetEndpoint responder_ep;
    net::NetEndpoint joiner_ep;
    // One slot shared by the spawned service, `serve_pairing_connection` calls and the tests.
    // `try_lock` yields a guard whose `**` gives the `RateLimiter`, which is how tests reset or
    // pre-load the limiter.
    std::shared_ptr<PairingSlot> slot = make_pairing_slot();
    // Shared with every spawned service task so that `until` can see runs finish.
    std::shared_ptr<Finished> served = std::make_shared<Finished>();
};

// ---- responder service against a bare joiner ceremony -------------------------------------------

// The joiner's side of one ceremony with its stores in memory, so that only the responder writes the home.
rt::Task<std::expected<void, WireError>> bare_joiner(quic::Connection& connection, proto::PublicKey key,
                                                     std::optional<Intro> intro, std::uint64_t now = BASE) {
    // Fresh in-memory stores, so that whatever the joiner's ceremony gains never reaches the home;
    // only the responder writes there. The code is derived from `now / 30`, so by default it is
    // `code_at(STEP)`, the code a responder at `BASE` expects.
    store::SubnetStore subnets;
    store::RosterStore roster;
    co_return co_await net::pairing::run_joiner_ceremony(connection, key, SUBNET, code_at(now / 30), subnets,
                                                         roster, now, 0, std::move(intro));
}

class ResponderTest : public LoopbackTest {
  protected:
    // Serves one connection with `options` while the joiner runs `joiner`, then closes the joiner's end.
    void pair_once(std::optional<Intro> intro, ResponderOptions options = {.clock = stepping_clock(BASE)}) {
        // The joiner side closes its end after its ceremony, because the responder waits for that
        // close (up to `close_wait`) before its own call returns.
        run([&]() -> rt::Task<void> {
            auto [joiner, responder] = co_await connect_pair();
            auto joiner_side = [&]() -> rt::Task<void> {
                // `intro` is captured by reference; it outlives the task because `run` blocks
                // until both sides finish.
                auto done = co_await bare_joiner(joiner, joiner_id.public_key(), intro);
                EXPECT_TRUE(done) << net::pairing::to_string(done.error());
                joiner.close(0, "");
            };
            // The responder's end is moved into the service, while the joiner keeps its end for
            // the bare ceremony running alongside.
            co_await both(serve_pairing_connection(std::move(responder), responder_id.public_key(), slot,
                                                   std::move(options)),
                          joiner_side());
        }());
    }

    // Reloads from disk, so assertions see what the service saved, not any in-memory copy.
    store::RosterStore saved_roster() const { return store::RosterStore::load(); }
};

// Sets up a machine known under an old key: the registry and the roster hold key 0x33 as "laptop"
// with machine id "m-laptop", and the joiner's key carries a tombstone. Pairing with the same
// machine id must lift the joiner's tombstone and tombstone the old key. The detached subnet
// "gone" must get no own entry.
TEST_F(ResponderTest, PairingRecordsTheJoinerAndRepairsARekeyedMachine) {
    seed_subnets({"duetlink", "gone", "other"});
    write(store::attachment_path(), R"({"detached": ["gone"]})");
    write(store::epoch_path(), "5");
    const std::string old_key = identity_of(0x33).public_key().to_hex();
    net::SubnetRegistry registry;
    net::Instance instance;
    instance.node = old_key;
    instance.node_label = "laptop";
    instance.machine_id = "m-laptop";
    registry.by_id["i1"].push_back(instance);
    // The registry file is written under the subnet's name; the service reads this file to find
    // the instance whose machine id matches the Intro.
    write(identity() / "registry" / "duetlink.json", json::dump_pretty(registry.to_json()).value());
    store::RosterStore before;
    before.members.push_back(member(old_key, SUBNET, "laptop", 0));
    before.add_tombstone(SUBNET, joiner_hex(), "1");
    ASSERT_TRUE(before.save());

    // Stderr is captured around the whole ceremony; `pair_once` returns only after the service has
    // printed its lines.
    testing::internal::CaptureStderr();
    pair_once(Intro{"laptop", "m-laptop"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find(paired_line(joiner_hex(), SUBNET) + "\n"), std::string::npos) << err;
    const auto roster = saved_roster();
    // The joiner's earlier tombstone (written as "1" above) must not survive; otherwise the newly
    // recorded member would stay hidden.
    EXPECT_FALSE(roster.is_tombstoned(SUBNET, joiner_hex()));
    EXPECT_TRUE(roster.is_tombstoned(SUBNET, old_key));
    const auto* joiner = find_member(roster, SUBNET, joiner_hex());
    ASSERT_TRUE(joiner);
    EXPECT_EQ(joiner->label, "laptop");
    EXPECT_EQ(joiner->machine_id, "m-laptop");
    // A new joiner starts at lease epoch 0, while the responder's own entries take 5 from the
    // epoch file.
    EXPECT_EQ(joiner->lease_epoch, 0u);
    ASSERT_TRUE(joiner->address);
    // The stored address must decode and name the joiner's key: it is taken from the connection,
    // not from the Intro.
    EXPECT_EQ(net::peer_address_from_json(*joiner->address).value().id.bytes,
              joiner_id.public_key().to_bytes());
    // The own entries of both attached subnets, from one reading; none for the detached one.
    const auto* own_a = find_member(roster, SUBNET, responder_hex());
    const auto* own_b = find_member(roster, "other", responder_hex());
    ASSERT_TRUE(own_a && own_b);
    EXPECT_EQ(find_member(roster, "gone", responder_hex()), nullptr);
    for (const auto* own : {own_a, own_b}) {
        EXPECT_EQ(own->label, "pair-box");
        EXPECT_EQ(own->machine_id, local_machine_id().value());
        EXPECT_EQ(own->lease_epoch, 5u);
        EXPECT_EQ(own->last_seen, std::to_string(BASE));
        EXPECT_EQ(own->address, std::nullopt);
    }
    // The peer-address book holds the joiner's address as the roster does.
    const auto book = store::PeerAddrStore::load_from(store::peer_addrs_path());
    ASSERT_EQ(book.addrs.count(joiner_hex()), 1u);
    // Both copies must be equal JSON, so a later lookup through either store gives the same
    // address.
    EXPECT_TRUE(json::equal(book.addrs.at(joiner_hex()), *joiner->address));
}

// The registry here holds a different key whose label and machine id are this host's own. With no
// Intro there is nothing to match, so the registry file must stay byte-for-byte unchanged and the
// joiner gets an empty label and machine id.
TEST_F(ResponderTest, JoinerWithoutIntroGetsEmptyLabelAndNoRepair) {
    seed_subnets({"duetlink"});
    net::SubnetRegistry registry;
    net::Instance instance;
    instance.node = identity_of(0x33).public_key().to_hex();
    instance.node_label = "pair-box";
    instance.machine_id = local_machine_id().value();
    registry.by_id["i1"].push_back(instance);
    const std::string registry_text = json::dump_pretty(registry.to_json()).value();
    write(identity() / "registry" / "duetlink.json", registry_text);

    testing::internal::CaptureStderr();
    pair_once(std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();

    // Exact equality: besides the single PAIRED line, the service must print nothing, no repair
    // line and no warning.
    EXPECT_EQ(err, paired_line(joiner_hex(), SUBNET) + "\n");
    const auto roster = saved_roster();
    const auto* joiner = find_member(roster, SUBNET, joiner_hex());
    ASSERT_TRUE(joiner);
    EXPECT_EQ(joiner->label, "");
    EXPECT_EQ(joiner->machine_id, "");
    EXPECT_EQ(os::read_file(identity() / "registry" / "duetlink.json").value(), registry_text);
}

// A member and a tombstone are written to disk between the service loading its stores and saving.
// Both must survive, so the service's save has to build on the roster as it is on disk at save
// time rather than write back the copy it loaded.
TEST_F(ResponderTest, RosterChangesMadeDuringTheCeremonyAreKept) {
    seed_subnets({"duetlink"});
    const std::string other = identity_of(0x44).public_key().to_hex();
    auto loaded = std::make_shared<rt::Notify>();
    ResponderOptions options;
    // The service reads its clock first once it has loaded its stores.
    options.clock = [loaded, inner = stepping_clock(BASE)] {
        loaded->notify_one();
        return inner();
    };

    testing::internal::CaptureStderr();
    run([&]() -> rt::Task<void> {
        auto [joiner, responder] = co_await connect_pair();
        auto joiner_side = [&]() -> rt::Task<void> {
            // Waiting here puts the concurrent update after the service's load and before the
            // ceremony that leads to its save.
            co_await loaded->notified();
            // Another task records a member and a tombstone while the ceremony runs.
            EXPECT_TRUE(store::RosterStore::update([&](store::RosterStore& r) {
                r.members.push_back(member(other, SUBNET, "elsewhere", 4));
                r.add_tombstone(SUBNET, identity_of(0x55).public_key().to_hex(), "7");
                return true;
            }));
            auto done = co_await bare_joiner(joiner, joiner_id.public_key(), std::nullopt);
            EXPECT_TRUE(done) << net::pairing::to_string(done.error());
            joiner.close(0, "");
        };
        co_await both(serve_pairing_connection(std::move(responder), responder_id.public_key(), slot,
                                               std::move(options)),
                      joiner_side());
    }());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), paired_line(joiner_hex(), SUBNET) + "\n");

    const auto roster = saved_roster();
    ASSERT_TRUE(find_member(roster, SUBNET, other));
    // Full equality, so no field of the concurrently added member may be altered by the service's
    // merge.
    EXPECT_EQ(*find_member(roster, SUBNET, other), member(other, SUBNET, "elsewhere", 4));
    EXPECT_TRUE(roster.is_tombstoned(SUBNET, identity_of(0x55).public_key().to_hex()));
    EXPECT_TRUE(find_member(roster, SUBNET, joiner_hex()));
    const auto* own = find_member(roster, SUBNET, responder_hex());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->last_seen, std::to_string(BASE));  // the refresh's one reading
}

// The joiner is already a member under its key, with label "old-name" and epoch 3. Its new Intro
// must not overwrite that entry; the whole stored entry must compare equal afterwards.
TEST_F(ResponderTest, KnownJoinerKeepsItsStoredEntry) {
    seed_subnets({"duetlink"});
    store::RosterStore before;
    before.members.push_back(member(joiner_hex(), SUBNET, "old-name", 3));
    ASSERT_TRUE(before.save());

    testing::internal::CaptureStderr();
    pair_once(Intro{"new-name", "m-new"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, paired_line(joiner_hex(), SUBNET) + "\n");
    const auto roster = saved_roster();
    const auto* joiner = find_member(roster, SUBNET, joiner_hex());
    ASSERT_TRUE(joiner);
    EXPECT_EQ(*joiner, before.members[0]);
}

// One case per blocked file. A failed peer-address save prints its own line first and the roster
// bookkeeping still ends in PAIRED, two lines in all. A failed roster save prints only its own
// line and no PAIRED, one line.
TEST_F(ResponderTest, SaveFailuresArePrinted) {
    struct Case {
        std::string blocked;
        std::function<bool(const std::string&)> expected;
    };
    const std::vector<Case> cases = {
        // The roster bookkeeping goes on after a failed peer-address save.
        {"peer-addrs.json",
         [this](const std::string& err) {
             return err.starts_with("PEER_ADDR_SEED_FAIL:" + joiner_hex() + ": ") &&
                    err.ends_with("\n" + paired_line(joiner_hex(), SUBNET) + "\n");
         }},
        {"roster.json",
         [](const std::string& err) {
             return err.starts_with("PAIRING_ROSTER_SAVE_FAIL: roster store io: ") &&
                    err.find("PAIRED") == std::string::npos;
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty home, so the previous case's blocking directory and
        // roster are gone before seeding again.
        fs::remove_all(identity());
        seed_subnets({"duetlink"});
        block(c.blocked);
        testing::internal::CaptureStderr();
        pair_once(Intro{"laptop", "m-laptop"});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(c.expected(err)) << c.blocked << ": " << err;
        // Counting newlines pins the exact number of status lines: 1 when the roster is blocked, 2
        // when the peer-address book is.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.blocked == "roster.json" ? 1 : 2) << err;
    }
}

// While a first ceremony holds the slot, a second connection must be closed with code 1 and reason
// "pairing busy". The first ceremony must then still complete and be the only one to print.
TEST_F(ResponderTest, SecondConnectionWhileOneRunsIsClosedBusy) {
    seed_subnets({"duetlink"});
    auto slot_taken = std::make_shared<rt::Notify>();
    // The service reads its clock only once it holds the slot.
    auto clock = [slot_taken, inner = stepping_clock(BASE)] {
        slot_taken->notify_one();
        return inner();
    };

    testing::internal::CaptureStderr();
    run([&]() -> rt::Task<void> {
        auto [joiner_a, responder_a] = co_await connect_pair();
        auto second = [&]() -> rt::Task<void> {
            // From here on, the first service holds the slot, so the second connection is certain
            // to find it taken.
            co_await slot_taken->notified();
            auto [joiner_b, responder_b] = co_await connect_pair();
            // Awaited inline, so it returns after the service has turned this connection away; the
            // busy close itself prints nothing.
            co_await serve_pairing_connection(std::move(responder_b), responder_id.public_key(), slot);
            // The close is seen from the joiner's end as an application close by the peer,
            // carrying `PAIRING_BUSY_CODE` and `PAIRING_BUSY_REASON`.
            const quic::CloseReason reason = co_await joiner_b.closed();
            EXPECT_EQ(reason.kind, quic::CloseReason::Kind::PeerApplication);
            EXPECT_EQ(reason.code, 1u);
            EXPECT_EQ(reason.reason, "pairing busy");
            // The first ceremony goes on unaffected.
            auto done = co_await bare_joiner(joiner_a, joiner_id.public_key(), std::nullopt);
            EXPECT_TRUE(done) << net::pairing::to_string(done.error());
            joiner_a.close(0, "");
        };
        ResponderOptions options;
        options.clock = clock;
        co_await both(serve_pairing_connection(std::move(responder_a), responder_id.public_key(), slot,
                                               std::move(options)),
                      second());
    }());
    const std::string err = testing::internal::GetCapturedStderr();

    // Exactly one PAIRED line: the busy connection adds no stderr line.
    EXPECT_EQ(err, paired_line(joiner_hex(), SUBNET) + "\n");
}

// With 50ms limits and a joiner that sends nothing, the ceremony times out, the close wait runs
// out too, and the service must print only the timeout line, save no roster and release the slot.
TEST_F(ResponderTest, CeremonyPastItsLimitIsAbandonedAndSavesNothing) {
    seed_subnets({"duetlink"});
    const ResponderOptions options{.ceremony_limit = 50ms, .close_wait = 50ms, .clock = fixed_clock(BASE)};

    testing::internal::CaptureStderr();
    run([&]() -> rt::Task<void> {
        // The joiner opens no stream, and never closes: the close wait ends at its own limit.
        auto [joiner, responder] = co_await connect_pair();
        co_await serve_pairing_connection(std::move(responder), responder_id.public_key(), slot, options);
    }());
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, timeout_line(50ms) + "\n");
    EXPECT_FALSE(fs::exists(store::roster_path()));
    // `try_lock` succeeds only if the timed-out service released the slot; the returned guard is a
    // temporary and releases it again at once.
    EXPECT_TRUE(slot->try_lock());
}

// The joiner closes only once it has taken the slot. If the service kept the slot through its
// 60-second close wait, this loop would wait on the service while the service waited on it, and
// the run could not finish.
TEST_F(ResponderTest, SlotIsFreeDuringTheCloseWait) {
    seed_subnets({"duetlink"});
    testing::internal::CaptureStderr();
    run([&]() -> rt::Task<void> {
        auto [joiner, responder] = co_await connect_pair();
        auto joiner_side = [&]() -> rt::Task<void> {
            auto done = co_await bare_joiner(joiner, joiner_id.public_key(), std::nullopt);
            EXPECT_TRUE(done);
            // The service waits up to a minute for this close; the slot comes free before.
            while (!slot->try_lock()) co_await rt::sleep(5ms);
            joiner.close(0, "");
        };
        ResponderOptions options;
        options.close_wait = 60s;
        options.clock = stepping_clock(BASE);
        co_await both(serve_pairing_connection(std::move(responder), responder_id.public_key(), slot,
                                               std::move(options)),
                      joiner_side());
    }());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), paired_line(joiner_hex(), SUBNET) + "\n");
}

// On a runtime of one worker, so that a save holding a worker would hold every connection.
class ResponderOnOneWorkerTest : public ResponderTest {
  protected:
    // `workers` must be set before the base `SetUp` creates the runtime from it.
    void SetUp() override {
        workers = 1;
        ResponderTest::SetUp();
    }
};

// The responder's save waits on a disk that does not answer until another connection's handshake with
// the same host has completed: the save runs off the worker. Held on the worker, the handshake could not
// complete before the save gave up waiting.
TEST_F(ResponderOnOneWorkerTest, ASaveWaitingOnTheDiskStallsNoOtherHandshake) {
    // The `before_rename` hook blocks the saving thread at its first rename for up to 30 seconds,
    // until the joiner side has completed a second handshake with the same endpoint.
    // `answered_in_time` records whether that happened before the timeout.
    seed_subnets({"duetlink"});
    auto saving = std::make_shared<rt::Notify>();
    std::promise<void> disk;
    auto disk_answers = disk.get_future().share();
    std::atomic<bool> answered_in_time{false};
    ResponderOptions options;
    options.clock = stepping_clock(BASE);
    // Step 0 is the first rename of the commit; later steps pass straight through. Returning true
    // lets each rename proceed.
    options.commit_hooks.before_rename = [&](std::size_t step, const fs::path&) {
        if (step == 0) {
            saving->notify_one();
            // Blocks this thread. If it were the runtime's only worker, the handshake that fulfils
            // `disk` could not run and the wait would end after 30 seconds with a timeout.
            answered_in_time = disk_answers.wait_for(30s) == std::future_status::ready;
        }
        return true;
    };

    testing::internal::CaptureStderr();
    run([&]() -> rt::Task<void> {
        auto [joiner, responder] = co_await connect_pair();
        auto joiner_side = [&]() -> rt::Task<void> {
            auto done = co_await bare_joiner(joiner, joiner_id.public_key(), std::nullopt);
            EXPECT_TRUE(done) << net::pairing::to_string(done.error());
            // Waits until the save has reached its first rename before dialling again.
            co_await saving->notified();
            // Completes only if the worker is free while the save is blocked.
            auto other = co_await connect_pair();
            disk.set_value();
            other.first.close(0, "");
            joiner.close(0, "");
        };
        co_await both(serve_pairing_connection(std::move(responder), responder_id.public_key(), slot,
                                               std::move(options)),
                      joiner_side());
    }());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), paired_line(joiner_hex(), SUBNET) + "\n");
    // False here would mean the second handshake could not run while the save waited on the disk.
    EXPECT_TRUE(answered_in_time);
    const auto roster = saved_roster();
    EXPECT_TRUE(find_member(roster, SUBNET, joiner_hex()));
}

// ---- joiner driver against the responder service ------------------------------------------------

// How a test waits out the rotation pause: it records the pause and waits until the responder has let go
// of the slot, in place of the fixed pause.
struct PauseLog {
    // The sleep hook can run on any worker while the test thread reads `pauses`, so the vector is
    // guarded.
    std::mutex mutex;
    std::vector<rt::Duration> pauses;
};

// Records the requested pause, then waits until the slot can be taken and drops the guard at once.
// The retry therefore starts once the responder has released the slot, however long that takes,
// instead of after a fixed delay.
rt::Task<void> pause_until_free(std::shared_ptr<PauseLog> log, std::shared_ptr<PairingSlot> slot,
                                rt::Duration d) {
    {
        std::lock_guard lock(log->mutex);
        log->pauses.push_back(d);
    }
    (void)co_await slot->lock();
}

class JoinerTest : public LoopbackTest {
  protected:
    // Replaces the driver's clock and its sleep; every pause goes through `pause_until_free`, so
    // tests can count pauses and never sleep for real.
    JoinOptions options(CeremonyClock clock) {
        JoinOptions o;
        o.clock = std::move(clock);
        o.sleep = [log = pause_log, slot = slot](rt::Duration d) { return pause_until_free(log, slot, d); };
        return o;
    }
    // Returns a copy taken under the lock.
    std::vector<rt::Duration> pauses() {
        std::lock_guard lock(pause_log->mutex);
        return pause_log->pauses;
    }

    std::shared_ptr<PauseLog> pause_log = std::make_shared<PauseLog>();
};

// Each case gives the joiner's subnet, code and clock, an optional preparation of the responder's
// rate limiter, the error the driver must return, the exact responder lines, and how many rotation
// pauses the driver must take.
TEST_F(JoinerTest, RefusalsAndWrongCodes) {
    using Prepare = std::function<void(net::pairing::RateLimiter&)>;
    struct Case {
        std::string name;
        std::string subnet;
        std::string code;
        std::uint64_t joiner_now;
        Prepare prepare;
        PairError expected;
        std::vector<std::string> lines;  // the responder's
        std::size_t pauses;
    };
    // Any six-digit code other than the current one. Choosing between two fixed codes guarantees a
    // mismatch whatever `code_at(STEP)` is.
    const std::string wrong = code_at(STEP) == "000000" ? "000001" : "000000";
    const std::vector<Case> cases = {
        // The retry is refused by the back-off its first failure began (the responder's clock stands
        // still): that refusal is the answer, not a wrong code the retry never got to check.
        {"retry refused by back-off",
         SUBNET,
         wrong,
         BASE,
         {},
         PairError::rate_limited(1),
         {"PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted",
          "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited \u2014 retry in 1s"},
         1},
        {"clock skew",
         SUBNET,
         code_at(STEP + 4),
         BASE + 120,
         {},
         PairError::clock_skew(),
         {"PAIRING_ATTEMPT_FAIL: pairing rejected: TOTP step outside the \u00b11 window"},
         0},
        {"unknown subnet",
         "attic",
         code_at(STEP),
         BASE,
         {},
         PairError::unknown_subnet("attic"),
         {"PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet attic"},
         0},
        {"busy subnet",
         SUBNET,
         code_at(STEP),
         BASE,
         [](net::pairing::RateLimiter& l) { ASSERT_TRUE(l.try_begin(SUBNET, BASE)); },
         PairError::rate_limited(std::nullopt),
         {"PAIRING_ATTEMPT_FAIL: pairing refused: a pairing ceremony is already active for this subnet"},
         0},
        {"back-off",
         SUBNET,
         code_at(STEP),
         BASE,
         [](net::pairing::RateLimiter& l) {
             // Marks a ceremony active for the subnet at `BASE`; in the "busy subnet" case above,
             // that alone makes the next attempt a refusal without seconds.
             ASSERT_TRUE(l.try_begin(SUBNET, BASE));
             // Four failures at the same reading. The table expects a retry in 8s here, against 1s
             // after the single failure of the first case.
             for (int i = 0; i < 4; ++i) l.on_failure(SUBNET, BASE);
         },
         PairError::rate_limited(8),
         {"PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited \u2014 retry in 8s"},
         0},
    };

    seed_subnets({"duetlink"});
    // A fixed responder clock, so a back-off begun during one attempt has not expired when the
    // retry arrives.
    start_service({.clock = fixed_clock(BASE)});
    int runs = 0;
    for (const auto& c : cases) {
        {
            // The limiter is reset, and optionally prepared, through the slot before each case, so
            // no case inherits a back-off. The inner scope releases the guard before the join
            // needs the slot.
            auto limiter = slot->try_lock();
            ASSERT_TRUE(limiter);
            **limiter = net::pairing::RateLimiter{};
            if (c.prepare) c.prepare(**limiter);
        }
        // Cleared without the lock: no service or driver task is running between cases.
        pause_log->pauses.clear();
        // Cumulative expected run count: in these cases each finished service run prints exactly
        // one line, so the number of lines is the number of runs to wait for.
        runs += static_cast<int>(c.lines.size());

        testing::internal::CaptureStderr();
        const JoinResult result = run(join(c.subnet, c.code, options(fixed_clock(c.joiner_now))));
        // Waiting for the runs guarantees that the responder has printed its lines before stderr
        // is read.
        run(served->until(runs));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, JoinResult(std::unexpected(c.expected))) << c.name << ": " << debug_string(result);
        std::string lines;
        for (const auto& l : c.lines) lines += l + "\n";
        EXPECT_EQ(err, lines) << c.name;
        EXPECT_EQ(pauses().size(), c.pauses) << c.name;
        // Every pause that is taken must be the rotation retry pause, not some other delay.
        for (auto d : pauses()) EXPECT_EQ(d, ROTATION_RETRY_PAUSE) << c.name;
        // A failed pairing writes no store.
        EXPECT_FALSE(fs::exists(store::roster_path())) << c.name;
        EXPECT_FALSE(fs::exists(store::peer_addrs_path())) << c.name;
    }
}

// The joiner uses the previous step's code with a clock at `BASE`. The first attempt fails key
// confirmation, the driver takes one rotation pause and retries, and the retry succeeds. The
// responder prints the failure, the rotation note and PAIRED, over two service runs.
TEST_F(JoinerTest, CodeThatJustRotatedIsAcceptedOnTheRetry) {
    seed_subnets({"duetlink"});
    start_service({.clock = stepping_clock(BASE)});

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, code_at(STEP - 1), options(fixed_clock(BASE))));
    run(served->until(2));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result);
    EXPECT_EQ(pauses(), std::vector<rt::Duration>{ROTATION_RETRY_PAUSE});
    EXPECT_NE(err.find(ROTATION_NOTE), std::string::npos) << err;
    EXPECT_NE(err.find("PAIRING_ATTEMPT_FAIL: key confirmation failed"), std::string::npos) << err;
    EXPECT_NE(err.find(paired_line(joiner_hex(), SUBNET) + "\n"), std::string::npos) << err;
}

// The test holds the slot itself, so the service closes the connection busy. The driver must
// return a rate limit without seconds, take no pause, and the service must print nothing.
TEST_F(JoinerTest, BusySlotClosesTheConnectionWithoutRetry) {
    seed_subnets({"duetlink"});
    start_service();
    auto held = slot->try_lock();
    ASSERT_TRUE(held);

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, code_at(STEP), options(fixed_clock(BASE))));
    run(served->until(1));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, JoinResult(std::unexpected(PairError::rate_limited(std::nullopt))))
        << debug_string(result);
    // The display text names the responder being busy, not a back-off.
    EXPECT_EQ(to_string(result.error()), "pairing refused: the responder is busy with another ceremony");
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(err, "");
}

// Only a retry whose key exchange fails as well says the code is wrong.
TEST_F(JoinerTest, AWrongCodeOnTheRetryTooIsWrongCode) {
    // The responder's clock is shared and moved by the sleep hook, so the back-off begun by the
    // first failure has run out when the retry comes, and the retry really exchanges keys again.
    seed_subnets({"duetlink"});
    auto responder_now = std::make_shared<std::atomic<std::uint64_t>>(BASE);
    start_service({.clock = [responder_now] { return responder_now->load(); }});
    JoinOptions o = options(fixed_clock(BASE));
    // The pause outlasts the back-off of the first failure on the responder's clock.
    o.sleep = [responder_now, log = pause_log, slot = slot](rt::Duration d) {
        // BASE+2 is past the 1-second back-off that one failure at BASE sets, as the first case of
        // `RefusalsAndWrongCodes` shows.
        responder_now->store(BASE + 2);
        return pause_until_free(log, slot, d);
    };
    const std::string wrong = code_at(STEP) == "000000" ? "000001" : "000000";

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, wrong, std::move(o)));
    run(served->until(2));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, JoinResult(std::unexpected(PairError::wrong_code()))) << debug_string(result);
    const std::string line = "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted\n";
    // Two identical failure lines, one per attempt; only then is the result a wrong code.
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(pauses().size(), 1u);
}

// The responder's slot is taken by another ceremony when the retry comes: busy, not a wrong code.
TEST_F(JoinerTest, ARetryTurnedAwayBusyIsRateLimitedWithoutSeconds) {
    // The sleep hook takes the slot and keeps the guard, so when the retry arrives the service
    // finds the slot held and closes busy. The result must be a rate limit without seconds, not a
    // wrong code.
    seed_subnets({"duetlink"});
    start_service({.clock = fixed_clock(BASE)});
    // The guard lives in a shared optional so it outlives the hook's task; it is released
    // explicitly after stderr has been read.
    auto taken = std::make_shared<std::optional<PairingSlot::Guard>>();
    JoinOptions o = options(fixed_clock(BASE));
    o.sleep = [taken, slot = slot](rt::Duration) -> rt::Task<void> { taken->emplace(co_await slot->lock()); };
    const std::string wrong = code_at(STEP) == "000000" ? "000001" : "000000";

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, wrong, std::move(o)));
    run(served->until(2));
    const std::string err = testing::internal::GetCapturedStderr();
    // Releases the slot held since the pause.
    taken->reset();

    EXPECT_EQ(result, JoinResult(std::unexpected(PairError::rate_limited(std::nullopt))))
        << debug_string(result);
    // Only the first attempt's line: the busy close of the retry prints nothing.
    EXPECT_EQ(err, "PAIRING_ATTEMPT_FAIL: key confirmation failed \u2014 pairing aborted\n");
}

// A responder whose stored seed does not decode says so instead of blaming the code: the joiner does
// not retry, and both sides name the damaged seed.
TEST_F(JoinerTest, ADamagedStoredSeedIsNamedAndNotRetried) {
    // The seed is replaced with 39 characters, an odd count that cannot form whole hex byte pairs,
    // so the stored seed cannot decode.
    store::SubnetStore subnets;
    ASSERT_TRUE(subnets.add(SUBNET, SEED, 1));
    subnets.subnets[0].seed_hex = std::string(39, 'a');
    ASSERT_TRUE(subnets.save());
    start_service({.clock = fixed_clock(BASE)});

    testing::internal::CaptureStderr();
    // The correct code is used, so any failure comes from the damaged seed and not from the code.
    const JoinResult result = run(join(SUBNET, code_at(STEP), options(fixed_clock(BASE))));
    run(served->until(1));
    const std::string err = testing::internal::GetCapturedStderr();

    // The driver returns `Other` naming the damaged seed and takes no pause, so no retry happens.
    EXPECT_EQ(
        result,
        JoinResult(std::unexpected(PairError::other("the responder cannot pair: stored seed is malformed"))))
        << debug_string(result);
    EXPECT_TRUE(pauses().empty());
    EXPECT_EQ(err, "PAIRING_ATTEMPT_FAIL: pairing wire protocol error: stored seed is malformed\n");
}

// A Seed too large for the joiner's reader is not sent: the responder reports a failed attempt and no
// pairing, and the joiner neither takes it for a wrong code nor retries.
TEST_F(JoinerTest, AnOversizedSeedIsAFailedAttemptAndNoPairing) {
    // A roster member with a 70000-character label makes the Seed frame, which carries the roster,
    // larger than the reader's 65536-byte limit.
    seed_subnets({"duetlink"});
    store::RosterStore roster;
    roster.members.push_back(
        member(identity_of(0x44).public_key().to_hex(), SUBNET, std::string(70000, 'x'), 1));
    ASSERT_TRUE(roster.save());
    // Kept to show that the failed attempt rewrites nothing in the roster.
    const std::string roster_before = os::read_file(store::roster_path()).value();
    start_service({.clock = fixed_clock(BASE)});

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, code_at(STEP), options(fixed_clock(BASE))));
    run(served->until(1));
    const std::string err = testing::internal::GetCapturedStderr();

    // The joiner sees an Abort where it expected Seed, which maps to `Other`, not to a wrong code.
    EXPECT_EQ(result, JoinResult(std::unexpected(PairError::other("expected Seed, got Abort"))))
        << debug_string(result);
    EXPECT_TRUE(pauses().empty());
    // Only the beginning and end of the line are fixed; the exact frame size in the middle depends
    // on the roster encoding.
    EXPECT_TRUE(err.starts_with("PAIRING_ATTEMPT_FAIL: pairing wire protocol error: seed frame of ")) << err;
    EXPECT_TRUE(err.ends_with(" bytes exceeds 65536\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("PAIRED"), std::string::npos) << err;
    EXPECT_EQ(os::read_file(store::roster_path()).value(), roster_before);
    EXPECT_EQ(store::SubnetStore::load().subnets.size(), 1u);
}

// ---- joiner driver against a responder that turns it away busy at a chosen moment ---------------

// Plays a host whose pairing slot is taken, closing the connection as one does: once the joiner's
// stream has shown its first bytes, and after its whole Hello has been read when `after_hello`.
rt::Task<void> busy_responder(quic::Connection connection, bool after_hello) {
    // The stream only shows up at this end once the joiner has written to it, so the busy close
    // can never come before the joiner's first bytes.
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    if (after_hello) {
        // A frame is a 4-byte big-endian length followed by that many bytes; reading both consumes
        // the whole Hello before the close.
        auto len = co_await stream->second.read_exact(4);
        if (!len) co_return;
        (void)co_await stream->second.read_exact(os::get_u32_be(*len));
    }
    // The same code and reason that the service uses when its slot is taken.
    connection.close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
    (void)co_await connection.closed();
}

// Serves exactly one connection, the next one the endpoint accepts, as a busy host.
rt::Task<void> busy_on_next_connection(net::NetEndpoint ep, bool after_hello) {
    auto connection = co_await accept_one(std::move(ep));
    if (connection) co_await busy_responder(std::move(*connection), after_hello);
}

// Whichever of the joiner's reads or writes meets the busy close, the driver says the responder is busy.
TEST_F(JoinerTest, ABusyCloseIsRateLimitedOnAReadAndOnAWrite) {
    // Two moments of the busy close. After the Hello has been read, the joiner meets the close
    // while reading. Without reading anything, a 3 MiB Hello label makes the joiner meet it while
    // still writing. Both must map to `rate_limited(nullopt)`.
    struct Case {
        std::string name;
        bool after_hello;
        std::string label;      // the joiner's host label, in its Hello
        std::string io_prefix;  // where the bare ceremony meets the close
    };
    // A Hello larger than the responder's stream window and the joiner's send buffer together cannot be
    // written whole while the responder reads nothing: the close comes in the middle of that write.
    const std::string huge(3 * 1024 * 1024, 'h');
    // The expected text prefixes say where the close was met: "read len: " on the read, "write
    // body: " on the write.
    const std::vector<Case> cases = {
        {"on the read of Announce", true, "pair-box", "read len: "},
        {"in the middle of writing Hello", false, huge, "write body: "},
    };
    for (const auto& c : cases) {
        // The label also reaches the driver's own Intro, so the driver run below sends the same
        // Hello as the bare ceremony.
        os::ScopedEnv label("COMPUTERNAME", c.label);

        // First the bare ceremony, whose raw wire error is checked, then the full driver against a
        // fresh busy host.
        const auto bare = run([&]() -> rt::Task<std::expected<void, WireError>> {
            auto [joiner, responder] = co_await connect_pair();
            store::SubnetStore subnets;
            store::RosterStore roster;
            std::optional<Intro> intro = Intro{c.label, "m-box"};
            auto ceremony = net::pairing::run_joiner_ceremony(joiner, joiner_id.public_key(), SUBNET,
                                                              code_at(STEP), subnets, roster, BASE, 0, intro);
            auto busy = busy_responder(std::move(responder), c.after_hello);
            using namespace asio::experimental::awaitable_operators;
            // `busy` yields nothing, so the combined await gives just the ceremony's result.
            co_return co_await (std::move(ceremony) && std::move(busy));
        }());
        ASSERT_FALSE(bare) << c.name;
        // The error text must begin with the expected prefix followed by the peer's close with
        // code 1.
        EXPECT_TRUE(bare.error().text.starts_with(c.io_prefix + "connection closed by peer: code 1"))
            << c.name << ": " << bare.error().text;
        // The raw wire error alone already maps to a busy rate limit.
        EXPECT_EQ(pair_error_from(bare.error()), PairError::rate_limited(std::nullopt)) << c.name;

        // Spawned before the join, so the busy host is waiting for the driver's connection.
        runtime->spawn(busy_on_next_connection(responder_ep, c.after_hello));
        const JoinResult result = run(join(SUBNET, code_at(STEP), options(fixed_clock(BASE))));
        EXPECT_EQ(result, JoinResult(std::unexpected(PairError::rate_limited(std::nullopt))))
            << c.name << ": " << debug_string(result);
        // A busy close never leads to a rotation pause.
        EXPECT_TRUE(pauses().empty()) << c.name;
    }
}

TEST_F(JoinerTest, BothSidesCompleteOnOneHome) {
    seed_subnets({"duetlink"});
    start_service();
    // The code is derived from the same clock that the service reads by default, so both sides
    // compute it at about the same moment.
    const std::string code = net::pairing::totp_code(SEED, ceremony_clock());

    testing::internal::CaptureStderr();
    const JoinResult result = run(join(SUBNET, code, {}));
    run(served->until(1));
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result);
    EXPECT_NE(err.find(paired_line(joiner_hex(), SUBNET) + "\n"), std::string::npos) << err;
    // Whichever side saved last, its roster holds both machines.
    const auto roster = store::RosterStore::load();
    EXPECT_TRUE(find_member(roster, SUBNET, joiner_hex()));
    EXPECT_TRUE(find_member(roster, SUBNET, responder_hex()));
}

// ---- joiner driver against a bare responder ceremony --------------------------------------------

// What a bare responder holds: its stores in memory and what its ceremonies gave.
struct BareResponder {
    // In-memory stores the bare ceremonies read, and the limiter they share across connections.
    store::SubnetStore subnets;
    store::RosterStore roster;
    net::pairing::RateLimiter limiter;
    std::mutex mutex;
    // Appended from service tasks on any worker, hence the mutex.
    std::vector<std::expected<PairedJoiner, WireError>> outcomes;
    // Runs on the responder's task once the joiner has connected (and so has loaded its stores).
    std::function<void()> before_ceremony;
};

class JoinerSavesTest : public LoopbackTest {
  protected:
    // The bare responder holds the subnet with epoch 3, which the joiner must store as given. The
    // serving loop is spawned for the whole test.
    void SetUp() override {
        LoopbackTest::SetUp();
        ASSERT_TRUE(bare->subnets.add(SUBNET, SEED, 3));
        runtime->spawn(respond_all(responder_ep, responder_id.public_key(), bare, served));
    }

    // The responder's ceremony on every connection, then a wait for the joiner to close; writes nothing.
    static rt::Task<void> respond_one(quic::Incoming incoming, proto::PublicKey key,
                                      std::shared_ptr<BareResponder> bare, std::shared_ptr<Finished> served) {
        // The ceremony runs at `BASE` against in-memory stores and writes no file, so every file
        // in the home comes from the joiner. Counting only after the joiner closes lets `join_now`
        // return once the joiner has finished.
        auto connection = co_await net::accept_connection(std::move(incoming));
        if (!connection) co_return;
        if (bare->before_ceremony) bare->before_ceremony();
        auto outcome = co_await net::pairing::run_responder_ceremony(*connection, key, bare->subnets,
                                                                     bare->roster, bare->limiter, BASE);
        {
            std::lock_guard lock(bare->mutex);
            bare->outcomes.push_back(std::move(outcome));
        }
        (void)co_await connection->closed();
        served->add();
    }
    static rt::Task<void> respond_all(net::NetEndpoint ep, proto::PublicKey key,
                                      std::shared_ptr<BareResponder> bare, std::shared_ptr<Finished> served) {
        // One task per connection, as in `serve_all`.
        while (auto incoming = co_await net::accept(ep))
            rt::spawn(respond_one(std::move(*incoming), key, bare, served));
    }

    // Joins with the current code at `BASE`, then waits until the bare responder has finished that
    // join's connection. `joins` counts across calls, so repeated joins in one test each wait for
    // their own run.
    JoinResult join_now() {
        JoinOptions options;
        options.clock = fixed_clock(BASE);
        auto result = run(join(SUBNET, code_at(STEP), std::move(options)));
        run(served->until(++joins));
        return result;
    }

    int joins = 0;

    std::shared_ptr<BareResponder> bare = std::make_shared<BareResponder>();
};

// The joiner must append the new subnet after the existing "attic", store the responder's entry as
// it received it except for the address taken from the connection, keep the third member and the
// tombstone, and add its own entry to both subnets with epoch 7 from the epoch file.
TEST_F(JoinerSavesTest, SuccessSavesTheSubnetTheRosterAndTheResponder) {
    seed_subnets({"attic"});
    write(store::epoch_path(), "7");
    // The responder's own entry in the roster it sends: label "resp", epoch 2.
    auto own = member(responder_hex(), SUBNET, "resp", 2);
    bare->roster.members.push_back(own);
    bare->roster.members.push_back(member(identity_of(0x44).public_key().to_hex(), SUBNET, "third", 1));
    bare->roster.add_tombstone(SUBNET, identity_of(0x55).public_key().to_hex(), "9");

    testing::internal::CaptureStderr();
    const JoinResult result = join_now();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    ASSERT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result);
    ASSERT_EQ(bare->outcomes.size(), 1u);
    ASSERT_TRUE(bare->outcomes[0]);
    // The joiner's Intro carries the home's computer name and this machine's id.
    EXPECT_EQ(bare->outcomes[0]->intro, (Intro{"pair-box", local_machine_id().value()}));

    const auto subnets = store::SubnetStore::load();
    ASSERT_EQ(subnets.subnets.size(), 2u);
    EXPECT_EQ(subnets.subnets[0].name, "attic");
    EXPECT_EQ(subnets.subnets[1].name, SUBNET);
    EXPECT_EQ(subnets.subnets[1].seed(), SEED);
    // The epoch given by the bare responder's store, not the 1 that `seed_subnets` uses.
    EXPECT_EQ(subnets.subnets[1].epoch, 3u);

    const auto roster = store::RosterStore::load();
    // The responder's received entry keeps everything but its address, which the connection gives.
    const auto* responder = find_member(roster, SUBNET, responder_hex());
    ASSERT_TRUE(responder);
    ASSERT_TRUE(responder->address);
    EXPECT_EQ(net::peer_address_from_json(*responder->address).value().id.bytes,
              responder_id.public_key().to_bytes());
    auto expected = own;
    expected.address = responder->address;
    // The received entry must match field for field once the address is taken into account.
    EXPECT_EQ(*responder, expected);
    EXPECT_TRUE(find_member(roster, SUBNET, identity_of(0x44).public_key().to_hex()));
    EXPECT_TRUE(roster.is_tombstoned(SUBNET, identity_of(0x55).public_key().to_hex()));
    // Its own entry in every subnet of its store.
    for (const std::string subnet : {"attic", "duetlink"}) {
        const auto* self = find_member(roster, subnet, joiner_hex());
        ASSERT_TRUE(self) << subnet;
        EXPECT_EQ(self->label, "pair-box");
        EXPECT_EQ(self->machine_id, local_machine_id().value());
        // Own entries take the epoch from this home's file (7), not the subnet's epoch (3).
        EXPECT_EQ(self->lease_epoch, 7u);
        EXPECT_EQ(self->last_seen, std::to_string(BASE));
    }

    const auto book = store::PeerAddrStore::load_from(store::peer_addrs_path());
    ASSERT_EQ(book.addrs.count(responder_hex()), 1u);
    EXPECT_TRUE(json::equal(book.addrs.at(responder_hex()), *responder->address));
}

// Before the ceremony, another writer saves a subnet, a member and a peer address. The joiner's
// saves must keep all three, and its own entries must cover the subnet saved meanwhile as well.
TEST_F(JoinerSavesTest, ChangesMadeWhileThePairingRunsAreKept) {
    seed_subnets({"attic"});
    const std::string other = identity_of(0x44).public_key().to_hex();
    // Runs on the responder's task after the joiner has loaded its stores, so each of these writes
    // lands between the joiner's load and its save.
    bare->before_ceremony = [&] {
        // Another task of this process saves a subnet, a roster member and a peer address meanwhile.
        ASSERT_TRUE(store::SubnetStore::update(
            [](store::SubnetStore& s) { return s.add("lab", SEED, 9).has_value(); }));
        ASSERT_TRUE(store::RosterStore::update([&](store::RosterStore& r) {
            r.members.push_back(member(other, "lab", "elsewhere", 4));
            return true;
        }));
        ASSERT_TRUE(store::PeerAddrStore::record(store::peer_addrs_path(), other, json::Value("somewhere")));
    };

    const JoinResult result = join_now();

    ASSERT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result);
    const auto subnets = store::SubnetStore::load();
    // The order on disk shows the joiner appended its subnet after the one saved meanwhile.
    ASSERT_EQ(subnets.subnets.size(), 3u);
    EXPECT_EQ(subnets.subnets[0].name, "attic");
    EXPECT_EQ(subnets.subnets[1].name, "lab");
    EXPECT_EQ(subnets.subnets[2].name, SUBNET);
    const auto roster = store::RosterStore::load();
    ASSERT_TRUE(find_member(roster, "lab", other));
    EXPECT_EQ(*find_member(roster, "lab", other), member(other, "lab", "elsewhere", 4));
    EXPECT_TRUE(find_member(roster, SUBNET, responder_hex()));
    // The own entries cover every subnet on disk, the one saved meanwhile too.
    for (const std::string subnet : {"attic", "lab", "duetlink"})
        EXPECT_TRUE(find_member(roster, subnet, joiner_hex())) << subnet;
    const auto book = read_json(store::peer_addrs_path());
    // The peer address recorded meanwhile must survive next to the responder's.
    EXPECT_EQ(book["addrs"][other], json::Value("somewhere"));
    EXPECT_TRUE(book["addrs"].contains(responder_hex()));
}

// When the joiner already holds the subnet, a change made on disk during the ceremony must be kept
// and the subnet not added twice.
TEST_F(JoinerSavesTest, ASubnetHeldBeforeIsKeptAsItIsOnDisk) {
    seed_subnets({"duetlink"});
    const auto held = store::SubnetStore::load().subnets.at(0);
    bare->before_ceremony = [&] {
        ASSERT_TRUE(store::SubnetStore::update([](store::SubnetStore& s) {
            s.subnets[0].user = "changed meanwhile";
            return true;
        }));
    };
    ASSERT_EQ(join_now(), JoinResult("joined subnet 'duetlink'"));
    const auto subnets = store::SubnetStore::load();
    ASSERT_EQ(subnets.subnets.size(), 1u);
    auto expected = held;
    expected.user = "changed meanwhile";
    // The whole record must equal what was on disk before, plus the concurrent change.
    EXPECT_EQ(subnets.subnets[0], expected);
}

// A label of only spaces counts as none, so the joiner sends no Intro. The responder entry it
// records then has an empty label and machine id, epoch 0, `last_seen` at `BASE`, and an address
// from the connection.
TEST_F(JoinerSavesTest, UnlabelledHostSendsNoIntroAndAddsTheResponder) {
    os::ScopedEnv blank_label("COMPUTERNAME", "   ");
    const JoinResult result = join_now();

    ASSERT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result);
    ASSERT_EQ(bare->outcomes.size(), 1u);
    ASSERT_TRUE(bare->outcomes[0]);
    EXPECT_EQ(bare->outcomes[0]->intro, std::nullopt);
    const auto roster = store::RosterStore::load();
    const auto* responder = find_member(roster, SUBNET, responder_hex());
    ASSERT_TRUE(responder);
    EXPECT_EQ(responder->label, "");
    EXPECT_EQ(responder->machine_id, "");
    EXPECT_EQ(responder->lease_epoch, 0u);
    EXPECT_EQ(responder->last_seen, std::to_string(BASE));
    EXPECT_TRUE(responder->address);
}

TEST_F(JoinerSavesTest, SaveFailuresAreOther) {
    struct Case {
        std::string blocked;
        std::string prefix;
        bool subnet_saved;
    };
    // With subnet.json blocked nothing is saved; with roster.json blocked the seed is already
    // saved. Each error is `Other`, its text prefixed with which save failed.
    for (const auto& c : std::vector<Case>{{"subnet.json", "seed save: subnet store io: ", false},
                                           {"roster.json", "roster save: roster store io: ", true}}) {
        // A fresh home for each case; nothing is seeded, so the blocked file is the only thing in
        // it.
        fs::remove_all(identity());
        block(c.blocked);
        const JoinResult result = join_now();
        ASSERT_FALSE(result) << c.blocked;
        EXPECT_EQ(result.error().kind, PairError::Kind::Other) << c.blocked;
        EXPECT_TRUE(result.error().text.starts_with(c.prefix)) << debug_string(result);
        EXPECT_EQ(store::SubnetStore::load().find(SUBNET) != nullptr, c.subnet_saved) << c.blocked;
    }
}

// A crash between two of the joiner's renames, at each point: every file is whole, and what was saved
// is the seed first, then the roster entries that go with it, then the responder's address.
TEST_F(JoinerSavesTest, ACrashBetweenRenamesLeavesTheFirstSavesOnly) {
    // `crash` is the number of renames allowed to happen. 0 saves nothing; 1 saves only the seed;
    // 2 adds the roster, which is enough for the join to succeed; 3 adds the responder's address
    // as well.
    for (std::size_t crash = 0; crash <= 3; ++crash) {
        fs::remove_all(identity());
        seed_subnets({"attic"});
        JoinOptions options;
        options.clock = fixed_clock(BASE);
        options.commit_hooks.before_rename = [crash](std::size_t step, const fs::path&) {
            // A rename returning false stands for the process dying there: that rename and all
            // later ones are refused.
            return step < crash;
        };
        testing::internal::CaptureStderr();
        const JoinResult result = run(join(SUBNET, code_at(STEP), std::move(options)));
        run(served->until(++joins));
        const std::string err = testing::internal::GetCapturedStderr();
        // The join succeeds once the roster is saved (crash 2 and 3); a missing peer-address save
        // alone does not fail it.
        EXPECT_EQ(result.has_value(), crash >= 2) << crash << ": " << debug_string(result) << err;

        const auto subnets = store::SubnetStore::load();
        // The subnet seeded before the join must survive at every crash point.
        EXPECT_TRUE(subnets.find("attic")) << crash;
        EXPECT_EQ(subnets.find(SUBNET) != nullptr, crash > 0) << crash;
        const auto roster = store::RosterStore::load();
        EXPECT_EQ(find_member(roster, SUBNET, responder_hex()) != nullptr, crash > 1) << crash;
        // `seed_subnets` writes no roster, so with crash 0 or 1 the roster must still be empty.
        EXPECT_EQ(roster.members.empty(), crash <= 1) << crash;
        const auto book = store::PeerAddrStore::load_from(store::peer_addrs_path());
        EXPECT_EQ(book.addrs.count(responder_hex()), crash > 2 ? 1u : 0u) << crash;
    }
}

// ---- joiner driver: reaching a responder and the time limit -------------------------------------

TEST_F(LoopbackTest, UnreachableHintIsNoSeedHolder) {
    // A key that no endpoint of this process is bound with, and no address to dial.
    const net::PeerAddress nowhere{quic::EndpointId{identity_of(0x66).public_key().to_bytes()}, {}};
    // A hint with no socket address and a key that nothing is bound with, so the dial must fail.
    // The code is never checked.
    const JoinResult result = run(join_subnet(joiner_ep, SUBNET, "123456", nowhere));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PairError::Kind::NoSeedHolder);
    // The error's text begins with the connect failure.
    EXPECT_TRUE(result.error().text.starts_with("connect failed: ")) << result.error().text;
}

// Takes one connection and says nothing until the joiner closes it.
rt::Task<void> silent_responder(net::NetEndpoint ep) {
    // Accepts one connection and only waits for its close, so the joiner's ceremony can never
    // progress and must hit its own limit.
    auto connection = co_await accept_one(std::move(ep));
    if (connection) (void)co_await connection->closed();
}

// The silent responder never answers, so the 50ms limit expires. The result is `Other` with the
// limit text, and the sleep hook must not run, because a timeout is not retried.
TEST_F(LoopbackTest, CeremonyPastItsLimitIsOtherWithoutRetry) {
    runtime->spawn(silent_responder(responder_ep));
    bool paused = false;
    JoinOptions options;
    options.ceremony_limit = 50ms;
    // Captures `paused` by reference, which is valid because `run` blocks until the join returns.
    options.sleep = [&paused](rt::Duration d) {
        paused = true;
        return rt::sleep(d);
    };

    const JoinResult result = run(join(SUBNET, "123456", std::move(options)));

    // The expected text is built by the same helper the driver uses, so it reads "ceremony
    // exceeded" followed by the limit.
    EXPECT_EQ(result, JoinResult(std::unexpected(PairError::other(ceremony_limit_text(50ms)))));
    EXPECT_FALSE(paused);
}

}  // namespace
}  // namespace qel::daemon
