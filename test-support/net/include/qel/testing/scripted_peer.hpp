// A pairing connection over loopback, and the raw frame operations of a scripted peer that plays either
// side of a ceremony: it writes the frames a test chooses and tells what it read, without the frame
// functions under test. Set-up failures throw, which `LoopbackPair::run` passes on to the caller; the
// ceremony benchmark uses the connection too, so nothing here needs the test framework.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qel/net/pairing/wire.hpp"
#include "qel/proto/identity.hpp"
#include "qel/quic/quic.hpp"
#include "qel/rt/rt.hpp"
#include "qel/testing/identities.hpp"

namespace qel::test {

using namespace std::chrono_literals;
using os::Bytes;

inline constexpr const char* PAIR_ALPN = "qel-core/pair/0";
// Generous: only a ceremony that hangs takes this long.
inline constexpr auto LIMIT = 60s;

// Two endpoints bound on loopback on one runtime, and one connection from the joiner's endpoint to the
// responder's. `joiner` and `responder` are the two ends of that connection.
class LoopbackPair {
  public:
    LoopbackPair() : LoopbackPair(identity_of(0x11), identity_of(0x22)) {}
    LoopbackPair(proto::Identity joiner_identity, proto::Identity responder_identity)
        : joiner_identity(joiner_identity), responder_identity(responder_identity) {
        auto runtime = rt::Runtime::create(2, "qel-ceremony");
        if (!runtime) throw std::runtime_error(os::to_string(runtime.error()));
        runtime_ = std::move(*runtime);
        run(open());
    }
    ~LoopbackPair() {
        joiner.reset();
        responder.reset();
        if (runtime_) runtime_->block_on(close_endpoints());
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Blocks on `task` and passes on what it throws; one that has not ended after LIMIT throws too.
    template <class T>
    T run(rt::Task<T> task) {
        auto out = runtime_->block_on(rt::timeout(LIMIT, std::move(task)));
        if (!out) throw std::runtime_error("a task did not end within its limit");
        if constexpr (!std::is_void_v<T>) return std::move(*out);
    }

    proto::PublicKey joiner_key() const { return joiner_identity.public_key(); }
    proto::PublicKey responder_key() const { return responder_identity.public_key(); }

    proto::Identity joiner_identity;
    proto::Identity responder_identity;
    std::optional<quic::Connection> joiner;
    std::optional<quic::Connection> responder;

  private:
    static quic::EndpointConfig config_of(const proto::Identity& identity) {
        quic::EndpointConfig config;
        config.secret_key = identity.secret_bytes();
        config.alpns = {PAIR_ALPN};
        config.clear_bind_addrs();
        config.add_bind_addr(quic::SocketAddr::v4({127, 0, 0, 1}, 0));
        return config;
    }

    rt::Task<void> open() {
        auto bound_j = co_await quic::Endpoint::bind(runtime_->executor(), config_of(joiner_identity),
                                                     runtime_->keep_alive());
        auto bound_r = co_await quic::Endpoint::bind(runtime_->executor(), config_of(responder_identity),
                                                     runtime_->keep_alive());
        if (!bound_j || !bound_r) throw std::runtime_error("loopback bind failed");
        joiner_ep_.emplace(std::move(*bound_j));
        responder_ep_.emplace(std::move(*bound_r));

        using namespace asio::experimental::awaitable_operators;
        auto [dialled, answered] = co_await (dial() && answer());
        joiner.emplace(std::move(dialled));
        responder.emplace(std::move(answered));
    }

    rt::Task<quic::Connection> dial() {
        auto connection = co_await joiner_ep_->connect(responder_ep_->addr(), PAIR_ALPN);
        if (!connection) throw std::runtime_error("connect: " + quic::to_string(connection.error()));
        co_return std::move(*connection);
    }

    rt::Task<quic::Connection> answer() {
        auto incoming = co_await responder_ep_->accept();
        if (!incoming) throw std::runtime_error("accept: endpoint closed");
        auto connecting = co_await incoming->accept();
        if (!connecting) throw std::runtime_error("accept: " + quic::to_string(connecting.error()));
        auto connection = co_await connecting->handshake();
        if (!connection) throw std::runtime_error("handshake: " + quic::to_string(connection.error()));
        co_return std::move(*connection);
    }

    rt::Task<void> close_endpoints() {
        if (joiner_ep_) co_await joiner_ep_->close();
        if (responder_ep_) co_await responder_ep_->close();
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<quic::Endpoint> joiner_ep_;
    std::optional<quic::Endpoint> responder_ep_;
};

// Runs two tasks of one test side by side; both values once both have ended.
template <class A, class B>
rt::Task<std::tuple<A, B>> both(rt::Task<A> a, rt::Task<B> b) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (std::move(a) && std::move(b));
}

// Runs two tasks side by side until the first ends; the other is then cancelled at its suspension point
// (as a caller's time limit would) and waited for. The value of the one that ended.
template <class A, class B>
rt::Task<std::variant<A, B>> first_of(rt::Task<A> a, rt::Task<B> b) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (std::move(a) || std::move(b));
}

// ---- the scripted peer's own frame operations -------------------------------------------------------

inline Bytes frame_of(const Bytes& body) {
    Bytes out;
    os::put_u32_be(out, static_cast<std::uint32_t>(body.size()));
    os::append(out, body);
    return out;
}

// Writes bytes as they are: whole frames (`frame_of`), or anything else a test wants the peer to see.
inline rt::Task<void> put_raw(quic::SendStream& send, Bytes bytes) {
    if (auto w = co_await send.write_all(bytes); !w) {
        throw std::runtime_error("scripted write: " + quic::to_string(w.error()));
    }
}

inline rt::Task<void> put_frame(quic::SendStream& send, Bytes body) {
    co_await put_raw(send, frame_of(body));
}

// The result is ignored, as the ceremonies do: a peer that has gone already has all it will read.
inline rt::Task<void> finish(quic::SendStream& send) { (void)co_await send.finish(); }

// How a stream that yields no further frame ended: "finished" when the peer finished its half after
// the last frame, "reset" when it reset it, else the facility's text.
inline std::string end_of(const quic::Error& e) {
    if (e.kind == quic::Error::Kind::StreamReset) return "reset";
    return quic::to_string(e);
}

// The next frame's body, or how the stream ended.
inline rt::Task<std::expected<Bytes, std::string>> take_frame(quic::RecvStream& recv) {
    auto first = co_await recv.read_chunk(4);
    if (!first) co_return std::unexpected(end_of(first.error()));
    if (!*first) co_return std::unexpected("finished");
    Bytes len = std::move(**first);
    if (len.size() < 4) {
        auto rest = co_await recv.read_exact(4 - len.size());
        if (!rest) co_return std::unexpected("partial length: " + end_of(rest.error()));
        os::append(len, *rest);
    }
    auto body = co_await recv.read_exact(os::get_u32_be(len));
    if (!body) co_return std::unexpected("partial body: " + end_of(body.error()));
    co_return std::move(*body);
}

// A frame body as a test names it: "Announce(7)", "Abort(3,0)", "Done(true)", "Seed(2,1)" (members,
// tombstones), or the bare message name.
inline std::string describe(const Bytes& body) {
    auto msg = net::pairing::WireMsg::decode(body);
    if (!msg) return "undecodable: " + net::pairing::to_string(msg.error());
    using namespace net::pairing;
    if (const auto* m = std::get_if<Announce>(&*msg)) return "Announce(" + std::to_string(m->epoch) + ")";
    if (const auto* m = std::get_if<Abort>(&*msg)) {
        return "Abort(" + std::to_string(m->reason) + "," + std::to_string(m->value) + ")";
    }
    if (const auto* m = std::get_if<Done>(&*msg)) return m->accepted ? "Done(true)" : "Done(false)";
    if (const auto* m = std::get_if<Seed>(&*msg)) {
        return "Seed(" + std::to_string(m->members.size()) + "," + std::to_string(m->tombstones.size()) + ")";
    }
    return std::string(msg->name());
}

// Reads frames until the stream yields no more; what was read, described, then how it ended.
inline rt::Task<std::vector<std::string>> read_rest(quic::RecvStream& recv,
                                                    std::vector<std::string> seen = {}) {
    for (;;) {
        auto body = co_await take_frame(recv);
        if (!body) {
            seen.push_back(body.error());
            co_return seen;
        }
        seen.push_back(describe(*body));
    }
}

}  // namespace qel::test
