/*
 * Replays scripted calls of try_begin, on_failure and on_success on a fresh RateLimiter and checks
 * each begin's answer. It then inspects the stored entries, the capped doubling of backoff_secs,
 * saturation inside LimiterEntry::record_failure and the error texts. The scenarios pin the rules:
 * one running ceremony per subnet, a begin left unreported for sixty seconds counts as a failure,
 * each failure doubles the wait, success clears it, and reports for subnets without an entry
 * change nothing.
 */
#include "qel/net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qel::net::pairing {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// One call on the limiter and, for try_begin, what it must answer.
struct Step {
    // Begin runs try_begin and checks its answer, while Fail and Succeed report on the running
    // ceremony. Unset fields mean time 0, no expected refusal and subnet "home", which is why a
    // Succeed step needs only its op.
    enum Op { Begin, Fail, Succeed } op;
    std::uint64_t now = 0;
    std::optional<RateLimitError> refusal = std::nullopt;  // Begin only; absent means it may begin
    std::string subnet = "home";
};

// Refusals are compared by debug_string, so the retry seconds are part of the match: limited(1)
// and limited(3) differ.
const RateLimitError BUSY = RateLimitError::busy();
RateLimitError limited(std::uint64_t secs) { return RateLimitError::rate_limited(secs); }

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

class RateLimiterScenario : public testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh limiter and applies its steps in order, since each answer depends on
// the state that earlier steps left behind.
TEST_P(RateLimiterScenario, AnswersEachBeginAsExpected) {
    RateLimiter limiter;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        switch (step.op) {
            case Step::Begin: {
                const auto result = limiter.try_begin(step.subnet, step.now);
                if (step.refusal) {
                    // Stops the scenario here, so result.error() is never read from a result that
                    // holds a value.
                    ASSERT_FALSE(result.has_value()) << "step " << index;
                    EXPECT_EQ(debug_string(result.error()), debug_string(*step.refusal)) << "step " << index;
                } else {
                    // The streamed message is evaluated only when the expectation fails, so
                    // result.error() is reached only when there is no value.
                    EXPECT_TRUE(result.has_value())
                        << "step " << index << ": " << debug_string(result.error());
                }
                break;
            }
            case Step::Fail:
                limiter.on_failure(step.subnet, step.now);
                break;
            case Step::Succeed:
                limiter.on_success(step.subnet);
                break;
        }
        ++index;
    }
}

// Worked trace of WaitsDoubleWithEachFailure: the third failure at 3 waits 4 seconds, so next
// allowed is 7 and a begin at 4 is told to retry in 3. In the unreported case, a begin at 1000
// counts as a failure at 1060, so next allowed is 1061.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RateLimiterScenario,
    testing::Values(
        Scenario{"SecondBeginWithinSixtySecondsIsBusy", {{Step::Begin, 1000}, {Step::Begin, 1059, BUSY}}},
        Scenario{"UnreportedBeginCountsAsAFailureAfterSixtySeconds",
                 {{Step::Begin, 1000}, {Step::Begin, 1060, limited(1)}, {Step::Begin, 1061}}},
        Scenario{"FirstFailureCostsOneSecond",
                 {{Step::Begin, 100}, {Step::Fail, 100}, {Step::Begin, 100, limited(1)}, {Step::Begin, 101}}},
        Scenario{"WaitsDoubleWithEachFailure",
                 {{Step::Begin, 0},
                  {Step::Fail, 0},
                  {Step::Begin, 1},
                  {Step::Fail, 1},
                  {Step::Begin, 2, limited(1)},
                  {Step::Begin, 3},
                  {Step::Fail, 3},
                  {Step::Begin, 4, limited(3)},
                  {Step::Begin, 7}}},
        Scenario{"SuccessClearsTheBackoff",
                 {{Step::Begin, 0},
                  {Step::Fail, 0},
                  {Step::Begin, 1},
                  {Step::Fail, 1},
                  {Step::Begin, 3},
                  {Step::Fail, 3},
                  {Step::Begin, 7},
                  {Step::Succeed},
                  {Step::Begin, 7},
                  {Step::Succeed},
                  {Step::Begin, 7}}},
        Scenario{"BeginEarlierThanTheRunningOneIsBusy", {{Step::Begin, 100}, {Step::Begin, 50, BUSY}}},
        Scenario{"ARefusalLeavesTheSubnetIdle",
                 {{Step::Begin, 100},
                  {Step::Fail, 100},
                  {Step::Begin, 100, limited(1)},
                  {Step::Begin, 101},
                  {Step::Begin, 102, BUSY}}},
        Scenario{"NamesDifferingInCaseAreSeparate",
                 {{Step::Begin, 0, std::nullopt, "Home"},
                  {Step::Begin, 0, std::nullopt, "home"},
                  {Step::Begin, 1, BUSY, "Home"}}},
        Scenario{"ReportsForUnknownSubnetsChangeNothing",
                 {{Step::Begin, 0, std::nullopt, "home"},
                  {Step::Fail, 0, std::nullopt, "away"},
                  {Step::Begin, 0, std::nullopt, "away"},
                  {Step::Begin, 1, BUSY, "home"}}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(RateLimiter, ReportsForASubnetWithoutEntryCreateNone) {
    RateLimiter limiter;
    limiter.on_failure("home", 10);
    limiter.on_success("home");
    EXPECT_TRUE(limiter.entries().empty());
}

TEST(RateLimiter, EntriesFollowTheCeremonies) {
    RateLimiter limiter;
    ASSERT_TRUE(limiter.try_begin("home", 100).has_value());
    // The first field holds the begin time of the running ceremony, while the next allowed time
    // and the failure count stay 0.
    EXPECT_EQ(limiter.entries().at("home"), (LimiterEntry{100, 0, 0}));
    limiter.on_failure("home", 100);
    EXPECT_EQ(limiter.entries().at("home"), (LimiterEntry{std::nullopt, 101, 1}));
    // A refusal stores no begin time and leaves the entry unchanged.
    EXPECT_FALSE(limiter.try_begin("home", 100).has_value());
    EXPECT_EQ(limiter.entries().at("home"), (LimiterEntry{std::nullopt, 101, 1}));
    ASSERT_TRUE(limiter.try_begin("home", 200).has_value());
    limiter.on_success("home");
    // Success resets the entry to its default but keeps it in the map.
    EXPECT_EQ(limiter.entries().at("home"), LimiterEntry{});
    EXPECT_EQ(limiter.entries().size(), 1u);
}

TEST(BackoffSecs, DoublesUpToTheCap) {
    struct Case {
        std::uint32_t failures;
        std::uint64_t secs;
    };
    // The wait is 2^(failures-1) seconds, and 0 with no failures. At 13 failures it would be 4096,
    // past the cap, so 13 and every larger count tried, including 63 to 65 and the 32-bit maximum,
    // give 3600.
    for (const Case& c :
         {Case{0, 0}, Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{11, 1024}, Case{12, 2048}, Case{13, 3600},
          Case{63, 3600}, Case{64, 3600}, Case{65, 3600}, Case{U32_MAX, 3600}}) {
        EXPECT_EQ(backoff_secs(c.failures), c.secs) << c.failures;
    }
}

TEST(LimiterEntry, FailureCountSaturates) {
    LimiterEntry entry{std::nullopt, 0, U32_MAX};
    entry.record_failure(10);
    EXPECT_EQ(entry.failures, U32_MAX);
    EXPECT_EQ(entry.next_allowed, 10 + MAX_BACKOFF_SECS);
}

TEST(LimiterEntry, NextAllowedSaturates) {
    LimiterEntry entry{std::nullopt, 0, 12};
    // 13 failures wait 3600 seconds, and U64_MAX - 10 + 3600 would wrap, so next_allowed clamps to
    // U64_MAX.
    entry.record_failure(U64_MAX - 10);
    EXPECT_EQ(entry.failures, 13u);
    EXPECT_EQ(entry.next_allowed, U64_MAX);

    LimiterEntry exact{std::nullopt, 0, 0};
    // One failure waits 1 second, which lands exactly on U64_MAX with nothing to clamp.
    exact.record_failure(U64_MAX - 1);
    EXPECT_EQ(exact.next_allowed, U64_MAX);
}

TEST(RateLimitError, Texts) {
    EXPECT_EQ(to_string(RateLimitError::busy()), "a pairing ceremony is already active for this subnet");
    EXPECT_EQ(to_string(RateLimitError::rate_limited(8)), "pairing rate-limited \xE2\x80\x94 retry in 8s");
    EXPECT_EQ(debug_string(RateLimitError::busy()), "Busy");
    EXPECT_EQ(debug_string(RateLimitError::rate_limited(8)), "RateLimited(8)");
}

}  // namespace
}  // namespace qel::net::pairing
