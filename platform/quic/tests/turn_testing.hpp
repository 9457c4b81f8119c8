// A TURN client on a plain UDP socket of a test's own, and a loop that drives a few of them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "natlab_testing.hpp"
#include "turn.hpp"

namespace qel::quic::testing {

struct TurnSide {
    int fd = -1;
    SocketAddr server;
    std::vector<std::pair<SocketAddr, Bytes>> got;
    std::unique_ptr<turn::Client> client;
    turn::Clock::duration skew{};  // added to the clock, to reach refresh times at once

    // Takes over `socket` (made wherever the test wants it, a namespace included).
    TurnSide(int socket, const SocketAddr& server_addr, turn::Credentials creds)
        : fd(socket), server(server_addr) {
        client = std::make_unique<turn::Client>(
            std::move(creds), turn::Client::Hooks{[this](ByteView d) { send_to(fd, d, server); },
                                                  [this](const SocketAddr& p, ByteView d) {
                                                      got.emplace_back(p, Bytes(d.begin(), d.end()));
                                                  },
                                                  {}});
    }
    ~TurnSide() {
        if (fd >= 0) close(fd);
    }
    TurnSide(const TurnSide&) = delete;
    TurnSide& operator=(const TurnSide&) = delete;

    turn::TimePoint now() const { return turn::Clock::now() + skew; }
    bool allocated() const { return client->state() == turn::Client::State::Allocated; }
    void step() {
        while (auto d = receive(fd, std::chrono::milliseconds(0))) {
            if (d->second == server) client->on_datagram(d->first, now());
        }
        const auto deadline = client->next_deadline();
        if (deadline && *deadline <= now()) client->on_timer(now());
    }
};

// Steps the sides until `done` holds, for at most 10 s.
inline bool pump(std::initializer_list<TurnSide*> sides, const std::function<bool()>& done) {
    const auto until = turn::Clock::now() + std::chrono::seconds(10);
    while (turn::Clock::now() < until) {
        std::vector<pollfd> fds;
        for (auto* s : sides) {
            s->step();
            fds.push_back({s->fd, POLLIN, 0});
        }
        if (done()) return true;
        poll(fds.data(), fds.size(), 5);
    }
    return false;
}

}  // namespace qel::quic::testing
