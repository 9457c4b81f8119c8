// Dialling: candidate addresses, loopback first, each after the one before had a moment to answer;
// the first completed handshake wins and the other attempts are closed.
#include <algorithm>

#include "endpoint.hpp"
#include "limits.hpp"
#include "turn.hpp"

namespace qel::quic::detail {

namespace {

// The attempts of one dial, touched on the endpoint's strand. Each attempt reports its outcome from
// its own connection's strand.
struct Race {
    struct Attempt {
        std::shared_ptr<ConnCore> conn;
        bool relayed = false;
        bool settled = false;
        std::optional<Error> failure;  // none: the handshake completed
    };
    std::vector<Attempt> attempts;
    WaitList changed;
};

asio::awaitable<void> watch(std::shared_ptr<ConnCore> c, std::shared_ptr<Race> race, std::size_t i,
                            Strand home) {
    auto failure = co_await c->settled();
    run_on(home, [race, i, failure = std::move(failure)] {
        auto& a = race->attempts[i];
        a.settled = true;
        a.failure = failure;
        race->changed.notify_all();
    });
}

void close_attempt(const std::shared_ptr<ConnCore>& c) {
    run_on(c->strand, [c] { c->close_local(CloseReason::Kind::Local, 0, {}, true); });
}

std::vector<SocketAddr> direct(const std::vector<TransportAddr>& addrs) {
    std::vector<SocketAddr> out;
    for (const auto& t : addrs) {
        if (const auto* s = std::get_if<SocketAddr>(&t)) out.push_back(*s);
    }
    return out;
}

Error endpoint_closed_error() { return Error(Error::Kind::EndpointClosed, "endpoint closed"); }

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ConnCore>, Error>> EndpointCore::dial(EndpointAddr addr,
                                                                                    std::string alpn) {
    if (closed_) co_return std::unexpected(endpoint_closed_error());
    if (alpn.empty() || alpn.size() > 255) {
        co_return std::unexpected(
            Error(Error::Kind::InvalidConfig, "invalid application protocol identifier"));
    }
    std::vector<TransportAddr> known(addr.addrs.begin(), addr.addrs.end());
    std::vector<SocketAddr> candidates = direct(known);
    std::vector<SocketAddr> relayed = relayed_candidates(known);
    if (candidates.empty() && relayed.empty()) {
        known = co_await discovery_->resolve(addr.id);
        if (closed_) co_return std::unexpected(endpoint_closed_error());
        candidates = direct(known);
        relayed = relayed_candidates(known);
    }
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const SocketAddr& a) { return a.is_loopback(); });
    struct Candidate {
        SocketAddr remote;
        std::size_t socket;
        bool relayed;
    };
    std::vector<Candidate> usable;
    for (const auto& a : candidates) {
        auto index = socket_for(a);
        bool seen = std::any_of(usable.begin(), usable.end(), [&](const auto& u) { return u.remote == a; });
        if (index && !seen) usable.push_back({a, *index, false});
    }
    // The relay comes last: direct paths get their moment first. Without any, the relay is waited
    // for here; with some, it joins the race once allocated (see below).
    bool relay_pending = !relayed.empty();
    auto add_relayed = [&] {
        relay_pending = false;
        if (relay_ && relay_->client->state() == turn::Client::State::Allocated) {
            for (const auto& r : relayed) usable.push_back({r, relay_->socket, true});
        }
    };
    if (relay_pending && usable.empty()) {
        co_await relay_settled(RELAY_WAIT);
        if (closed_) co_return std::unexpected(endpoint_closed_error());
        add_relayed();
    }
    if (usable.empty()) {
        co_return std::unexpected(Error(Error::Kind::NoAddress, (candidates.empty() && relayed.empty()
                                                                     ? "no address known for endpoint "
                                                                     : "no local socket reaches endpoint ") +
                                                                    to_string(addr.id)));
    }

    auto race = std::make_shared<Race>();
    std::shared_ptr<ConnCore> winner;
    struct CloseLosers {
        Race& race;
        std::shared_ptr<ConnCore>& winner;
        ~CloseLosers() {
            for (auto& a : race.attempts) {
                if (a.conn != winner) close_attempt(a.conn);
            }
        }
    } close_losers{*race, winner};

    std::optional<Error> last_error;
    auto start = [&](const Candidate& one) {
        auto c = open_client(one.remote, one.socket, addr.id, alpn, one.relayed);
        if (!c) {
            last_error = c.error();
            return;
        }
        race->attempts.push_back(Race::Attempt{*c, one.relayed, false, std::nullopt});
        asio::co_spawn((*c)->strand, watch(*c, race, race->attempts.size() - 1, strand), asio::detached);
    };
    std::size_t next = 0;
    auto start_next = [&] { start(usable[next++]); };
    // The relay won, but the acceptor, told by it who we are, sends toward our public addresses to
    // open its router for us: fresh attempts to its public addresses (no backed-off retransmissions
    // of the first ones) get a short while to come through before the relayed path is taken.
    auto direct_after_punch = [&]() -> asio::awaitable<std::shared_ptr<ConnCore>> {
        const std::size_t fresh = race->attempts.size();
        for (const auto& u : usable) {
            if (!u.relayed && is_public(u.remote)) start(u);
        }
        const auto grace_end = std::chrono::steady_clock::now() + PUNCH_GRACE;
        for (;;) {
            bool fresh_open = false;
            for (std::size_t i = 0; i < race->attempts.size(); ++i) {
                const auto& a = race->attempts[i];
                if (!a.relayed && a.settled && !a.failure) co_return a.conn;
                fresh_open = fresh_open || (i >= fresh && !a.settled);
            }
            if (closed_ || !fresh_open || std::chrono::steady_clock::now() >= grace_end) co_return nullptr;
            co_await race->changed.wait(strand, grace_end);
        }
    };
    const auto relay_deadline = std::chrono::steady_clock::now() + RELAY_WAIT;
    start_next();
    auto stagger_at = std::chrono::steady_clock::now() + ATTEMPT_STAGGER;
    for (;;) {
        bool any_open = false;
        for (std::size_t i = 0; i < race->attempts.size(); ++i) {
            const auto& a = race->attempts[i];
            if (a.settled && !a.failure) {
                // Chosen only after the grace: a dial cancelled meanwhile closes the relayed one too.
                auto chosen = a.conn;
                if (a.relayed) {
                    if (auto direct = co_await direct_after_punch()) chosen = std::move(direct);
                }
                // Not returned itself: co_return would move it away from CloseLosers.
                winner = chosen;
                co_return chosen;
            }
            if (!a.settled) {
                any_open = true;
            } else {
                last_error = a.failure;
            }
        }
        if (closed_) co_return std::unexpected(endpoint_closed_error());
        if (relay_pending && next == usable.size()) {
            // The relay's turn: take it once the allocation is settled, without holding up the race.
            const bool settling = relay_ && relay_->client->state() == turn::Client::State::Allocating;
            if (!settling || std::chrono::steady_clock::now() >= relay_deadline) add_relayed();
        }
        bool more = next < usable.size() || relay_pending;
        if (!any_open && !more) {
            co_return std::unexpected(
                last_error.value_or(Error(Error::Kind::HandshakeFailed, "connect failed")));
        }
        if (next < usable.size() && (!any_open || std::chrono::steady_clock::now() >= stagger_at)) {
            start_next();
            stagger_at = std::chrono::steady_clock::now() + ATTEMPT_STAGGER;
            continue;
        }
        auto wake = next < usable.size() ? stagger_at : asio::steady_timer::time_point::max();
        if (relay_pending) wake = std::min(wake, std::chrono::steady_clock::now() + RELAY_POLL);
        co_await race->changed.wait(strand, wake);
    }
}

}  // namespace qel::quic::detail
