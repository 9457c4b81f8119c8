#include "qel/net/pairing/ntp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/net/pairing/totp.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::net::pairing {
namespace {

using namespace std::chrono_literals;

constexpr const char* SERVER_VAR = "QEL_NTP_SERVER";

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::string_view value) : name_(name), old_(os::env_var(name)) {
        os::set_env(name, value);
    }
    ~ScopedEnv() {
        if (old_) {
            os::set_env(name_, *old_);
        } else {
            os::unset_env(name_);
        }
    }

  private:
    const char* name_;
    std::expected<std::string, os::EnvError> old_;
};

// Turns the process-wide switch for one test and puts it back.
class ScopedNtpSwitch {
  public:
    explicit ScopedNtpSwitch(bool enabled) : old_(NTP_ENABLED.load()) { set_ntp_enabled(enabled); }
    ~ScopedNtpSwitch() { set_ntp_enabled(old_); }

  private:
    bool old_;
};

// An SNTP reply of `len` bytes whose transmit seconds are `ntp_secs`.
std::vector<std::uint8_t> reply_with(std::uint32_t ntp_secs, std::size_t len = 48) {
    std::vector<std::uint8_t> reply(std::max<std::size_t>(len, 44), 0);
    reply[0] = 0x24;  // version 4, mode 4 (server)
    os::Bytes secs;
    os::put_u32_be(secs, ntp_secs);
    std::copy(secs.begin(), secs.end(), reply.begin() + 40);
    reply.resize(len);
    return reply;
}

std::uint32_t ntp_secs_of(std::uint64_t unix_secs) {
    return static_cast<std::uint32_t>(unix_secs + NTP_UNIX_OFFSET);
}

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
        EXPECT_EQ(transmit_secs(cases[i].reply), cases[i].secs) << i;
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
        ScopedNtpSwitch toggle(c.enabled);
        ScopedEnv env(SERVER_VAR, c.server);
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt) << c.server;
        EXPECT_TRUE(query.servers.empty()) << c.server;
    }
}

TEST(QueryNtpOffset, AnyOtherValueIsTheOnlyServerUnchanged) {
    ScopedNtpSwitch on(true);
    for (const char* value : {"OFF", "", "localhost", "127.0.0.1:9"}) {
        ScopedEnv env(SERVER_VAR, value);
        RecordingQuery query;
        EXPECT_EQ(query_ntp_offset(query.fn()), std::nullopt);
        EXPECT_EQ(query.servers, std::vector<std::string>{value});
    }
}

TEST(QueryNtpOffset, UnsetOrNotUnicodeMeansTheBuiltInServersInOrder) {
    ScopedNtpSwitch on(true);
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
    ScopedNtpSwitch on(true);
    ScopedEnv env(SERVER_VAR, "127.0.0.1:9");
    RecordingQuery query;
    query.answer = system_unix_secs() - 500;
    const auto offset = query_ntp_offset(query.fn());
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(*offset, -500);
    EXPECT_GE(*offset, -600);  // generous: the system clock was read again after the answer
}

TEST(QueryNtpOffset, AnOffsetCachedBeforeTheSwitchWentOffStaysUntilTheRefresh) {
    ScopedNtpSwitch on(true);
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

// Answers one request with `reply`, from its own socket or from `other` when given.
class SntpResponder {
  public:
    explicit SntpResponder(std::vector<std::uint8_t> reply, LoopbackSocket* other = nullptr)
        : thread_([this, reply = std::move(reply), other] {
              sockaddr_in client{};
              request_ = socket_.receive(client);
              if (!request_.empty()) (other ? *other : socket_).send(reply, client);
          }) {}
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

TEST(SntpQuery, SendsAClientRequestAndReadsTheReply) {
    SntpResponder responder(reply_with(ntp_secs_of(1700000000)));
    EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN), 1700000000u);
    std::vector<std::uint8_t> expected(48, 0);
    expected[0] = 0x23;
    EXPECT_EQ(responder.request(), expected);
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
        EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN), cases[i].secs) << i;
    }
}

TEST(SntpQuery, AReplyFromAnotherPortIsNotTheAnswer) {
    LoopbackSocket other("127.0.0.1");
    SntpResponder responder(reply_with(ntp_secs_of(77)), &other);
    EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN), std::nullopt);
}

TEST(SntpQuery, AReplyFromAnotherAddressIsNotTheAnswer) {
    LoopbackSocket other("127.0.0.2");
    SntpResponder responder(reply_with(ntp_secs_of(77)), &other);
    EXPECT_EQ(sntp_query(responder.address(), ANSWERED_WITHIN), std::nullopt);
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

TEST(QueryNtpOffset, MeasuresAgainstALoopbackServer) {
    ScopedNtpSwitch on(true);
    SntpResponder responder(reply_with(ntp_secs_of(system_unix_secs() + 1000)));
    ScopedEnv env(SERVER_VAR, responder.address());
    const auto offset = query_ntp_offset();
    ASSERT_TRUE(offset.has_value());
    EXPECT_LE(*offset, 1000);
    EXPECT_GE(*offset, 900);
}

}  // namespace
}  // namespace qel::net::pairing
