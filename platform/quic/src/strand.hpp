// Strands, and coroutines waiting on them for state to change.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <memory>
#include <vector>

namespace qel::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;
// Completion token that hands errors back as values instead of throwing.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Coroutines on one strand wait here until state they care about changes; they re-check their
// condition after every wake-up. The list, its waiters and whoever notifies it share that strand.
// Waiting is cancellable like any Asio operation.
class WaitList {
  public:
    // Until notified, or until `deadline`.
    asio::awaitable<void> wait(
        Strand strand, asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max());
    void notify_all();

  private:
    std::vector<asio::steady_timer*> timers_;
};

// Runs `f` on `strand`: at once when the caller is on it already, else later. Never within the
// caller's own work on another strand (asio::dispatch may nest it there), since that work may be in
// the middle of a transport callback.
template <class F>
void run_on(const Strand& strand, F&& f) {
    if (strand.running_in_this_thread()) {
        f();
        return;
    }
    asio::post(strand, std::forward<F>(f));
}

// Runs `body` on `strand` and resumes the caller on its own executor with the result. The caller's
// cancellation is emitted on the caller's executor; it reaches the body through the strand, since
// the body's timers and sockets may be touched only there.
template <class T, class F>
asio::awaitable<T> on_strand(Strand strand, F body) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot outer = state.slot();
    if (!outer.is_connected())
        co_return co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
    auto inner = std::make_shared<asio::cancellation_signal>();
    outer.assign([inner, strand](asio::cancellation_type type) {
        asio::post(strand, [inner, type] { inner->emit(type); });
    });
    // Completing clears `outer` again, on the caller's executor.
    co_return co_await asio::co_spawn(strand, std::move(body),
                                      asio::bind_cancellation_slot(inner->slot(), asio::use_awaitable));
}

}  // namespace qel::quic::detail
