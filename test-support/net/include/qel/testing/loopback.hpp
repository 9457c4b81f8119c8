// What loopback tests share: endpoints bound on loopback, one connection taken on them, and tasks run
// under a generous limit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/net/endpoint.hpp"
#include "qel/proto/identity.hpp"
#include "qel/rt/rt.hpp"

namespace qel::test {

// Only a task that hangs takes this long.
inline constexpr auto TASK_LIMIT = std::chrono::seconds(60);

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

// The next attempt on `server` with its handshake completed; none when the endpoint closed or the
// attempt failed.
inline rt::Task<std::optional<quic::Connection>> accept_one(net::NetEndpoint server) {
    auto incoming = co_await net::accept(server);
    if (!incoming) co_return std::nullopt;
    co_return co_await net::accept_connection(std::move(*incoming));
}

}  // namespace qel::test
