// Taking one connection on a loopback endpoint in tests.
#pragma once

#include <optional>
#include <utility>

#include "qel/net/endpoint.hpp"
#include "qel/rt/rt.hpp"

namespace qel::test {

// The next attempt on `server` with its handshake completed; none when the endpoint closed or the
// attempt failed.
inline rt::Task<std::optional<quic::Connection>> accept_one(net::NetEndpoint server) {
    auto incoming = co_await net::accept(server);
    if (!incoming) co_return std::nullopt;
    co_return co_await net::accept_connection(std::move(*incoming));
}

}  // namespace qel::test
