/*
 * Tests for the runtime's timeout, task sets, one-permit lock, async mutex and notification. Each
 * test builds its own runtime with `make_runtime` and drives a coroutine to its end with
 * `block_on`, so expectations inside a coroutine run on a worker while those after `block_on` run
 * on the test thread. Cancellation is observed from outside: a task keeps a `DropSignal` in its
 * frame, and the matching `Dropped` reports once that frame is gone. `Started` lets the test
 * thread wait until a spawned task is actually running before acting on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "qel/rt/rt.hpp"
#include "rt_testing.hpp"

namespace qel::rt {
namespace {

using namespace testing;

// ---- timeout -------------------------------------------------------------------------------------

Task<int> after(Duration d, int value) {
    co_await sleep(d);
    co_return value;
}

// The unnamed `DropSignal` parameter is stored in the coroutine frame, so destroying the frame on
// cancellation is what `Dropped` detects.
Task<int> wait_forever(DropSignal) {
    co_await sleep(std::chrono::hours(24));
    co_return 0;
}

TEST(Timeout, GivesTheValueWhenTheTaskEndsInTime) {
    auto rt = make_runtime();
    auto r = rt->block_on(timeout(std::chrono::hours(1), after(1ms, 3)));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3);
}

TEST(Timeout, ExpiryCancelsTheTaskAndReportsElapsed) {
    auto rt = make_runtime();
    Dropped dropped;
    // A 1ms limit against a 24-hour sleep means the limit always wins; the error carries the limit
    // it was given.
    auto r = rt->block_on(timeout(1ms, wait_forever(dropped.signal())));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().limit, Duration(1ms));
    EXPECT_EQ(to_string(r.error()), "deadline has elapsed");
    // `wait_for(0s)` requires the drop to have happened before `block_on` returned, so the timeout
    // destroys the inner task before it completes.
    EXPECT_EQ(dropped.future.wait_for(0s), std::future_status::ready);
}

Task<void> quick_void() { co_await sleep(1ms); }

TEST(Timeout, WorksForTasksWithoutValue) {
    auto rt = make_runtime();
    EXPECT_TRUE(rt->block_on(timeout(std::chrono::hours(1), quick_void())).has_value());
    // `timeout` accepts the awaitable from `sleep` directly, not only a `Task`.
    auto expired = rt->block_on(timeout(1ms, sleep(std::chrono::hours(24))));
    EXPECT_FALSE(expired.has_value());
}

Task<int> fails() {
    co_await sleep(1ms);
    throw std::runtime_error("inner failure");
}

TEST(Timeout, PassesOnWhatTheTaskThrew) {
    auto rt = make_runtime();
    // The exception passes through both `timeout` and `block_on` rather than becoming an error
    // value.
    EXPECT_THROW(rt->block_on(timeout(std::chrono::hours(1), fails())), std::runtime_error);
}

// A timeout inside a task that is aborted ends both at once.
TEST(Timeout, AbortOfTheOuterTaskEndsTheInnerOne) {
    auto rt = make_runtime();
    Dropped dropped;
    Started started;
    AbortHandle task = rt->spawn([](DropSignal d, std::shared_ptr<std::promise<void>> s) -> Task<void> {
        // The promise is set before the await, so the abort below reaches a task that is already
        // waiting inside the timeout.
        s->set_value();
        (void)co_await timeout(std::chrono::hours(1), wait_forever(std::move(d)));
    }(dropped.signal(), started.promise));
    ASSERT_TRUE(started.happened());
    task.abort();
    EXPECT_TRUE(dropped.happened());
}

// ---- task sets -----------------------------------------------------------------------------------

Task<int> when_notified(std::shared_ptr<Notify> go, int value) {
    co_await go->notified();
    co_return value;
}

TEST(TaskSet, JoinsTasksInTheOrderTheyFinish) {
    auto rt = make_runtime();
    auto got = rt->block_on([]() -> Task<std::vector<int>> {
        auto first = std::make_shared<Notify>();
        auto second = std::make_shared<Notify>();
        auto third = std::make_shared<Notify>();
        TaskSet<int> set;
        set.spawn(when_notified(first, 1));
        set.spawn(when_notified(second, 2));
        set.spawn(when_notified(third, 3));
        EXPECT_EQ(set.size(), 3u);
        std::vector<int> order;
        // Notifying second, third, first and joining after each leaves only one task ready at a
        // time, so the join order is the finish order: 2, 3, 1.
        for (auto& go : {second, third, first}) {
            go->notify_one();
            auto next = co_await set.join_next();
            // `join_next` gives an optional, empty once the set has nothing left, holding either
            // the value or a `TaskFailure`; both layers must be set.
            EXPECT_TRUE(next.has_value() && next->has_value());
            if (next && *next) order.push_back(**next);
        }
        // After three joins the set is empty, and `join_next` returns none at once instead of
        // waiting.
        EXPECT_FALSE((co_await set.join_next()).has_value());
        EXPECT_TRUE(set.empty());
        co_return order;
    }());
    EXPECT_EQ(got, (std::vector<int>{2, 3, 1}));
}

TEST(TaskSet, ReportsATaskThatThrewAsPanicked) {
    auto rt = make_runtime();
    auto failure = rt->block_on([]() -> Task<std::optional<TaskFailure>> {
        TaskSet<int> set;
        set.spawn(fails());
        auto next = co_await set.join_next();
        // `nullopt` stands for an unexpected success; otherwise the failure's text includes the
        // exception's message.
        if (!next || next->has_value()) co_return std::nullopt;
        co_return next->error();
    }());
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, TaskFailure::Kind::Panicked);
    EXPECT_EQ(to_string(*failure), "task panicked: inner failure");
}

TEST(TaskSet, AbortAllReportsEveryRunningTaskAsCancelled) {
    auto rt = make_runtime();
    Dropped a, b;
    auto texts = rt->block_on([](DropSignal da, DropSignal db) -> Task<std::vector<std::string>> {
        TaskSet<int> set;
        set.spawn(wait_forever(std::move(da)));
        set.spawn(wait_forever(std::move(db)));
        // `after(0ms, 9)` finishes first and is joined before `abort_all`, so only the two waiting
        // tasks report "task cancelled".
        set.spawn(after(0ms, 9));
        // The quick task ends before the abort reaches it.
        auto first = co_await set.join_next();
        EXPECT_TRUE(first && first->has_value() && **first == 9);
        set.abort_all();
        std::vector<std::string> out;
        // The loop stops when `join_next` returns none, after both aborted tasks are reported.
        while (auto next = co_await set.join_next()) {
            out.push_back(next->has_value() ? "value" : to_string(next->error()));
        }
        co_return out;
    }(a.signal(), b.signal()));
    EXPECT_EQ(texts, (std::vector<std::string>{"task cancelled", "task cancelled"}));
    EXPECT_TRUE(a.happened());
    EXPECT_TRUE(b.happened());
}

TEST(TaskSet, DestructionAbortsWhatIsStillRunning) {
    auto rt = make_runtime();
    Dropped dropped;
    rt->block_on([](DropSignal d) -> Task<void> {
        TaskSet<int> set;
        set.spawn(wait_forever(std::move(d)));
        // The set is destroyed when this coroutine returns; the sleep lets the spawned task start
        // before that.
        co_await sleep(1ms);
    }(dropped.signal()));
    EXPECT_TRUE(dropped.happened());
}

TEST(TaskSet, ATaskRefusedByAShutDownRuntimeIsReportedCancelled) {
    auto gone = make_runtime();
    Handle handle = gone->handle();
    // The first runtime is destroyed while its handle lives, so the set spawns through a dead
    // runtime; the refused task is still joined, as cancelled.
    gone.reset();
    auto rt = make_runtime();
    auto text = rt->block_on([](Handle h) -> Task<std::string> {
        TaskSet<int> set(h);
        set.spawn(after(0ms, 1));
        auto next = co_await set.join_next();
        if (!next || next->has_value()) co_return "no failure";
        co_return to_string(next->error());
    }(handle));
    EXPECT_EQ(text, "task cancelled");
}

TEST(TaskSet, EmptySetJoinsNothing) {
    auto rt = make_runtime();
    EXPECT_FALSE(rt->block_on([]() -> Task<bool> {
        TaskSet<void> set;
        co_return (co_await set.join_next()).has_value();
    }()));
}

// ---- one-permit lock -----------------------------------------------------------------------------

TEST(OnePermitLock, TryLockRefusesWhileHeldAndSucceedsAfterReleaseOnAnotherThread) {
    OnePermitLock lock;
    std::optional<Permit> held = lock.try_lock();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(lock.try_lock().has_value());
    // The permit is moved into another thread and released there, showing that release does not
    // depend on the taking thread.
    std::thread([p = std::move(*held)]() mutable { p.release(); }).join();
    held.reset();
    auto again = lock.try_lock();
    EXPECT_TRUE(again.has_value());
}

TEST(OnePermitLock, DroppingAPermitReleasesIt) {
    OnePermitLock lock;
    { auto p = lock.try_lock(); }
    EXPECT_TRUE(lock.try_lock().has_value());
}

TEST(OnePermitLock, WaitersTakeThePermitOneAtATime) {
    // Four workers let waiters run in parallel, so the `inside` counter really tests exclusion:
    // `fetch_add` returning 0 means nobody else holds the permit.
    auto rt = make_runtime(4);
    auto entered = rt->block_on([]() -> Task<int> {
        auto lock = std::make_shared<OnePermitLock>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto entered = std::make_shared<std::atomic<int>>(0);
        std::optional<Permit> first = lock->try_lock();
        TaskSet<void> set;
        for (int i = 0; i < 16; ++i) {
            set.spawn([](auto l, auto in, auto count) -> Task<void> {
                Permit p = co_await l->lock();
                EXPECT_EQ(in->fetch_add(1), 0);
                // Yielding while holding the permit gives other waiters a chance to break
                // exclusion if the lock allowed it.
                co_await sleep(0ms);
                in->fetch_sub(1);
                count->fetch_add(1);
            }(lock, inside, entered));
        }
        co_await sleep(1ms);
        // While `first` holds the permit, no waiter gets in even after 1ms.
        EXPECT_EQ(entered->load(), 0);
        first.reset();
        // Releasing `first` lets all 16 waiters through one at a time; the loop joins them all.
        while (co_await set.join_next()) {
        }
        // With every waiter done, the permit is free again.
        EXPECT_TRUE(lock->try_lock().has_value());
        co_return entered->load();
    }());
    EXPECT_EQ(entered, 16);
}

TEST(OnePermitLock, AnAbortedWaiterLeavesTheQueue) {
    auto rt = make_runtime();
    rt->block_on([]() -> Task<void> {
        auto lock = std::make_shared<OnePermitLock>();
        std::optional<Permit> held = lock->try_lock();
        TaskSet<void> set;
        set.spawn([](auto l) -> Task<void> { (void)co_await l->lock(); }(lock));
        co_await sleep(5ms);
        // The waiter is still queued behind `held` when aborted; its removal must leave the permit
        // free after `held` goes.
        set.abort_all();
        auto next = co_await set.join_next();
        EXPECT_TRUE(next && !next->has_value());
        held.reset();
        // The aborted waiter did not take the permit with it.
        EXPECT_TRUE(lock->try_lock().has_value());
    }());
}

TEST(AsyncMutex, GuardsItsValue) {
    auto rt = make_runtime();
    auto total = rt->block_on([]() -> Task<int> {
        auto counter = std::make_shared<AsyncMutex<int>>(0);
        TaskSet<void> set;
        for (int i = 0; i < 20; ++i) {
            set.spawn([](auto c) -> Task<void> {
                auto guard = co_await c->lock();
                int seen = *guard;
                // The read and the write are split by a suspension; without exclusion two tasks
                // could read the same value and the total would fall below 20.
                co_await sleep(0ms);  // a suspension while holding the guard
                *guard = seen + 1;
            }(counter));
        }
        while (co_await set.join_next()) {
        }
        auto guard = counter->try_lock();
        // -1 marks a lock still held after every task ended.
        co_return guard ? **guard : -1;
    }());
    EXPECT_EQ(total, 20);
}

// ---- notification --------------------------------------------------------------------------------

TEST(Notify, ANotificationBeforeTheWaitIsKept) {
    auto rt = make_runtime();
    Notify notify;
    notify.notify_one();
    // The second notification is not counted, so the first wait completes at once and the second
    // one times out after 5ms.
    notify.notify_one();  // at most one is kept
    rt->block_on(notify.notified());
    auto second = rt->block_on(timeout(5ms, notify.notified()));
    EXPECT_FALSE(second.has_value());
}

TEST(Notify, ANotificationWakesAWaiter) {
    auto rt = make_runtime();
    auto notify = std::make_shared<Notify>();
    Started waiting;
    std::promise<void> woken;
    auto woken_future = woken.get_future();
    rt->spawn([](auto n, auto w, std::promise<void>& done) -> Task<void> {
        w->set_value();
        co_await n->notified();
        done.set_value();
    }(notify, waiting.promise, woken));
    // `waiting` is set just before the task awaits, so the notification below may arrive before or
    // after the task parks.
    ASSERT_TRUE(waiting.happened());
    std::this_thread::sleep_for(20ms);  // most likely parked by now; correct either way
    // Sent from a thread that is no worker.
    notify->notify_one();
    EXPECT_EQ(woken_future.wait_for(LIMIT), std::future_status::ready);
}

}  // namespace
}  // namespace qel::rt
