// The namespace lab (qel/testing/natlab.hpp) and what the facility's own tests ask of a STUN server.
#pragma once

#include <chrono>
#include <optional>

#include "qel/testing/natlab.hpp"
#include "stun.hpp"

namespace qel::quic::testing {

// The address `fd`'s datagrams come from as the STUN server at `server` sees them (a Binding
// request, retried for up to `limit`); none when it never answers.
inline std::optional<SocketAddr> reflexive_address(int fd, const SocketAddr& server,
                                                   std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto tid = stun::random_transaction_id();
        send_to(fd, stun::Builder(stun::method::BINDING, stun::Class::Request, tid).finish(), server);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            auto got = receive(fd, std::chrono::milliseconds(50));
            if (!got || got->second != server) continue;
            auto m = stun::Message::parse(got->first);
            if (m && m->transaction() == tid && m->cls() == stun::Class::Success)
                return m->xor_address(stun::attr::XOR_MAPPED_ADDRESS);
        }
    }
    return std::nullopt;
}

}  // namespace qel::quic::testing
