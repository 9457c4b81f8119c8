// Sleeps and time limits.
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qel/rt/rt.hpp"

namespace qel::rt {

std::string to_string(const Elapsed&) { return "deadline has elapsed"; }

Task<void> sleep(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> detail::run_with_limit(Duration limit, Task<void> inner) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, limit);
    // Whichever ends first cancels the other, and the group waits for both.
    auto [order, inner_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(inner), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!inner_error) co_return true;  // ended in time, or delivered its value while being cancelled
    if (order[0] == 0 || timer_error)
        std::rethrow_exception(inner_error);  // failed, or cancelled from outside
    co_return false;
}

}  // namespace qel::rt
