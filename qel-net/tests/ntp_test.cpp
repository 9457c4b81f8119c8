#include "qel/net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/net/pairing/totp.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"
#include "qel/testing/ntp_switch.hpp"

namespace qel::net::pairing {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_VAR = "QEL_NTP_SERVER";

using os::ScopedEnv;
using test::NtpSwitchGuard;

// An SNTP reply of `len` bytes whose transmit seconds are `ntp_secs`.
std::vector<std::uint8_t> reply_with(std::uint32_t ntp_secs, std::size_t len = 48) {
    std::vector<std::uint8_t> reply(std::max<std::size_t>(len, 44), 0);
    reply[0] = 0x24;  // version 4, mode 4 (server)
    reply[1] = 1;     // stratum 1
    os::Bytes secs;
    os::put_u32_be(secs, ntp_secs);
    std::copy(secs.begin(), secs.end(), reply.begin() + 40);
    reply.resize(len);
    return reply;
}

std::uint32_t ntp_secs_of(std::uint64_t unix_secs) {
    return static_cast<std::uint32_t>(unix_secs + NTP_UNIX_OFFSET);
}

// The local clock that timestamps are read against where a test fixes it (2023-11-14).
constexpr std::uint64_t LOCAL = 1700000000;
// 2036-02-07 06:28:16 UTC: the NTP seconds wrap to 0.
constexpr std::uint64_t NEXT_ERA = (std::uint64_t{1} << 32) - NTP_UNIX_OFFSET;

// ---- transmit_secs ----------------------------------------------------------

TEST(TransmitSecs, ReadsTheTransmitSecondsInUnixTime) {
    struct Case {
        std::vector<std::uint8_t> reply;
        std::optional<std::uint64_t> secs;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {reply_with(ntp_secs_of(5), 43), std::nullopt},
        {reply_with(ntp_secs_of(5), 44), 5},
        {reply_with(ntp_secs_of(1700000000), 48), 1700000000},
        {reply_with(0), std::nullopt},
        {reply_with(NTP_UNIX_OFFSET - 1), std::nullopt},
        {reply_with(NTP_UNIX_OFFSET), 0},
        {reply_with(0xffffffff), 0xffffffffull - NTP_UNIX_OFFSET},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(transmit_secs(cases[i].reply, LOCAL), cases[i].secs) << i;
}

TEST(TransmitSecs, ReadsTheEraNearestTheLocalClock) {
    struct Case {
        std::uint32_t ntp_secs;
        std::uint64_t local;
        std::optional<std::uint64_t> secs;
    };
    const std::vector<Case> cases = {
        // After the wrap a small count is the next era, and one just below 2^32 still the last.
        {100, NEXT_ERA + 50, NEXT_ERA + 100},
        {0xffffff00, NEXT_ERA + 50, NEXT_ERA - 256},
        {ntp_secs_of(LOCAL), NEXT_ERA + 50, LOCAL},
        // Before the wrap a small count already reads as the next era when that is nearer.
        {100, NEXT_ERA - 50, NEXT_ERA + 100},
        {ntp_secs_of(LOCAL + 5), LOCAL, LOCAL + 5},
        // Far in the future, the same 32 bits read in the era around the local clock.
        {7, 3 * NEXT_ERA, 2 * NEXT_ERA + NTP_UNIX_OFFSET + 7},
        // Nearest to a clock at 1970 lies before 1970.
        {static_cast<std::uint32_t>(NTP_UNIX_OFFSET - 100), 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transmit_secs(reply_with(c.ntp_secs), c.local), c.secs) << c.ntp_secs << " at " << c.local;
    }
}

// ---- the checks of a reply ---------------------------------------------------

constexpr std::array<std::uint8_t, 8> ORIGIN = {1, 2, 3, 4, 5, 6, 7, 8};

// A reply that answers the request whose transmit timestamp was ORIGIN.
std::vector<std::uint8_t> answer_to_origin(std::uint32_t ntp_secs) {
    auto reply = reply_with(ntp_secs);
    std::copy(ORIGIN.begin(), ORIGIN.end(), reply.begin() + 24);
    return reply;
}

TEST(SntpReplySecs, CountsOnlyASynchronisedServersAnswerToOurRequest) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"as sent", [](auto&) {}, true},
        {"leap indicator 1", [](auto& r) { r[0] = 0x64; }, true},
        {"leap indicator 2", [](auto& r) { r[0] = 0xa4; }, true},
        {"version 3", [](auto& r) { r[0] = 0x1c; }, true},
        {"stratum 15", [](auto& r) { r[1] = 15; }, true},
        {"44 bytes", [](auto& r) { r.resize(44); }, true},
        {"leap indicator 3", [](auto& r) { r[0] = 0xe4; }, false},
        {"mode 3", [](auto& r) { r[0] = 0x23; }, false},
        {"mode 5", [](auto& r) { r[0] = 0x25; }, false},
        {"stratum 0", [](auto& r) { r[1] = 0; }, false},
        {"stratum 16", [](auto& r) { r[1] = 16; }, false},
        {"stratum 255", [](auto& r) { r[1] = 255; }, false},
        {"another origin", [](auto& r) { r[31] ^= 1; }, false},
        {"no origin", [](auto& r) { std::fill(r.begin() + 24, r.begin() + 32, 0); }, false},
        {"43 bytes", [](auto& r) { r.resize(43); }, false},
        {"zero transmit", [](auto& r) { std::fill(r.begin() + 40, r.end(), 0); }, false},
    };
    for (const auto& c : cases) {
        auto reply = answer_to_origin(ntp_secs_of(LOCAL + 3));
        c.change(reply);
        EXPECT_EQ(sntp_reply_secs(reply, ORIGIN, LOCAL), c.counts ? std::optional(LOCAL + 3) : std::nullopt)
            << c.what;
    }
    // Only the seconds are zero: the fraction makes the timestamp nonzero, and it reads as the next era.
    auto reply = answer_to_origin(0);
    reply[47] = 1;
    EXPECT_EQ(sntp_reply_secs(reply, ORIGIN, NEXT_ERA), NEXT_ERA);
}

// ---- the saturating clock --------------------------------------------------

TEST(AddOffset, Saturates) {
    struct Case {
        std::uint64_t secs;
        std::int64_t offset;
        std::uint64_t result;
    };
    const auto u64_max = std::numeric_limits<std::uint64_t>::max();
    const auto i64_min = std::numeric_limits<std::int64_t>::min();
    const auto i64_max = std::numeric_limits<std::int64_t>::max();
    for (const Case& c : {Case{5, -10, 0}, Case{5, -5, 0}, Case{5, -4, 1}, Case{5, 0, 5}, Case{5, 3, 8},
                          Case{u64_max - 1, 5, u64_max}, Case{u64_max, i64_max, u64_max},
                          Case{10, i64_min, 0}, Case{u64_max, i64_min, u64_max - (std::uint64_t{1} << 63)}}) {
        EXPECT_EQ(add_offset(c.secs, c.offset), c.result) << c.secs << " " << c.offset;
    }
}

// ---- the offset cache ------------------------------------------------------

// A cache with its own monotonic clock and a measurement that counts its calls.
struct CacheFixture : testing::Test {
    SharedNtpCache shared;
    MonoClock::time_point now = MonoClock::time_point{} + 1000h;
    std::optional<std::int64_t> measured = 7;
    int measurements = 0;

    std::int64_t offset() {
        return ceremony_offset(
            shared, [this] { return now; },
            [this] {
                ++measurements;
                // The query time is taken before the measurement starts.
                EXPECT_EQ(shared.cache.last_query, now);
                return measured;
            });
    }
};

TEST_F(CacheFixture, MeasuresOnFirstUseAndAgainAtExactly900Seconds) {
    EXPECT_EQ(offset(), 7);
    EXPECT_EQ(measurements, 1);
    const auto first = now;

    measured = 9;
    now = first + 899s;
    EXPECT_EQ(offset(), 7);
    now = first + 900s - 1ns;
    EXPECT_EQ(offset(), 7);
    EXPECT_EQ(measurements, 1);

    now = first + 900s;
    EXPECT_EQ(offset(), 9);
    EXPECT_EQ(measurements, 2);
    EXPECT_EQ(shared.cache.last_query, first + 900s);
}

TEST_F(CacheFixture, AFailedMeasurementCachesZero) {
    measured = std::nullopt;
    EXPECT_EQ(offset(), 0);
    now += 899s;
    measured = 5;
    EXPECT_EQ(offset(), 0);
    EXPECT_EQ(measurements, 1);
}

TEST_F(CacheFixture, PrintsOnlyANonZeroCorrection) {
    measured = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(offset(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    measured = -3;
    now += 900s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(offset(), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "NTP_TOTP_OFFSET: ceremony clock corrected by -3s (system clock skewed; OS clock untouched)\n");

    // A fresh cache returns its offset silently.
    testing::internal::CaptureStderr();
    EXPECT_EQ(offset(), -3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CeremonyOffset, TwoThreadsWithAStaleCacheMeasureOnce) {
    SharedNtpCache shared;
    std::atomic<int> measurements{0};
    std::atomic<bool> second_arrived{false};
    const auto mono_now = [] { return MonoClock::time_point{} + 1h; };
    const auto measure = [&]() -> std::optional<std::int64_t> {
        ++measurements;
        // Hold the measurement until the other thread is on its way to the lock.
        while (!second_arrived.load()) std::this_thread::yield();
        return 4;
    };
    std::int64_t first_result = 0;
    std::int64_t second_result = 0;
    std::thread first([&] { first_result = ceremony_offset(shared, mono_now, measure); });
    while (measurements.load() == 0) std::this_thread::yield();
    std::thread second([&] {
        second_arrived = true;
        second_result = ceremony_offset(shared, mono_now, measure);
    });
    first.join();
    second.join();
    EXPECT_EQ(measurements.load(), 1);
    EXPECT_EQ(first_result, 4);
    EXPECT_EQ(second_result, 4);
}

// ---- choosing servers --------------------------------------------------------

// Records every server asked; answers none, so nothing leaves the process.
struct RecordingQuery {
    std::vector<std::string> servers;
    std::optional<std::uint64_t> answer;
    SntpQueryFn fn() {
        return [this](std::string_view server, std::chrono::nanoseconds timeout) {
            EXPECT_EQ(timeout, SNTP_TIMEOUT);
            servers.emplace_back(server);
            return answer;
        };
    }
};

TEST(QueryNtpOffset, OffOrTheSwitchOffMeansNoQueryAtAll) {
    struct Case {
        bool enabled;
        const char* server;
    };
    for (const Case& c : {Case{true, "off"}, Case{false, "127.0.0.1:123"}}) {
        NtpSwitchGuard toggle(c.enabled);
        ScopedEnv env(SERVER_VAR, c.server);
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt) << c.server;
        EXPECT_TRUE(query.servers.empty()) << c.server;
    }
}

TEST(QueryNtpOffset, AnyOtherValueIsTheOnlyServerUnchanged) {
    NtpSwitchGuard on(true);
    for (const char* value : {"OFF", "", "localhost", "127.0.0.1:9"}) {
        ScopedEnv env(SERVER_VAR, value);
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt);
        EXPECT_EQ(query.servers, std::vector<std::string>{value});
    }
}

TEST(QueryNtpOffset, UnsetOrNotUnicodeMeansTheBuiltInServersInOrder) {
    NtpSwitchGuard on(true);
    const std::vector<std::string> builtin(BUILTIN_SNTP_SERVERS.begin(), BUILTIN_SNTP_SERVERS.end());
    for (const auto& server : builtin) EXPECT_TRUE(server.ends_with(":123")) << server;
    {
        ScopedEnv env(SERVER_VAR, "x");
        os::unset_env(SERVER_VAR);
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt);
        EXPECT_EQ(query.servers, builtin);
    }
    {
        ScopedEnv env(SERVER_VAR, "\xff\xfe:123");
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt);
        EXPECT_EQ(query.servers, builtin);
    }
}

TEST(QueryNtpOffset, TheOffsetIsServerMinusSystemSeconds) {
    NtpSwitchGuard on(true);
    ScopedEnv env(SERVER_VAR, "127.0.0.1:9");
    RecordingQuery query;
    query.answer = system_unix_secs() - 500;
    const auto offset = query_ntp_offset(query.fn());
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(*offset, -500);
    EXPECT_GE(*offset, -600);  // generous: the system clock was read again after the answer
}

TEST(QueryNtpOffset, AnOffsetCachedBeforeTheSwitchWentOffStaysUntilTheRefresh) {
    NtpSwitchGuard on(true);
    ScopedEnv env(SERVER_VAR, "127.0.0.1:9");
    SharedNtpCache shared;
    auto now = MonoClock::time_point{} + 1h;
    RecordingQuery query;
    query.answer = system_unix_secs() + 1000;
    const auto offset = [&] {
        return ceremony_offset(
            shared, [&] { return now; }, [&] { return query_ntp_offset(query.fn()); });
    };
    testing::internal::CaptureStderr();
    const std::int64_t first = offset();
    testing::internal::GetCapturedStderr();
    EXPECT_GE(first, 900);
    EXPECT_LE(first, 1000);

    set_ntp_enabled(false);
    now += 899s;
    EXPECT_EQ(offset(), first);
    now += 1s;
    EXPECT_EQ(offset(), 0);
    EXPECT_EQ(query.servers.size(), 1u);
}

TEST(CeremonyNow, IsTheSystemClockWhenNothingIsMeasured) {
    ScopedEnv env(SERVER_VAR, "off");
    {
        std::lock_guard lock(NTP_CACHE.mutex);
        NTP_CACHE.cache = NtpCache{};  // stale, so the next read refreshes under "off"
    }
    const std::uint64_t before = system_unix_secs();
    const std::uint64_t now = ceremony_now();
    const std::uint64_t after = system_unix_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(ceremony_offset(), 0);
}

// ---- SNTP over loopback ----------------------------------------------------

// A UDP socket on a loopback address with a read timeout long enough never to matter.
class LoopbackSocket {
  public:
    explicit LoopbackSocket(const char* ip = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        if (fd_ < 0) ADD_FAILURE() << "socket";
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << ip;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LoopbackSocket() { ::close(fd_); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    std::string address() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
    }
    // One datagram and its sender; empty on timeout.
    std::vector<std::uint8_t> receive(sockaddr_in& from) {
        std::vector<std::uint8_t> buf(512);
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buf;
    }
    void send(const std::vector<std::uint8_t>& bytes, const sockaddr_in& to) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

  private:
    int fd_;
};

// One datagram of a scripted server. Unless told otherwise it echoes the request's transmit timestamp as
// its origin, as a genuine server does, and goes out from the server's own socket.
struct Datagram {
    std::vector<std::uint8_t> reply;
    bool echo_origin = true;
    LoopbackSocket* from = nullptr;  // another socket to send it from
};

// Answers one request with its datagrams, in order.
class SntpResponder {
  public:
    explicit SntpResponder(std::vector<Datagram> datagrams)
        : thread_([this, datagrams = std::move(datagrams)]() mutable {
              sockaddr_in client{};
              request_ = socket_.receive(client);
              if (request_.size() < 48) return;
              for (auto& d : datagrams) {
                  if (d.echo_origin && d.reply.size() >= 32) {
                      std::copy(request_.begin() + 40, request_.begin() + 48, d.reply.begin() + 24);
                  }
                  (d.from ? *d.from : socket_).send(d.reply, client);
              }
          }) {}
    // Answers with `reply`, from its own socket or from `other` when given.
    explicit SntpResponder(std::vector<std::uint8_t> reply, LoopbackSocket* other = nullptr)
        : SntpResponder(std::vector<Datagram>{Datagram{std::move(reply), true, other}}) {}
    ~SntpResponder() {
        if (thread_.joinable()) thread_.join();
    }
    std::string address() const { return socket_.address(); }
    // The request received; valid once the query has returned.
    const std::vector<std::uint8_t>& request() {
        thread_.join();
        return request_;
    }

  private:
    LoopbackSocket socket_;
    std::vector<std::uint8_t> request_;
    std::thread thread_;
};

constexpr auto ANSWERED_WITHIN = 10s;  // never reached: each of these exchanges gets its datagram at once
// For an exchange that yields nothing whatever arrives: waiting longer would change no outcome.
constexpr auto NOTHING_COUNTS_WITHIN = 200ms;

TEST(SntpQuery, SendsAClientRequestAndReadsTheReply) {
    std::vector<std::uint8_t> transmits[2];
    for (auto& transmit : transmits) {
        SntpResponder responder(reply_with(ntp_secs_of(1700000000)));
        EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN, LOCAL), 1700000000u);
        const auto& request = responder.request();
        ASSERT_EQ(request.size(), 48u);
        std::vector<std::uint8_t> expected(40, 0);
        expected[0] = 0x23;
        EXPECT_EQ(std::vector(request.begin(), request.begin() + 40), expected);
        transmit.assign(request.begin() + 40, request.end());
    }
    // The transmit timestamp is a fresh random nonce each time.
    EXPECT_NE(transmits[0], transmits[1]);
    EXPECT_NE(transmits[0], std::vector<std::uint8_t>(8, 0));
}

TEST(SntpQuery, ShortAndPreEpochRepliesGiveNoAnswer) {
    struct Case {
        std::vector<std::uint8_t> reply;
        std::optional<std::uint64_t> secs;
    };
    const std::vector<Case> cases = {{reply_with(ntp_secs_of(77), 43), std::nullopt},
                                     {reply_with(ntp_secs_of(77), 44), 77},
                                     {reply_with(ntp_secs_of(77), 200), 77},
                                     {reply_with(0), std::nullopt}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SntpResponder responder(cases[i].reply);
        const auto timeout = cases[i].secs ? ANSWERED_WITHIN : NOTHING_COUNTS_WITHIN;
        EXPECT_EQ(sntp_query(responder.address(), timeout, LOCAL), cases[i].secs) << i;
    }
}

TEST(SntpQuery, AReplyFromAnotherPortIsNotTheAnswer) {
    LoopbackSocket other("127.0.0.1");
    SntpResponder responder(reply_with(ntp_secs_of(77)), &other);
    EXPECT_EQ(sntp_query(responder.address(), NOTHING_COUNTS_WITHIN, LOCAL), std::nullopt);
}

TEST(SntpQuery, AReplyFromAnotherAddressIsNotTheAnswer) {
    LoopbackSocket other("127.0.0.2");
    SntpResponder responder(reply_with(ntp_secs_of(77)), &other);
    EXPECT_EQ(sntp_query(responder.address(), NOTHING_COUNTS_WITHIN, LOCAL), std::nullopt);
}

TEST(SntpQuery, ASilentServerTimesOut) {
    LoopbackSocket silent;
    EXPECT_EQ(sntp_query(silent.address(), 50ms), std::nullopt);
}

TEST(SntpQuery, AZeroTimeoutIsRefusedRatherThanBlockingForever) {
    LoopbackSocket silent;
    EXPECT_EQ(sntp_query(silent.address(), 0s), std::nullopt);
}

TEST(SntpQuery, ServerTextsThatCannotBeReachedOverIpv4GiveNoAnswer) {
    // None of these sends anything: no port, a bad port, or an IPv6 first address.
    for (const char* server : {"", "OFF", "localhost", "127.0.0.1", "127.0.0.1:", "127.0.0.1:x1",
                               "127.0.0.1:65536", "[::1]:123", "::1:123", "[::1]"}) {
        EXPECT_EQ(sntp_query(server, ANSWERED_WITHIN), std::nullopt) << server;
    }
}

// Each way a datagram can fail to be the answer, as a change to a genuine reply.
struct Forgery {
    const char* what;
    std::function<void(Datagram&)> forge;
};

std::vector<Forgery> forgeries(LoopbackSocket& other) {
    return {
        {"wrong origin",
         [](Datagram& d) {
             d.echo_origin = false;
             std::fill(d.reply.begin() + 24, d.reply.begin() + 32, 0x5a);
         }},
        {"no origin", [](Datagram& d) { d.echo_origin = false; }},
        {"mode 3", [](Datagram& d) { d.reply[0] = 0x23; }},
        {"stratum 0", [](Datagram& d) { d.reply[1] = 0; }},
        {"stratum 16", [](Datagram& d) { d.reply[1] = 16; }},
        {"leap indicator 3", [](Datagram& d) { d.reply[0] = 0xe4; }},
        {"zero transmit", [](Datagram& d) { std::fill(d.reply.begin() + 40, d.reply.end(), 0); }},
        {"short", [](Datagram& d) { d.reply.resize(43); }},
        {"another port", [&other](Datagram& d) { d.from = &other; }},
    };
}

Datagram forged(const Forgery& f, std::uint32_t ntp_secs) {
    Datagram d{reply_with(ntp_secs)};
    f.forge(d);
    return d;
}

// A forger that answers first must not suppress the real reply: its datagram is passed over.
TEST(SntpQuery, PassesOverDatagramsThatDoNotCountAndTakesTheRealReply) {
    LoopbackSocket other("127.0.0.1");
    for (const auto& f : forgeries(other)) {
        SntpResponder responder(
            {forged(f, ntp_secs_of(LOCAL - 86400)), Datagram{reply_with(ntp_secs_of(LOCAL + 7))}});
        EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN, LOCAL), LOCAL + 7) << f.what;
    }
}

TEST(SntpQuery, ReadsAtMostABoundedNumberOfDatagrams) {
    Datagram client_mode{reply_with(ntp_secs_of(LOCAL))};
    client_mode.reply[0] = 0x23;
    std::vector<Datagram> datagrams(SNTP_MAX_DATAGRAMS, client_mode);
    datagrams.push_back(Datagram{reply_with(ntp_secs_of(LOCAL + 7))});
    SntpResponder responder(std::move(datagrams));
    // The real reply comes after the bound: it is never read.
    EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN, LOCAL), std::nullopt);
}

TEST(SntpQuery, ReadsATransmitTimeOfTheNextEra) {
    // From 2036-02-07 06:28:16 the seconds on the wire count again from 0 (0 itself, with no fraction, is
    // the zero timestamp that never counts).
    for (const std::uint64_t at : {NEXT_ERA + 1, NEXT_ERA + 86400}) {
        SntpResponder responder(reply_with(ntp_secs_of(at)));
        EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN, NEXT_ERA - 600), at) << at;
    }
}

TEST(QueryNtpOffset, MeasuresAgainstALoopbackServer) {
    NtpSwitchGuard on(true);
    SntpResponder responder(reply_with(ntp_secs_of(system_unix_secs() + 1000)));
    ScopedEnv env(SERVER_VAR, responder.address());
    const auto offset = query_ntp_offset();
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(*offset, 1000);
    EXPECT_GE(*offset, 900);
}

TEST(CeremonyOffset, AGenuineReplyCorrectsTheClock) {
    NtpSwitchGuard on(true);
    SntpResponder responder(reply_with(ntp_secs_of(system_unix_secs() + 1000)));
    ScopedEnv env(SERVER_VAR, responder.address());
    SharedNtpCache shared;
    testing::internal::CaptureStderr();
    const std::int64_t offset = ceremony_offset(
        shared, [] { return MonoClock::time_point{} + 1h; }, [] { return query_ntp_offset(); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GE(offset, 900);
    EXPECT_LE(offset, 1000);
    EXPECT_EQ(err, "NTP_TOTP_OFFSET: ceremony clock corrected by " + std::to_string(offset) +
                       "s (system clock skewed; OS clock untouched)\n");
}

// A server whose only reply does not count is a server that did not answer: the next one is asked.
TEST(QueryNtpOffset, AServerWhoseReplyDoesNotCountIsPassedForTheNext) {
    LoopbackSocket other("127.0.0.1");
    for (const auto& f : forgeries(other)) {
        const std::uint64_t now = system_unix_secs();
        SntpResponder forger({forged(f, ntp_secs_of(now - 86400))});
        SntpResponder genuine(reply_with(ntp_secs_of(now + 1000)));
        const std::vector<std::string> servers = {forger.address(), genuine.address()};
        std::vector<std::string> asked;
        const auto offset = query_ntp_offset(servers, [&](std::string_view server, std::chrono::nanoseconds) {
            asked.emplace_back(server);
            // The forger's exchange yields nothing however long it waits.
            return sntp_query(server, server == servers[0] ? NOTHING_COUNTS_WITHIN : ANSWERED_WITHIN);
        });
        EXPECT_EQ(asked, servers) << f.what;
        ASSERT_TRUE(offset.has_value()) << f.what;
        EXPECT_LE(*offset, 1000) << f.what;
        EXPECT_GE(*offset, 900) << f.what;
    }
}

}  // namespace
}  // namespace qel::net::pairing
