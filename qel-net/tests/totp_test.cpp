/*
 * Checks the one-time-code functions against known values and against each other. hotp turns a
 * seed and counter into a number of the requested digits. totp_step splits seconds into a
 * 30-second step and the seconds into it. format_code zero-pads to six digits, and totp_code
 * composes these for a moment in time. rfc_seed supplies the shared test secret, and the last test
 * only checks that the system clock reads a plausible time.
 */
#include "qel/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace qel::net::pairing {
namespace {

// The RFC 4226 / RFC 6238 test secret "12345678901234567890".
std::array<std::uint8_t, TOTP_SEED_LEN> rfc_seed() {
    std::array<std::uint8_t, TOTP_SEED_LEN> seed{};
    // (i + 1) % 10 gives '1' for i = 0 up to '9' for i = 8, then '0' for i = 9, and repeats. The
    // seed therefore holds ASCII digit characters, not their numeric values.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>('0' + (i + 1) % 10);
    return seed;
}

TEST(Hotp, MatchesTheRfc4226AppendixDValues) {
    const std::array<std::uint32_t, 10> expected = {755224, 287082, 359152, 969429, 338314,
                                                    254676, 287922, 162583, 399871, 520489};
    const auto seed = rfc_seed();
    for (std::uint64_t counter = 0; counter < expected.size(); ++counter) {
        // The counter indexes expected directly, so the list order is the counter order, 0 to 9.
        EXPECT_EQ(hotp(seed, counter, 6), expected[counter]) << "counter " << counter;
    }
}

TEST(Hotp, FewerDigitsTakeTheSameWordModuloASmallerPower) {
    const auto seed = rfc_seed();
    EXPECT_EQ(hotp(seed, 0, 8), 84755224u);  // the RFC's truncated word 1284755224 modulo 10^8
    // hotp reduces one truncated word modulo 10^digits. With 1 digit, 1284755224 mod 10 is 4. With
    // 0 digits the modulus is 10^0 = 1, so any word gives 0.
    EXPECT_EQ(hotp(seed, 0, 1), 4u);
    EXPECT_EQ(hotp(seed, 0, 0), 0u);
}

TEST(TotpStep, SplitsSecondsIntoStepAndSecondsIntoStep) {
    struct Case {
        std::uint64_t secs, step, into;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : {Case{0, 0, 0}, Case{29, 0, 29}, Case{30, 1, 0}, Case{59, 1, 29}, Case{60, 2, 0},
                          Case{max, max / 30, max % 30}}) {
        // Each case expects (secs / 30, secs % 30): 59 gives step 1 with 29 seconds in, and 60
        // starts step 2. The max case expects the split to hold at the top of the 64-bit range.
        EXPECT_EQ(totp_step(c.secs), std::make_pair(c.step, c.into)) << c.secs;
    }
}

TEST(FormatCode, PadsToSixDigits) {
    // The result is exactly six characters with leading zeros: 99999 needs one zero, 100000 none.
    EXPECT_EQ(format_code(0), "000000");
    EXPECT_EQ(format_code(7), "000007");
    EXPECT_EQ(format_code(1234), "001234");
    EXPECT_EQ(format_code(99999), "099999");
    EXPECT_EQ(format_code(100000), "100000");
    EXPECT_EQ(format_code(999999), "999999");
}

TEST(FormatCodeDeathTest, RefusesAValueWithASeventhDigit) {
    // A value of 10^6 or more would need seven characters, so format_code is expected to terminate
    // with a message containing "six digits" rather than return a longer string.
    EXPECT_DEATH(format_code(1000000), "six digits");
}

TEST(TotpCode, MatchesTheRfc6238Sha1ValuesInSixDigits) {
    struct Case {
        std::uint64_t secs;
        const char* code;
    };
    const auto seed = rfc_seed();
    // The RFC lists eight digits; six digits are their last six.
    for (const Case& c :
         {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1111111111, "050471"},
          Case{1234567890, "005924"}, Case{2000000000, "279037"}, Case{20000000000, "353130"}}) {
        // Taking the last six of eight digits keeps leading zeros such as 005924, so formatting
        // must preserve them.
        EXPECT_EQ(totp_code(seed, c.secs), c.code) << c.secs;
    }
}

TEST(TotpCode, EqualsTheCodeOfItsStep) {
    std::array<std::uint8_t, TOTP_SEED_LEN> seed{};
    // A seed unrelated to the RFC one (0xa0, 0xa1, ...), so the identities below are checked on an
    // arbitrary key.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::uint64_t secs :
         std::initializer_list<std::uint64_t>{0, 1, 29, 30, 59, 60, 1700000000, 1700000029, 1700000030,
                                              std::numeric_limits<std::uint64_t>::max()}) {
        const std::string code = totp_code(seed, secs);
        // Step boundaries fall on multiples of 30. 1700000000 is step 56666666, while 1700000029
        // and 1700000030 both fall in step 56666667, which begins at 1700000010.
        EXPECT_EQ(code, format_code(hotp(seed, secs / TOTP_STEP_SECS, TOTP_DIGITS))) << secs;
        EXPECT_EQ(code.size(), TOTP_DIGITS);
        // secs - secs % TOTP_STEP_SECS is the first second of the step; for max it cannot
        // underflow because the remainder never exceeds secs.
        EXPECT_EQ(code, totp_code(seed, secs - secs % TOTP_STEP_SECS)) << "same step, same code";
    }
}

TEST(SystemUnixSecs, ReadsThePresentCentury) {
    // Only a lower bound can be checked, since system_unix_secs reads the wall clock.
    EXPECT_GT(system_unix_secs(), 1600000000u);  // after September 2020
}

}  // namespace
}  // namespace qel::net::pairing
