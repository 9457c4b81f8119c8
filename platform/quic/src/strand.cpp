// Waiting on a strand.
#include "strand.hpp"

namespace qel::quic::detail {

asio::awaitable<void> WaitList::wait(Strand strand, asio::steady_timer::time_point deadline) {
    asio::steady_timer timer(strand, deadline);
    // Listed only while this frame lives: the guard below unlists it on every exit, cancellation
    // included, so notify_all never touches a dead timer.
    timers_.push_back(&timer);
    struct Unlist {
        std::vector<asio::steady_timer*>& list;
        asio::steady_timer* t;
        ~Unlist() { std::erase(list, t); }
    } unlist{timers_, &timer};
    (void)co_await timer.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

void WaitList::notify_all() {
    for (auto* t : timers_) t->cancel();
    timers_.clear();
}

}  // namespace qel::quic::detail
