// Per-subnet ceremony limiter: one ceremony at a time, and a growing wait after each failure.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qel::net::pairing {

inline constexpr std::uint64_t CEREMONY_BUSY_SECS = 60;
inline constexpr std::uint64_t MAX_BACKOFF_SECS = 3600;

class RateLimitError {
  public:
    enum class Kind { Busy, RateLimited };

    static RateLimitError busy() { return {Kind::Busy, 0}; }
    static RateLimitError rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }

    Kind kind = Kind::Busy;
    std::uint64_t secs = 0;  // RateLimited: seconds to wait before the next attempt

    bool operator==(const RateLimitError&) const = default;
};

// "a pairing ceremony is already active for this subnet" / "pairing rate-limited — retry in {}s"
std::string to_string(const RateLimitError& e);
// "Busy" / "RateLimited(8)"
std::string debug_string(const RateLimitError& e);

// The wait after `failures` failures: 0, then 1, 2, 4, ... capped at MAX_BACKOFF_SECS.
std::uint64_t backoff_secs(std::uint32_t failures);

struct LimiterEntry {
    std::optional<std::uint64_t> active_since;  // absent when idle
    std::uint64_t next_allowed = 0;             // no ceremony may begin before this second
    std::uint32_t failures = 0;                 // since the last success, saturating

    void record_failure(std::uint64_t now);

    bool operator==(const LimiterEntry&) const = default;
};

struct SubnetNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
using LimiterMap = std::unordered_map<std::string, LimiterEntry, SubnetNameHash, std::equal_to<>>;

// All times are seconds of the ceremony clock, passed in by the caller. No lock of its own: its owner
// serialises the calls.
class RateLimiter {
  public:
    RateLimiter() = default;

    // Succeeds when a ceremony may begin now; the subnet is then busy until a report or 60 s pass.
    std::expected<void, RateLimitError> try_begin(std::string_view subnet, std::uint64_t now);
    void on_failure(std::string_view subnet, std::uint64_t now);
    void on_success(std::string_view subnet);

    const LimiterMap& entries() const { return entries_; }

  private:
    LimiterMap entries_;
};

}  // namespace qel::net::pairing
