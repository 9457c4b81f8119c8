// A thread pool to run endpoints on and helpers to drive coroutines from a test.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "qel/quic/quic.hpp"

namespace qel::quic::testing {

class Loop {
  public:
    explicit Loop(int threads = 3) : work_(asio::make_work_guard(ctx_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
    }
    ~Loop() {
        // Let closes and shutdowns run out; a stuck endpoint must not hang the test binary.
        work_.reset();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ctx_.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ctx_.stop();
        for (auto& t : threads_) t.join();
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    asio::any_io_executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }
    // Stops the threads at once: endpoints on this loop fall silent without closing anything.
    void freeze() {
        ctx_.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Runs `task` on a strand of its own and waits for its result (generously bounded).
    template <class T>
    T run(asio::awaitable<T> task) {
        auto f = spawn(std::move(task));
        return get(f);
    }

    // Waits for the result of a spawned task, as generously bounded as run().
    template <class T>
    static T get(std::future<T>& f) {
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            std::abort();
        }
        return f.get();
    }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        auto p = std::make_shared<std::promise<T>>();
        auto f = p->get_future();
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(asio::make_strand(ctx_), std::move(task), [p](std::exception_ptr e) {
                if (e) {
                    p->set_exception(e);
                } else {
                    p->set_value();
                }
            });
        } else {
            asio::co_spawn(asio::make_strand(ctx_), std::move(task), [p](std::exception_ptr e, T v) {
                if (e) {
                    p->set_exception(e);
                } else {
                    p->set_value(std::move(v));
                }
            });
        }
        return f;
    }

  private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline std::array<std::uint8_t, 32> key(std::uint8_t n) {
    std::array<std::uint8_t, 32> k{};
    k.fill(n);
    return k;
}

inline EndpointConfig loopback_config(std::uint8_t key_byte, std::vector<std::string> alpns) {
    EndpointConfig c;
    c.secret_key = key(key_byte);
    c.alpns = std::move(alpns);
    c.keep_alive_interval = std::chrono::seconds(15);
    c.max_idle_timeout = std::chrono::seconds(60);
    c.clear_bind_addrs();
    c.add_bind_addr(SocketAddr::v4({127, 0, 0, 1}, 0));
    c.add_bind_addr(SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0));
    c.loopback_option = true;
    return c;
}

inline Endpoint bind_or_die(Loop& loop, EndpointConfig config) {
    auto r = loop.run(Endpoint::bind(loop.executor(), std::move(config)));
    if (!r) {
        ADD_FAILURE() << "bind: " << r.error().message;
        std::abort();
    }
    return std::move(*r);
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
    return b;
}

// Accepts one connection and completes its handshake.
inline asio::awaitable<std::expected<Connection, Error>> accept_one(Endpoint ep) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return std::unexpected(Error(Error::Kind::EndpointClosed, "endpoint closed"));
    auto connecting = co_await incoming->accept();
    if (!connecting) co_return std::unexpected(connecting.error());
    co_return co_await connecting->handshake();
}

// Answers every stream of `c` (of at most `limit` bytes) with what it received followed by "!".
inline asio::awaitable<void> echo_streams(Connection c, std::size_t limit = 1 << 24) {
    for (;;) {
        auto st = co_await c.accept_bi();
        if (!st) co_return;
        auto serve = [](SendStream send, RecvStream recv, std::size_t most) -> asio::awaitable<void> {
            auto got = co_await recv.read_to_end(most);
            if (!got) co_return;
            got->push_back('!');
            if (auto w = co_await send.write_all(*got); !w) co_return;
            (void)co_await send.finish();
        };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, serve(std::move(st->first), std::move(st->second), limit), asio::detached);
    }
}

// Accepts connections until the endpoint closes and echoes on each.
inline asio::awaitable<void> echo_server(Endpoint ep, std::size_t limit = 1 << 24) {
    for (;;) {
        auto incoming = co_await ep.accept();
        if (!incoming) co_return;
        auto handle = [](Incoming in, std::size_t most) -> asio::awaitable<void> {
            auto connecting = co_await in.accept();
            if (!connecting) co_return;
            auto c = co_await connecting->handshake();
            if (!c) co_return;
            co_await echo_streams(std::move(*c), most);
        };
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(asio::make_strand(ex), handle(std::move(*incoming), limit), asio::detached);
    }
}

// One stream: sends `data`, finishes, and reads the whole answer (at most `limit` bytes).
inline asio::awaitable<std::expected<Bytes, Error>> request(Connection c, Bytes data,
                                                            std::size_t limit = 1 << 24) {
    auto st = co_await c.open_bi();
    if (!st) co_return std::unexpected(st.error());
    auto& [send, recv] = *st;
    if (auto w = co_await send.write_all(data); !w) co_return std::unexpected(w.error());
    if (auto f = co_await send.finish(); !f) co_return std::unexpected(f.error());
    co_return co_await recv.read_to_end(limit);
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace qel::quic::testing
