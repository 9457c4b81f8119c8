// The ceremony clock: the system clock plus an SNTP-measured offset, so that a machine with a skewed
// clock still counts the time steps its peer counts. The system clock itself is never changed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::net::pairing {

inline constexpr std::uint64_t NTP_REFRESH_SECS = 900;
inline constexpr std::chrono::milliseconds SNTP_TIMEOUT{1500};
inline constexpr std::uint64_t NTP_UNIX_OFFSET = 2208988800;  // 1900-01-01 to 1970-01-01
// Datagrams read for one request at most, valid or not, within its timeout.
inline constexpr int SNTP_MAX_DATAGRAMS = 32;
inline constexpr std::array<std::string_view, 2> BUILTIN_SNTP_SERVERS = {"time.cloudflare.com:123",
                                                                         "time.google.com:123"};

using MonoClock = std::chrono::steady_clock;

struct NtpCache {
    std::int64_t offset_secs = 0;                     // positive when the server's clock is ahead
    std::optional<MonoClock::time_point> last_query;  // taken just before the measurement starts
};

struct SharedNtpCache {
    std::mutex mutex;  // held for a whole refresh, SNTP exchange included
    NtpCache cache;
};

// Process-wide: whether the next refresh may measure, and the cached offset.
extern std::atomic<bool> NTP_ENABLED;
extern SharedNtpCache NTP_CACHE;

void set_ntp_enabled(bool enabled);

// The ceremony clock in Unix seconds: system_unix_secs() plus ceremony_offset(), saturating.
std::uint64_t ceremony_now();
// `secs` plus `offset`, clamped to 0 and to the u64 maximum.
std::uint64_t add_offset(std::uint64_t secs, std::int64_t offset);

// The cached offset of NTP_CACHE, measured first when it is absent or NTP_REFRESH_SECS old.
std::int64_t ceremony_offset();
// The same on a given cache, clock and measurement.
std::int64_t ceremony_offset(SharedNtpCache& shared, const std::function<MonoClock::time_point()>& mono_now,
                             const std::function<std::optional<std::int64_t>()>& measure);

// Server clock minus system clock from the first server that answers (QEL_NTP_SERVER, "off", or
// the built-in servers); absent when the switch is off or nobody answered.
std::optional<std::int64_t> query_ntp_offset();
using SntpQueryFn =
    std::function<std::optional<std::uint64_t>(std::string_view server, std::chrono::nanoseconds timeout)>;
std::optional<std::int64_t> query_ntp_offset(const SntpQueryFn& query);
// The same over the given servers, in order, whatever the switch and the environment say.
std::optional<std::int64_t> query_ntp_offset(std::span<const std::string> servers, const SntpQueryFn& query);

// One SNTP exchange with `server` ("host:port" or "[v6]:port"); the server's Unix seconds, or absent
// on any failure. The request carries a random transmit timestamp; only a reply from the server's
// address and port that echoes it as its origin and passes `sntp_reply_secs` counts. Datagrams that do
// not count are passed over until one does, SNTP_MAX_DATAGRAMS have come, or `timeout` has passed
// since the request; the send blocks for at most `timeout` as well. Timestamps are read in the era
// nearest the system clock, or nearest `local_unix_secs` when given.
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::nanoseconds timeout);
std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::nanoseconds timeout,
                                        std::uint64_t local_unix_secs);

// The server's Unix seconds from a reply to a request whose transmit timestamp was `origin`, or absent
// unless: it has at least 44 bytes, its leap indicator is not 3 (unsynchronised), its mode is 4 (server),
// its stratum is 1 to 15, its origin timestamp is `origin` and its transmit timestamp is not zero.
std::optional<std::uint64_t> sntp_reply_secs(std::span<const std::uint8_t> reply,
                                             std::span<const std::uint8_t, 8> origin,
                                             std::uint64_t local_unix_secs);

// The transmit seconds of an SNTP reply in Unix time, read in the 2^32-second NTP era nearest
// `local_unix_secs` (the system clock when not given); absent when short, zero or before 1970.
std::optional<std::uint64_t> transmit_secs(std::span<const std::uint8_t> reply);
std::optional<std::uint64_t> transmit_secs(std::span<const std::uint8_t> reply,
                                           std::uint64_t local_unix_secs);

}  // namespace qel::net::pairing
