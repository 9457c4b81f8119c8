// What the daemon's loopback tests share: endpoints bound on loopback, tasks run under a generous limit,
// and the ceremony clock's process-wide SNTP switch put back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/net/endpoint.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/proto/identity.hpp"
#include "qel/rt/rt.hpp"

namespace qel::daemon::test {

// Only a task that hangs takes this long.
inline constexpr auto TASK_LIMIT = std::chrono::seconds(60);

// The identity whose 32 secret bytes are all `fill`.
inline proto::Identity identity_of(std::uint8_t fill) {
    proto::KeyBytes secret{};
    secret.fill(fill);
    return proto::Identity::from_secret_bytes(secret);
}

// Relay off, no local-network discovery; null, and a test failure, when the bind fails.
inline net::NetEndpoint bind_loopback(rt::Runtime& runtime, const proto::Identity& identity,
                                      std::vector<std::string> alpns) {
    auto bound = runtime.block_on(net::bind_endpoint(identity, net::RelayChoice::disabled(), true,
                                                     std::move(alpns), net::BindMode::loopback()));
    if (!bound) ADD_FAILURE() << net::to_string(bound.error());
    return bound ? *bound : nullptr;
}

// Blocks on `task`; one that has not ended after TASK_LIMIT throws.
template <class T>
T run_limited(rt::Runtime& runtime, rt::Task<T> task) {
    auto out = runtime.block_on(rt::timeout(TASK_LIMIT, std::move(task)));
    if (!out) throw std::runtime_error("the test's task did not end within its limit");
    if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Restores the ceremony clock's process-wide SNTP switch.
class NtpSwitchGuard {
  public:
    NtpSwitchGuard() : saved_(net::pairing::NTP_ENABLED.load()) {}
    ~NtpSwitchGuard() { net::pairing::set_ntp_enabled(saved_); }
    NtpSwitchGuard(const NtpSwitchGuard&) = delete;
    NtpSwitchGuard& operator=(const NtpSwitchGuard&) = delete;

  private:
    bool saved_;
};

}  // namespace qel::daemon::test
