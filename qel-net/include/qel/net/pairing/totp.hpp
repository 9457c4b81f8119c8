// Six-digit pairing codes derived from a subnet seed, one per 30-second step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace qel::net::pairing {

inline constexpr std::uint64_t TOTP_STEP_SECS = 30;
inline constexpr std::uint32_t TOTP_DIGITS = 6;
inline constexpr std::size_t TOTP_SEED_LEN = 20;

using SeedView = std::span<const std::uint8_t, TOTP_SEED_LEN>;

// HOTP (RFC 4226) keyed with the seed; the result is below 10^digits. `digits` must be below 10.
std::uint32_t hotp(SeedView seed, std::uint64_t counter, std::uint32_t digits);

// The code of the step that contains `unix_secs`.
std::string totp_code(SeedView seed, std::uint64_t unix_secs);

// (step, seconds into the step).
std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs);

// Whole seconds of the system clock since the Unix epoch; 0 before it.
std::uint64_t system_unix_secs();

// Six decimal digits, left-padded with "0". `code` must be below 1000000.
std::string format_code(std::uint32_t code);

}  // namespace qel::net::pairing
