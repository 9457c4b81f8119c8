#include "qel/net/pairing/ntp.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::net::pairing {

constinit std::atomic<bool> NTP_ENABLED{true};
constinit SharedNtpCache NTP_CACHE;

namespace {

constexpr std::size_t SNTP_PACKET_LEN = 48;
constexpr std::size_t SNTP_MIN_REPLY_LEN = 44;  // up to the transmit seconds
constexpr std::size_t ORIGIN_AT = 24;
constexpr std::size_t TRANSMIT_AT = 40;
constexpr std::size_t TIMESTAMP_LEN = 8;
constexpr std::uint8_t MODE_SERVER = 4;
constexpr std::uint8_t LEAP_UNSYNCHRONISED = 3;
constexpr std::uint8_t MAX_STRATUM = 15;

struct HostPort {
    std::string host;
    std::string port;
};

// "host:port", "a.b.c.d:port" or "[v6]:port"; the port is numeric and must be given.
std::optional<HostPort> split_host_port(std::string_view server) {
    std::string_view host;
    std::string_view port;
    if (server.starts_with('[')) {
        const auto close = server.find(']');
        if (close == std::string_view::npos || server.substr(close + 1, 1) != ":") return std::nullopt;
        host = server.substr(1, close - 1);
        port = server.substr(close + 2);
    } else {
        const auto colon = server.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
}

// The first address the text resolves to, which must be IPv4 since the socket is.
std::optional<sockaddr_in> resolve_first_v4(std::string_view server) {
    const auto parts = split_host_port(server);
    if (!parts) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found) != 0) return std::nullopt;
    std::optional<sockaddr_in> first;
    if (found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in)) {
        first.emplace();
        std::memcpy(&*first, found->ai_addr, sizeof(sockaddr_in));
    }
    ::freeaddrinfo(found);
    return first;
}

// A zero timeout would mean "wait forever" to the socket layer; it is refused instead.
std::optional<timeval> to_timeval(std::chrono::nanoseconds timeout) {
    const auto micros = std::chrono::ceil<std::chrono::microseconds>(timeout).count();
    if (micros <= 0) return std::nullopt;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    return tv;
}

bool same_address(const sockaddr_storage& from, socklen_t from_len, const sockaddr_in& target) {
    if (from.ss_family != AF_INET || from_len < sizeof(sockaddr_in)) return false;
    const auto& source = reinterpret_cast<const sockaddr_in&>(from);
    return source.sin_port == target.sin_port && source.sin_addr.s_addr == target.sin_addr.s_addr;
}

// 32-bit NTP seconds as Unix seconds in the era (2^32 s) nearest the local clock: the signed 32-bit
// distance from the local clock's low bits says how far, and which way. Absent before 1970.
std::optional<std::uint64_t> ntp_to_unix(std::uint32_t ntp_secs, std::uint64_t local_unix_secs) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t local_ntp =
        local_unix_secs > max - NTP_UNIX_OFFSET ? max : local_unix_secs + NTP_UNIX_OFFSET;
    const auto distance = static_cast<std::int32_t>(ntp_secs - static_cast<std::uint32_t>(local_ntp));
    const std::uint64_t ntp = add_offset(local_ntp, distance);
    if (ntp < NTP_UNIX_OFFSET) return std::nullopt;
    return ntp - NTP_UNIX_OFFSET;
}

}  // namespace

void set_ntp_enabled(bool enabled) { NTP_ENABLED.store(enabled, std::memory_order_relaxed); }

std::uint64_t add_offset(std::uint64_t secs, std::int64_t offset) {
    if (offset < 0) {
        const std::uint64_t back = std::uint64_t{0} - static_cast<std::uint64_t>(offset);
        return secs > back ? secs - back : 0;
    }
    const std::uint64_t ahead = static_cast<std::uint64_t>(offset);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return secs > max - ahead ? max : secs + ahead;
}

std::uint64_t ceremony_now() {
    const std::uint64_t secs = system_unix_secs();
    return add_offset(secs, ceremony_offset());
}

std::int64_t ceremony_offset() {
    return ceremony_offset(NTP_CACHE, MonoClock::now, [] { return query_ntp_offset(); });
}

std::int64_t ceremony_offset(SharedNtpCache& shared, const std::function<MonoClock::time_point()>& mono_now,
                             const std::function<std::optional<std::int64_t>()>& measure) {
    // Held through the measurement so that concurrent callers wait for it instead of measuring again.
    std::lock_guard lock(shared.mutex);
    NtpCache& cache = shared.cache;
    const auto now = mono_now();
    if (cache.last_query && now - *cache.last_query < std::chrono::seconds(NTP_REFRESH_SECS)) {
        return cache.offset_secs;
    }
    cache.last_query = now;
    cache.offset_secs = measure().value_or(0);
    if (cache.offset_secs != 0) {
        os::status_line("NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(cache.offset_secs) +
                        "s (system clock skewed; OS clock untouched)");
    }
    return cache.offset_secs;
}

std::optional<std::int64_t> query_ntp_offset() {
    return query_ntp_offset([](std::string_view server, std::chrono::nanoseconds timeout) {
        return sntp_query(server, timeout);
    });
}

std::optional<std::int64_t> query_ntp_offset(const SntpQueryFn& query) {
    if (!NTP_ENABLED.load(std::memory_order_relaxed)) return std::nullopt;
    std::vector<std::string> servers;
    // Read at every refresh; a value that is not UTF-8 counts as unset.
    if (const auto configured = os::env_var("QEL_NTP_SERVER")) {
        if (*configured == "off") return std::nullopt;
        servers.push_back(*configured);
    } else {
        servers.assign(BUILTIN_SNTP_SERVERS.begin(), BUILTIN_SNTP_SERVERS.end());
    }
    return query_ntp_offset(servers, query);
}

std::optional<std::int64_t> query_ntp_offset(std::span<const std::string> servers, const SntpQueryFn& query) {
    for (const auto& server : servers) {
        if (const auto server_secs = query(server, SNTP_TIMEOUT)) {
            // Wrapping difference: both sides are far below 2^63 for any real clock.
            return static_cast<std::int64_t>(*server_secs - system_unix_secs());
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::nanoseconds timeout) {
    return sntp_query(server, timeout, system_unix_secs());
}

std::optional<std::uint64_t> sntp_query(std::string_view server, std::chrono::nanoseconds timeout,
                                        std::uint64_t local_unix_secs) {
    const auto tv = to_timeval(timeout);
    if (!tv) return std::nullopt;
    const os::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) return std::nullopt;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &*tv, sizeof *tv) != 0) return std::nullopt;

    const auto target = resolve_first_v4(server);
    if (!target) return std::nullopt;
    // Connected, the socket takes datagrams from the server's address and port only: others cannot use
    // up the reads below.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0) {
        return std::nullopt;
    }

    // The transmit timestamp is a random nonce that a genuine reply echoes as its origin timestamp, so
    // that a reply forged without seeing the request is refused.
    std::array<std::uint8_t, TIMESTAMP_LEN> origin{};
    crypto::random_bytes(origin);
    std::array<std::uint8_t, SNTP_PACKET_LEN> request{};
    request[0] = 0x23;  // leap indicator 0, version 4, mode 3 (client)
    std::copy(origin.begin(), origin.end(), request.begin() + TRANSMIT_AT);
    const auto sent = ::send(sock.get(), request.data(), request.size(), 0);
    if (sent != static_cast<ssize_t>(request.size())) return std::nullopt;

    // A datagram that does not count is passed over rather than taken as the answer, so that a forger
    // cannot suppress the real reply with one of its own; the reads stay bounded in time and number.
    const auto deadline = MonoClock::now() + timeout;
    for (int i = 0; i < SNTP_MAX_DATAGRAMS; ++i) {
        const auto wait = to_timeval(deadline - MonoClock::now());
        if (!wait || ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &*wait, sizeof *wait) != 0) {
            return std::nullopt;
        }
        std::array<std::uint8_t, SNTP_PACKET_LEN> reply{};
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const auto got = ::recvfrom(sock.get(), reply.data(), reply.size(), 0,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // the timeout, or an error such as an unreachable port
        }
        if (!same_address(from, from_len, *target)) continue;
        const auto secs =
            sntp_reply_secs(std::span(reply.data(), static_cast<std::size_t>(got)), origin, local_unix_secs);
        if (secs) return secs;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> sntp_reply_secs(std::span<const std::uint8_t> reply,
                                             std::span<const std::uint8_t, 8> origin,
                                             std::uint64_t local_unix_secs) {
    if (reply.size() < SNTP_MIN_REPLY_LEN) return std::nullopt;
    const std::uint8_t leap = reply[0] >> 6;
    const std::uint8_t mode = reply[0] & 0x07;
    const std::uint8_t stratum = reply[1];
    if (leap == LEAP_UNSYNCHRONISED || mode != MODE_SERVER) return std::nullopt;
    // Stratum 0 is a kiss-o'-death message, 16 and above unsynchronised.
    if (stratum == 0 || stratum > MAX_STRATUM) return std::nullopt;
    const auto echoed = reply.subspan(ORIGIN_AT, TIMESTAMP_LEN);
    if (!std::equal(echoed.begin(), echoed.end(), origin.begin())) return std::nullopt;
    return transmit_secs(reply, local_unix_secs);
}

std::optional<std::uint64_t> transmit_secs(std::span<const std::uint8_t> reply) {
    return transmit_secs(reply, system_unix_secs());
}

std::optional<std::uint64_t> transmit_secs(std::span<const std::uint8_t> reply,
                                           std::uint64_t local_unix_secs) {
    if (reply.size() < SNTP_MIN_REPLY_LEN) return std::nullopt;
    // A reply of 44 bytes ends after the seconds; its fraction counts as zero.
    const auto timestamp = reply.subspan(TRANSMIT_AT, std::min(TIMESTAMP_LEN, reply.size() - TRANSMIT_AT));
    if (std::all_of(timestamp.begin(), timestamp.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return ntp_to_unix(os::get_u32_be(reply.subspan(TRANSMIT_AT, 4)), local_unix_secs);
}

}  // namespace qel::net::pairing
