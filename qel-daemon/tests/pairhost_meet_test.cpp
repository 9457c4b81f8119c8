/*
 * Tests the meet-up side of pairing: the status lines and step timing, the scheduler that starts a
 * meet server per attached subnet and per 30-second step, one real meet server probed over
 * loopback, and a joiner that has only a subnet name and a code. MeetHostTest gives each test a
 * temporary home with NTP off, a two-thread runtime and a loopback endpoint offering PAIR_ALPN.
 * SchedulerTest replaces the scheduler's clock, sleep and serve with fakes that record into a
 * shared Stage under its mutex. The test thread calls start, then alternates expect_sleep(n) and
 * advance: it waits on test_wake, and releases sleeps through scheduler_wake.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/daemon/nethost.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/net/pairing/rendezvous.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/os.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"
#include "qel/store/subnet.hpp"
#include "qel/testing/home.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/loopback.hpp"
#include "qel/testing/ntp_switch.hpp"

namespace qel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net::pairing::MeetError;

// Appears verbatim in the expected status lines below, so renaming it changes those texts.
const std::string SUBNET = "duetlink";
// seed_subnets stores this seed for every subnet, and the running-host test derives its code from
// it.
const store::Seed SEED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

using test::identity_of;

// A prober computes this from the subnet name and step alone: it is the public key of a secret
// derived from that step's rendezvous topic, so no address is needed to name a meet server.
quic::EndpointId meet_id(std::string_view subnet, std::uint64_t step) {
    return quic::EndpointId{
        net::pairing::meet_secret_key(net::pairing::rendezvous_topic(subnet, step)).public_key().to_bytes()};
}

// Keeps only newline-terminated lines: anything after the last newline is dropped, so "a\nb" gives
// just "a".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1) {
        lines.push_back(text.substr(from, at - from));
    }
    return lines;
}

// ---- texts and timing ---------------------------------------------------------------------------

TEST(MeetTexts, StatusLines) {
    // Pins the exact prefixes that readers of stderr match on; the lab test looks for
    // "PAIR_MEET_UP:<subnet> step=".
    EXPECT_EQ(meet_up_line("duetlink", 5, "ab12", "EndpointAddr { id: ab12, addrs: [127.0.0.1:9] }"),
              "PAIR_MEET_UP:duetlink step=5 id=ab12 addr=EndpointAddr { id: ab12, addrs: [127.0.0.1:9] }");
    EXPECT_EQ(meet_bind_fail_line("duetlink", net::EndpointError::bind("in use")),
              "PAIR_MEET_BIND_FAIL:duetlink: endpoint bind failed: in use");
    EXPECT_EQ(meet_answered_line("duetlink", 5), "PAIR_MEET_ANSWERED:duetlink step=5");
    EXPECT_EQ(meet_serve_err_line("duetlink", MeetError::protocol("read probe: too long")),
              "PAIR_MEET_SERVE_ERR:duetlink: rendezvous meet protocol error: read probe: too long");
    // The pause a meet server takes after a serve error before serving again.
    EXPECT_EQ(MEET_SERVE_ERROR_PAUSE, 200ms);
}

TEST(MeetSchedule, SleepEndsAtTheNextBoundary) {
    struct Case {
        std::uint64_t now;
        std::uint64_t secs;
    };
    // Each case is now mod 30: 3001 is 1 s into step 100, so 29 s remain; exactly on a boundary
    // (0, 3000) the sleep is a whole step, never zero.
    for (auto [now, secs] : std::vector<Case>{{0, 30}, {3000, 30}, {3001, 29}, {3029, 1}, {3015, 15}}) {
        EXPECT_EQ(meet_sleep_secs(now), secs) << now;
    }
}

// A host port is never reused for meet endpoints, which bind an unspecified port; only loopback
// passes through, which keeps the loopback tests' meet servers on loopback.
TEST(MeetSchedule, MeetEndpointsNeverTakeTheHostsPort) {
    EXPECT_EQ(meet_bind_mode(net::BindMode::on_port(4242)), net::BindMode{});
    EXPECT_EQ(meet_bind_mode(net::BindMode{}), net::BindMode{});
    EXPECT_EQ(meet_bind_mode(net::BindMode::loopback()), net::BindMode::loopback());
}

// ---- a temporary home and a runtime -------------------------------------------------------------

class MeetHostTest : public ::testing::Test {
  protected:
    // An ASSERT failing here stops the test before its body runs.
    void SetUp() override {
        auto created = rt::Runtime::create(2, "meet-test");
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        endpoint = bind(identity_of(0x11));
        ASSERT_TRUE(endpoint);
    }
    // The endpoint is closed on the runtime before the runtime is dropped, because closing needs
    // the runtime to run.
    void TearDown() override {
        if (endpoint) runtime->block_on(net::close(endpoint));
        endpoint.reset();
        runtime.reset();
    }

    net::NetEndpoint bind(const proto::Identity& identity) {
        return test::bind_loopback(*runtime, identity, {std::string(PAIR_ALPN)});
    }

    // Runs the task through test::run_limited and hands back its result.
    template <class T>
    T run(rt::Task<T> task) {
        return test::run_limited(*runtime, std::move(task));
    }

    void write(const fs::path& path, std::string_view text) { test::write_text(path, text); }
    // An ASSERT here returns only from this helper, not from the calling test.
    void seed_subnets(std::vector<std::string> names) {
        store::SubnetStore subnets;
        for (const auto& name : names) ASSERT_TRUE(subnets.add(name, SEED, 1));
        ASSERT_TRUE(subnets.save());
    }

    // Declared first, so it is destroyed after the runtime and the endpoint.
    test::TempHome home{{.ntp_server = "off", .computer_name = std::nullopt}};
    std::unique_ptr<rt::Runtime> runtime;
    // The host endpoint of the scheduler tests, the joiner's elsewhere.
    net::NetEndpoint endpoint;
};

// ---- the scheduler, with a clock and a sleep the test moves -------------------------------------

struct ServerCall {
    // What one serve call received: the bind mode after the scheduler's adjustment, and the
    // address its server answers probes with.
    std::string subnet;
    std::uint64_t step;
    net::BindMode bind;
    net::PeerAddress reply;
};

// What the scheduler under test sees of time, and what its servers did.
struct Stage {
    // Guards every field below except the two Notify members.
    std::mutex mutex;
    std::deque<std::uint64_t> readings;  // the clock gives each in turn and then keeps the last
    std::vector<rt::Duration> sleeps;    // asked for, in order
    // Sleep number k (counted from 1) ends once this reaches k; each advance adds one.
    std::size_t released = 0;            // sleeps allowed to end
    std::vector<ServerCall> calls;       // servers started, in order
    // (subnet, step) of each fake server whose task still exists; expect_sleep compares the whole
    // set.
    std::set<std::pair<std::string, std::uint64_t>> live;
    // Wakes gated sleeps after advance releases one.
    rt::Notify scheduler_wake;
    // Wakes expect_sleep whenever a sleep begins or a fake server starts or goes away.
    rt::Notify test_wake;

    // readings must hold at least one value before the scheduler reads the clock.
    std::uint64_t read() {
        std::lock_guard lock(mutex);
        const std::uint64_t now = readings.front();
        if (readings.size() > 1) readings.pop_front();
        return now;
    }
};

// Never waits for `d`: it records it, takes its 1-based number as `mine`, tells the test, and then
// returns only when advance has released that many sleeps, rechecking under the lock after every
// wake.
rt::Task<void> gated_sleep(std::shared_ptr<Stage> stage, rt::Duration d) {
    std::size_t mine;
    {
        std::lock_guard lock(stage->mutex);
        stage->sleeps.push_back(d);
        mine = stage->sleeps.size();
    }
    stage->test_wake.notify_one();
    for (;;) {
        {
            std::lock_guard lock(stage->mutex);
            if (stage->released >= mine) co_return;
        }
        co_await stage->scheduler_wake.notified();
    }
}

// Counts as live from its start until its task is gone.
rt::Task<void> fake_server(std::shared_ptr<Stage> stage, std::string subnet, std::uint64_t step) {
    // Its destructor runs when the coroutine frame is destroyed, which happens when the scheduler
    // aborts the task; it removes the key and wakes the test.
    struct Live {
        std::shared_ptr<Stage> stage;
        std::pair<std::string, std::uint64_t> key;
        ~Live() {
            {
                std::lock_guard lock(stage->mutex);
                stage->live.erase(key);
            }
            stage->test_wake.notify_one();
        }
    };
    {
        std::lock_guard lock(stage->mutex);
        stage->live.insert({subnet, step});
    }
    // Made after the insert, so the erase in its destructor always pairs with it.
    Live live{stage, {subnet, step}};
    stage->test_wake.notify_one();
    // A day outlasts any test, so leaving `live` shows that the scheduler dropped the task, not
    // that it finished.
    co_await rt::sleep(24h);
}

class SchedulerTest : public MeetHostTest {
  protected:
    // Each fake captures the shared stage by value, so tasks still held by the scheduler keep it
    // alive; serve records the call before returning the fake server, so calls lists servers in
    // start order.
    void start(net::BindMode bind) {
        MeetSchedulerOptions options;
        options.clock = [s = stage] { return s->read(); };
        options.sleep = [s = stage](rt::Duration d) { return gated_sleep(s, d); };
        options.serve = [s = stage](net::RelayChoice, std::string subnet, std::uint64_t step,
                                    net::PeerAddress reply, bool, net::BindMode mode) {
            {
                std::lock_guard lock(s->mutex);
                s->calls.push_back({subnet, step, mode, reply});
            }
            return fake_server(s, std::move(subnet), step);
        };
        // The scheduler runs on the runtime's threads while the test thread drives it; the fixture
        // endpoint's address is what every server must answer with.
        spawn_meet_scheduler(runtime->handle(), endpoint, net::RelayChoice::disabled(), true, bind,
                             std::move(options));
    }

    // Lets the scheduler's last sleep end; its clock gives `readings` from then on.
    void advance(std::deque<std::uint64_t> readings) {
        {
            // Readings and the release change under one lock, so the scheduler's first reading
            // after waking already sees the new values.
            std::lock_guard lock(stage->mutex);
            stage->readings = std::move(readings);
            ++stage->released;
        }
        stage->scheduler_wake.notify_one();
    }

    // Waits until the scheduler sleeps for the `n`th time with exactly `live` servers up.
    void expect_sleep(std::size_t n, std::set<std::pair<std::string, std::uint64_t>> live, rt::Duration d) {
        // Checks on each test_wake: succeeds once the nth sleep has begun with exactly `live` up,
        // and fails as soon as a later sleep begins, so overshooting the expected state counts as
        // a failure.
        const bool reached = run([&]() -> rt::Task<bool> {
            for (;;) {
                {
                    std::lock_guard lock(stage->mutex);
                    if (stage->sleeps.size() == n && stage->live == live) co_return true;
                    if (stage->sleeps.size() > n) co_return false;
                }
                co_await stage->test_wake.notified();
            }
        }());
        std::lock_guard lock(stage->mutex);
        ASSERT_TRUE(reached) << "sleep " << n;
        // With sleeps.size() equal to n, back() is the nth sleep.
        EXPECT_EQ(stage->sleeps.back(), d) << "sleep " << n;
    }

    std::vector<std::pair<std::string, std::uint64_t>> calls() {
        std::lock_guard lock(stage->mutex);
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& c : stage->calls) out.emplace_back(c.subnet, c.step);
        return out;
    }

    std::shared_ptr<Stage> stage = std::make_shared<Stage>();
};

// at(S, 5) is 3005, five seconds into step S.
constexpr std::uint64_t S = 100;  // the first step
// Seconds since the epoch, `secs` into `step`, with 30-second steps.
constexpr std::uint64_t at(std::uint64_t step, std::uint64_t secs = 0) { return step * 30 + secs; }

TEST_F(SchedulerTest, ServersOfAStepAnswerThroughTheNextAndAreAbortedAfterIt) {
    seed_subnets({"A", "B", "C"});
    // C is detached from the start, so it never gets a server.
    write(store::attachment_path(), R"({"detached": ["C"]})");
    // At 3005 the boundary is 3030, hence the 25 s sleep.
    stage->readings = {at(S, 5)};
    start(net::BindMode::on_port(4242));

    // Nothing to abort on the first pass; the sleep ends at the next boundary.
    expect_sleep(1, {{"A", S}, {"B", S}}, 25s);
    advance({at(S + 1)});
    // On a boundary the sleep is a whole step; the servers of two steps are up.
    expect_sleep(2, {{"A", S}, {"B", S}, {"A", S + 1}, {"B", S + 1}}, 30s);

    // Detached during step S + 1: no server from S + 2 on, its server of S + 1 goes at S + 3.
    write(store::attachment_path(), R"({"detached": ["C", "B"]})");
    // 3089, one second before S + 3: this pass starts only A's server of S + 2, aborts the servers
    // of S, and sleeps the remaining second.
    advance({at(S + 2, 29)});
    expect_sleep(3, {{"A", S + 1}, {"B", S + 1}, {"A", S + 2}}, 1s);
    advance({at(S + 3)});
    expect_sleep(4, {{"A", S + 2}, {"A", S + 3}}, 30s);

    const std::vector<std::pair<std::string, std::uint64_t>> expected = {
        {"A", S}, {"B", S}, {"A", S + 1}, {"B", S + 1}, {"A", S + 2}, {"A", S + 3}};
    // Proves no (subnet, step) pair was served twice, and that B got nothing after it was
    // detached.
    EXPECT_EQ(calls(), expected);
    std::lock_guard lock(stage->mutex);
    for (const auto& c : stage->calls) {
        // The host's on_port(4242) became an unspecified port for every meet server.
        EXPECT_EQ(c.bind, net::BindMode{}) << c.subnet << " " << c.step;
        EXPECT_EQ(c.reply, net::endpoint_addr(endpoint));
    }
}

TEST_F(SchedulerTest, ABoundaryPassedWhileStartingSkipsAStep) {
    seed_subnets({"A"});
    stage->readings = {at(S, 29), at(S + 1, 10)};  // the step, then the moment the sleep is measured from
    // Trace: 3029 makes the step S, but the sleep is measured from 3040, 20 s short of 3060, the
    // start of S + 2, so no pass ever runs in S + 1.
    start(net::BindMode::loopback());

    // The servers carry step S and the sleep ends at the start of S + 2.
    expect_sleep(1, {{"A", S}}, 20s);
    advance({at(S + 2)});
    expect_sleep(2, {{"A", S}, {"A", S + 2}}, 30s);
    // Only the end of that pass's sleep, at the start of S + 3, aborts the server of S.
    advance({at(S + 3)});
    expect_sleep(3, {{"A", S + 2}, {"A", S + 3}}, 30s);

    std::lock_guard lock(stage->mutex);
    // Loopback passes through to every server unchanged.
    for (const auto& c : stage->calls) EXPECT_EQ(c.bind, net::BindMode::loopback());
}

TEST_F(SchedulerTest, WithoutAttachedSubnetsItOnlySleeps) {
    seed_subnets({"C"});
    write(store::attachment_path(), R"({"detached": ["C"]})");
    // 3010 is 20 s before the boundary at 3030; the sleeps keep to boundaries even with nothing to
    // serve.
    stage->readings = {at(S, 10)};
    start(net::BindMode::loopback());
    expect_sleep(1, {}, 20s);
    advance({at(S + 1)});
    expect_sleep(2, {}, 30s);
    EXPECT_TRUE(calls().empty());
}

// ---- one real server ----------------------------------------------------------------------------

// Probes the meet endpoint of (SUBNET, step) until one probe is answered: its server may still be binding.
rt::Task<std::expected<net::PeerAddress, MeetError>> probe_until_answered(net::NetEndpoint ep,
                                                                          std::uint64_t step) {
    // Retries only on Endpoint errors, as while the server is still binding; an answer or any
    // other kind of error is returned at once.
    for (;;) {
        // The address carries only the meet identifier and no socket addresses, so it has to be
        // found by identifier.
        auto answered = co_await net::pairing::probe(ep, net::PeerAddress{meet_id(SUBNET, step), {}});
        if (answered || answered.error().kind != MeetError::Kind::Endpoint) co_return answered;
        co_await rt::sleep(10ms);
    }
}

// A probe of more than 4096 bytes.
rt::Task<void> oversized_probe(net::NetEndpoint ep, std::uint64_t step) {
    // Speaks the meet protocol by hand, skipping probe, so that it can send a body one byte over
    // MAX_MEET_MSG.
    auto connection = co_await net::connect(ep, net::PeerAddress{meet_id(SUBNET, step), {}},
                                            std::string(net::pairing::MEET_ALPN));
    if (!connection) throw std::runtime_error("connect: " + net::to_string(connection.error()));
    auto stream = co_await connection->open_bi();
    if (!stream) throw std::runtime_error("open_bi failed");
    const os::Bytes payload(net::pairing::MAX_MEET_MSG + 1, 0x01);
    (void)co_await stream->first.write_all(payload);
    (void)co_await stream->first.finish();
    // No reply comes: the server gives up the connection.
    auto reply = co_await stream->second.read_to_end(16);
    if (reply) throw std::runtime_error("the server answered an oversized probe");
}

// Step 9 is fixed and no clock is involved: this drives the server directly rather than through
// the scheduler.
TEST_F(MeetHostTest, ServerAnnouncesAnswersAndKeepsServingAfterAFailedProbe) {
    // A separate endpoint, so the test can tell that the meet server answers with the given
    // `reply` and not with its own address.
    const net::NetEndpoint responder = bind(identity_of(0x22));
    const net::PeerAddress reply = net::endpoint_addr(responder);

    // Capturing starts before the spawn so that the PAIR_MEET_UP line is caught.
    testing::internal::CaptureStderr();
    auto task = runtime->spawn(
        serve_meet_subnet(net::RelayChoice::disabled(), SUBNET, 9, reply, true, net::BindMode::loopback()));
    auto first = run(probe_until_answered(endpoint, 9));
    run(oversized_probe(endpoint, 9));
    // One at a time: the third answer means the second was printed.
    auto second = run(probe_until_answered(endpoint, 9));
    auto third = run(probe_until_answered(endpoint, 9));
    // Aborted before the capture ends, so no later line can slip in after it.
    task.abort();
    const std::string err = testing::internal::GetCapturedStderr();
    runtime->block_on(net::close(responder));

    for (const auto* answered : {&first, &second, &third}) {
        ASSERT_TRUE(*answered) << net::pairing::to_string(answered->error());
        EXPECT_EQ(**answered, reply);
    }
    const auto lines = lines_of(err);
    ASSERT_GE(lines.size(), 4u) << err;
    const std::string id = quic::to_string(meet_id(SUBNET, 9));
    // The loopback meet endpoint's address lists both an IPv4 and an IPv6 loopback socket.
    EXPECT_TRUE(lines[0].starts_with("PAIR_MEET_UP:duetlink step=9 id=" + id +
                                     " addr=EndpointAddr { id: " + id + ", addrs: [127.0.0.1:"))
        << lines[0];
    EXPECT_NE(lines[0].find(", [::1]:"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "PAIR_MEET_ANSWERED:duetlink step=9");
    // The oversized probe shows up as a protocol error between two answers, and the server keeps
    // answering after it.
    EXPECT_TRUE(
        lines[2].starts_with("PAIR_MEET_SERVE_ERR:duetlink: rendezvous meet protocol error: read probe: "))
        << lines[2];
    EXPECT_EQ(lines[3], "PAIR_MEET_ANSWERED:duetlink step=9");
}

// Binding to the port the fixture endpoint holds makes the bind fail; run returning shows the
// server ends by itself.
TEST_F(MeetHostTest, FailedBindIsPrintedAndEndsTheServer) {
    // A port another socket holds.
    const auto taken = net::endpoint_addr(endpoint).direct_addrs();
    ASSERT_FALSE(taken.empty());
    const std::uint16_t port = taken.front().port();

    testing::internal::CaptureStderr();
    run(serve_meet_subnet(net::RelayChoice::disabled(), SUBNET, 9, net::endpoint_addr(endpoint), true,
                          net::BindMode::on_port(port)));
    const std::string err = testing::internal::GetCapturedStderr();

    const auto lines = lines_of(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_TRUE(lines[0].starts_with("PAIR_MEET_BIND_FAIL:duetlink: endpoint bind failed: ")) << lines[0];
    // The one line ends with a newline; lines_of would drop it otherwise.
    EXPECT_EQ(err.back(), '\n');
}

// ---- the joiner without a hint ------------------------------------------------------------------

rt::Task<void> record_pause(std::shared_ptr<std::vector<rt::Duration>> log, rt::Duration d) {
    // Records the pause without waiting, so retries happen at once.
    log->push_back(d);
    co_return;
}

TEST_F(MeetHostTest, NoServerAnsweringIsNoSeedHolderWithTheLastMeetError) {
    auto pauses = std::make_shared<std::vector<rt::Duration>>();
    auto steps = std::make_shared<std::vector<std::uint64_t>>();
    auto ticks = std::make_shared<int>(0);
    JoinOptions options;
    // Each attempt ten steps after the one before, so that their windows share no step.
    options.clock = [steps] {
        // Readings 3000, 3300, 3600, that is steps 100, 110 and 120.
        const std::uint64_t now = at(S + 10 * steps->size());
        steps->push_back(now / 30);
        return now;
    };
    options.sleep = [pauses](rt::Duration d) { return record_pause(pauses, d); };
    // Each reading is one second after the previous one, starting at 0, so three failures use up
    // the 3 s give-up limit.
    options.monotonic = [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds((*ticks)++));
    };
    options.meet_give_up = 3s;

    // No meet server exists here, so the code is never checked.
    const JoinResult result = run(join_subnet(endpoint, SUBNET, "123456", std::nullopt, std::move(options)));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PairError::Kind::NoSeedHolder);
    // The start, then one reading after each failure: the third ends it.
    EXPECT_EQ(*ticks, 4);
    EXPECT_EQ(*pauses, (std::vector<rt::Duration>{MEET_RETRY_PAUSE, MEET_RETRY_PAUSE}));
    ASSERT_EQ(steps->size(), 3u);
    std::vector<std::string> last_window;
    // The error text must be the connect failure for one of the three meet identifiers around the
    // last attempt's step (119, 120, 121).
    for (std::uint64_t step : {steps->back() - 1, steps->back(), steps->back() + 1}) {
        last_window.push_back("rendezvous meet: connect failed: no address known for endpoint " +
                              quic::to_string(meet_id(SUBNET, step)));
    }
    EXPECT_NE(std::find(last_window.begin(), last_window.end(), result.error().text), last_window.end())
        << result.error().text;
}

TEST_F(MeetHostTest, JoinerWithoutAHintPairsWithARunningHost) {
    test::NtpSwitchGuard ntp_switch;
    seed_subnets({SUBNET});
    const proto::Identity responder = identity_of(0x52);
    // Relay disabled, loopback only and no_publish, so the joiner can reach the host only through
    // its meet-up servers on loopback.
    auto host = NetHost::start(NetHostConfig{
        .relay = net::RelayChoice::disabled(),
        .host_identity = responder,
        .subnet_source = nullptr,
        .bind = net::BindMode::loopback(),
        .no_publish = true,
    });
    ASSERT_TRUE(host) << os::to_string(host.error());

    testing::internal::CaptureStderr();
    // Derived from the same seed and from the current ceremony_clock() reading, so it matches the
    // host's current step.
    const std::string code = net::pairing::totp_code(SEED, ceremony_clock());
    const JoinResult result = run(join_subnet(endpoint, SUBNET, code, std::nullopt));
    // Closed before the capture ends, so the capture holds everything the join printed; TearDown
    // runs a second close afterwards.
    runtime->block_on(net::close(endpoint));
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(result, JoinResult("joined subnet 'duetlink'")) << debug_string(result) << "\n" << err;
    EXPECT_NE(err.find("PAIR_MEET_UP:duetlink step="), std::string::npos) << err;
    // The ceremony ran with the host endpoint, whose address the meet-up gave.
    const auto book = store::PeerAddrStore::load_from(store::peer_addrs_path());
    ASSERT_EQ(book.addrs.count(responder.public_key().to_hex()), 1u);
    const auto recorded = net::peer_address_from_json(book.addrs.at(responder.public_key().to_hex()));
    ASSERT_TRUE(recorded);
    const net::PeerAddress host_addr = host->endpoint_addr();
    EXPECT_EQ(recorded->id, host_addr.id);
    ASSERT_FALSE(recorded->addrs.empty());
    for (const auto& a : recorded->addrs) EXPECT_EQ(host_addr.addrs.count(a), 1u);
}

}  // namespace
}  // namespace qel::daemon
