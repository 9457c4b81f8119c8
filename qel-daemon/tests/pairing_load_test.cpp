// Wrong codes and crowds against one pairing host: the back-off after each failed ceremony, seen end
// to end by a joiner, and a hundred joiners at once.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>

#include "fault_testing.hpp"
#include "qel/net/pairing/ratelimit.hpp"
#include "qel/store/roster.hpp"

namespace qel::daemon::faults {
namespace {

using net::pairing::backoff_secs;

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

constexpr std::string_view ATTEMPT_FAIL = "PAIRING_ATTEMPT_FAIL: ";
constexpr std::string_view REFUSED = "PAIRING_ATTEMPT_FAIL: pairing refused: ";
constexpr std::string_view PAIRED = "PAIRED: joiner ";

class PairingLoad : public ::testing::Test {
  protected:
    JoinResult join(Peers& peers, std::size_t i, std::string code) {
        run_bounded(*peers.runtime, until_free(host.slot()));
        return run_bounded(*peers.runtime,
                           join_subnet(peers.endpoints[i], SUBNET, std::move(code), host.addr(),
                                       join_options(clock.clock(), host.slot())));
    }
    std::string right_code() const { return net::pairing::code_for_step(SEED, clock.get() / 30); }

    TempHome home;
    TestClock clock;
    PairingHost host{ResponderOptions{.ceremony_limit = LIMIT, .close_wait = 5s, .clock = clock.clock()}};
};

// How many codes one responder lets a guesser try per subnet: a guess is one ceremony, and the n-th
// failure makes the subnet wait backoff_secs(n) = 1, 2, 4, ... 2048 s (4095 s for the first twelve),
// then 3600 s for each failure from the 13th on. From a fresh limiter that is 13 guesses in the first
// 4095 s and one an hour after: 35 in the first 24 hours and 24 a day from then on, against a six-digit
// code a chance of about 3.5e-5 on the first day and 2.4e-5 on each later one. The limiter lives as
// long as the host; a restart of the daemon starts it afresh.
TEST_F(PairingLoad, EveryWrongCodeCostsTheNextBackOffUntilTheRightCodeForgivesThem) {
    Peers guesser(0x50, 1, {std::string(PAIR_ALPN)});
    const std::uint64_t start = clock.get();

    testing::internal::CaptureStderr();
    for (std::uint32_t failures = 1; failures <= 16; ++failures) {
        const std::uint64_t wait = backoff_secs(failures);
        const std::string code = wrong_code(clock.get() / 30);
        // The guess runs a ceremony that fails; the joiner's retry on the step before is refused with the
        // wait that failure set.
        EXPECT_EQ(join(guesser, 0, code), std::unexpected(PairError::rate_limited(wait))) << failures;
        EXPECT_EQ(host.limiter_entry(),
                  (net::pairing::LimiterEntry{std::nullopt, clock.get() + wait, failures}));
        // Until the wait has passed every guess is refused before any ceremony, with the time left.
        if (wait > 1) {
            clock.set(clock.get() + wait - 1);
            EXPECT_EQ(join(guesser, 0, code), std::unexpected(PairError::rate_limited(1))) << failures;
        }
        clock.set(start + [&] {
            std::uint64_t total = 0;
            for (std::uint32_t n = 1; n <= failures; ++n) total += backoff_secs(n);
            return total;
        }());
    }
    // 1, 2, 4, ... 2048 s, then 3600 s (not 4096) from the 13th failure on.
    EXPECT_EQ(clock.get() - start, 4095u + 4 * 3600u);

    // The right code still pairs once the wait is over, and the success forgives every failure.
    EXPECT_EQ(join(guesser, 0, right_code()), JoinResult("joined subnet 'duetlink'"));
    EXPECT_EQ(host.limiter_entry(), net::pairing::LimiterEntry{});
    EXPECT_EQ(join(guesser, 0, wrong_code(clock.get() / 30)), std::unexpected(PairError::rate_limited(1)));
    ASSERT_TRUE(eventually([&] { return host.tasks().all_ended(); }));
    const std::string err = testing::internal::GetCapturedStderr();

    // 17 wrong codes and the right one ran a ceremony each; every other attempt (17 retries, 15 early
    // guesses) was refused before any.
    EXPECT_EQ(count_of(err, REFUSED), 32u) << err;
    EXPECT_EQ(count_of(err, ATTEMPT_FAIL), 32u + 17u) << err;
    EXPECT_EQ(count_of(err, PAIRED), 1u) << err;

    // The figure in the comment above, from the limiter's own waits.
    std::uint64_t guesses = 0;
    for (std::uint64_t t = 0; t < 86400; t += backoff_secs(static_cast<std::uint32_t>(guesses))) ++guesses;
    EXPECT_EQ(guesses, 35u);
    EXPECT_EQ(86400 / backoff_secs(100), 24u);
}

// What the prober saw while the crowd was at the host.
struct ProbeLog {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::duration> handshakes;
    std::vector<std::string> failures;
};

rt::Task<void> probe_until_stopped(net::NetEndpoint ep, net::PeerAddress host,
                                   std::shared_ptr<ProbeLog> log) {
    while (!log->stop.load()) {
        const auto before = std::chrono::steady_clock::now();
        auto connection = co_await net::connect(ep, host, std::string(NET_ALPN));
        std::lock_guard lock(log->mutex);
        if (!connection) {
            log->failures.push_back(net::to_string(connection.error()));
            continue;
        }
        log->handshakes.push_back(std::chrono::steady_clock::now() - before);
        connection->close(0, "probe");
    }
}

rt::Task<void> join_into(JoinResult* out, net::NetEndpoint ep, net::PeerAddress host, std::string code,
                         JoinOptions options) {
    *out = co_await join_subnet(std::move(ep), SUBNET, std::move(code), std::move(host), std::move(options));
}

rt::Task<void> join_all(rt::TaskSet<void>& crowd) {
    while (true) {
        auto next = co_await crowd.join_next();
        if (!next) co_return;
    }
}

// A hundred joiners at once, one of them with the right code, while a prober keeps opening net
// connections: the host runs one ceremony at a time and turns the others away busy or rate-limited,
// answers every handshake meanwhile, and its roster holds the one joiner afterwards.
TEST_F(PairingLoad, AHundredJoinersAtOnceGetOneCeremonyAtATime) {
    constexpr std::size_t JOINERS = 100;
    constexpr std::size_t RIGHT = 37;
    const std::string ok = "Ok(\"joined subnet 'duetlink'\")";
    Peers joiners(0x60, JOINERS, {std::string(PAIR_ALPN)});
    Peers prober(0x61, 1, {std::string(NET_ALPN)});
    const std::string wrong = wrong_code(clock.get() / 30);

    testing::internal::CaptureStderr();
    auto probes = std::make_shared<ProbeLog>();
    const rt::AbortHandle probing =
        prober.runtime->spawn(probe_until_stopped(prober.endpoints[0], host.addr(), probes));
    std::vector<JoinResult> results(JOINERS, std::unexpected(PairError::other("not run")));
    {
        rt::TaskSet<void> crowd(joiners.runtime->handle());
        for (std::size_t i = 0; i < JOINERS; ++i) {
            crowd.spawn(join_into(&results[i], joiners.endpoints[i], host.addr(),
                                  i == RIGHT ? right_code() : wrong,
                                  join_options(clock.clock(), host.slot())));
        }
        run_bounded(*joiners.runtime, join_all(crowd));
    }
    probes->stop = true;
    ASSERT_TRUE(eventually([&] { return probing.is_finished(); }));

    std::map<std::string, int> outcomes;
    for (const auto& r : results) ++outcomes[debug_string(r)];
    for (const auto& [outcome, n] : outcomes) {
        EXPECT_TRUE(outcome == ok || outcome == "Err(RateLimited(None))" ||
                    outcome == "Err(RateLimited(Some(1)))")
            << n << " x " << outcome;
    }
    EXPECT_LE(outcomes.count(ok) ? outcomes.at(ok) : 0, 1);

    // The clock stands still, so after one failed ceremony the limiter refuses every later one: at most a
    // success and one failure ran. The right joiner, if it was turned away, pairs once the second of
    // back-off has passed.
    if (debug_string(results[RIGHT]) != ok) {
        clock.set(clock.get() + 1);
        EXPECT_EQ(debug_string(join(joiners, RIGHT, right_code())), ok);
    }
    ASSERT_TRUE(eventually([&] { return host.tasks().all_ended(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, PAIRED), 1u) << err;
    EXPECT_LE(count_of(err, ATTEMPT_FAIL) - count_of(err, REFUSED), 1u) << err;
    EXPECT_EQ(count_of(err, "PAIRING_TIMEOUT"), 0u) << err;

    std::lock_guard lock(probes->mutex);
    EXPECT_TRUE(probes->failures.empty()) << probes->failures.front();
    ASSERT_FALSE(probes->handshakes.empty());
    const auto slowest = *std::max_element(probes->handshakes.begin(), probes->handshakes.end());
    std::cout << "[ figures  ] " << probes->handshakes.size()
              << " net handshakes answered during the crowd, slowest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms; outcomes:";
    for (const auto& [outcome, n] : outcomes) std::cout << " " << n << " x " << outcome;
    std::cout << "\n";

    // The roster holds the host and the one joiner, each once; no turned-away joiner.
    const auto roster = store::RosterStore::load();
    std::set<std::string> keys;
    for (const auto& m : roster.members) {
        EXPECT_EQ(m.subnet, SUBNET);
        EXPECT_TRUE(keys.insert(m.pubkey_hex).second) << m.pubkey_hex << " twice";
    }
    EXPECT_EQ(keys, (std::set<std::string>{host.key_hex(), net::endpoint_id_hex(joiners.endpoints[RIGHT])}));
    EXPECT_TRUE(roster.tombstones.empty());
}

}  // namespace
}  // namespace qel::daemon::faults
