/*
 * Tracks pairing ceremonies per subnet: try_begin marks a ceremony active or refuses it, and each
 * outcome is reported through on_failure or on_success. Failures push next_allowed out by an
 * exponential back-off, and success clears both the count and the wait. A ceremony still marked
 * active after CEREMONY_BUSY_SECS is counted as a failure at the next try_begin.
 */
#include "qel/net/pairing/ratelimit.hpp"

#include <limits>

namespace qel::net::pairing {

std::string to_string(const RateLimitError& e) {
    switch (e.kind) {
        case RateLimitError::Kind::Busy:
            return "a pairing ceremony is already active for this subnet";
        case RateLimitError::Kind::RateLimited:
            return "pairing rate-limited \u2014 retry in " + std::to_string(e.secs) + "s";
    }
    return {};
}

std::string debug_string(const RateLimitError& e) {
    switch (e.kind) {
        case RateLimitError::Kind::Busy:
            return "Busy";
        case RateLimitError::Kind::RateLimited:
            return "RateLimited(" + std::to_string(e.secs) + ")";
    }
    return {};
}

// The wait doubles with each failure, starting at one second: 1 gives 1, 2 gives 2, 5 gives 16,
// capped at MAX_BACKOFF_SECS. Counts of 64 or more return the cap directly, because shifting a
// 64-bit value by 64 or more is undefined.
std::uint64_t backoff_secs(std::uint32_t failures) {
    if (failures == 0) return 0;
    if (failures >= 64) return MAX_BACKOFF_SECS;
    const std::uint64_t wait = std::uint64_t{1} << (failures - 1);
    return wait < MAX_BACKOFF_SECS ? wait : MAX_BACKOFF_SECS;
}

// Both the count and the deadline saturate instead of wrapping, so failures near the limits keep
// the longest wait.
void LimiterEntry::record_failure(std::uint64_t now) {
    if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
    const std::uint64_t wait = backoff_secs(failures);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    next_allowed = now > max - wait ? max : now + wait;
}

std::expected<void, RateLimitError> RateLimiter::try_begin(std::string_view subnet, std::uint64_t now) {
    auto it = entries_.find(subnet);
    if (it == entries_.end()) it = entries_.emplace(std::string(subnet), LimiterEntry{}).first;
    LimiterEntry& entry = it->second;

    if (entry.active_since) {
        // A clock that moved backwards gives zero elapsed time, so the ceremony stays busy rather
        // than expiring early.
        const std::uint64_t elapsed = now > *entry.active_since ? now - *entry.active_since : 0;
        if (elapsed < CEREMONY_BUSY_SECS) return std::unexpected(RateLimitError::busy());
        // Never reported: the earlier ceremony was abandoned and counts as a failure.
        entry.active_since.reset();
        entry.record_failure(now);
    }
    if (now < entry.next_allowed)
        return std::unexpected(RateLimitError::rate_limited(entry.next_allowed - now));
    entry.active_since = now;
    return {};
}

void RateLimiter::on_failure(std::string_view subnet, std::uint64_t now) {
    const auto it = entries_.find(subnet);
    if (it == entries_.end()) return;
    it->second.active_since.reset();
    it->second.record_failure(now);
}

void RateLimiter::on_success(std::string_view subnet) {
    const auto it = entries_.find(subnet);
    if (it == entries_.end()) return;
    it->second.active_since.reset();
    it->second.failures = 0;
    it->second.next_allowed = 0;
}

}  // namespace qel::net::pairing
