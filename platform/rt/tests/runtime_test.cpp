/*
 * Tests the runtime. `block_on` returns values and rethrows exceptions, and worker count and
 * thread names follow `create`. Detached tasks parked on timers, channels, or loops that swallow
 * error codes must end on abort. Destroying the runtime must tear down tasks, including those
 * parked on its own Notify, lock, pipe and task set. Tests also cover spawning from inside tasks
 * and after shutdown, fatal misuse on worker threads, and `run_blocking`. A task's end is shown by
 * a DropSignal held in its frame, and its start by a Started promise.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <set>
#include <stdexcept>

#include "qel/rt/rt.hpp"
#include "rt_testing.hpp"

namespace qel::rt {
namespace {

using namespace testing;

using Waiter = Task<void> (*)(DropSignal, std::shared_ptr<std::promise<void>>);

// The unnamed DropSignal lives in the frame and fires only when the frame is destroyed. The
// started promise tells the test thread the task reached its wait.
Task<void> sleep_forever(DropSignal, std::shared_ptr<std::promise<void>> started) {
    started->set_value();
    // Nothing but an abort or the runtime's destruction can end this wait within the test's LIMIT.
    co_await sleep(std::chrono::hours(24));
}

Task<int> answer() {
    co_await sleep(1ms);
    co_return 42;
}

Task<std::expected<int, std::string>> refuse() {
    co_await sleep(1ms);
    co_return std::unexpected(std::string("refused"));
}

TEST(Runtime, BlockOnReturnsTheTaskValue) {
    auto rt = make_runtime();
    EXPECT_EQ(rt->block_on(answer()), 42);
    auto refused = rt->block_on(refuse());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "refused");
}

struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
};

// block_on must hand over a value that has no default constructor.
Task<NoDefault> no_default() { co_return NoDefault(7); }

TEST(Runtime, BlockOnTakesValuesWithoutDefaultConstructor) {
    auto rt = make_runtime();
    EXPECT_EQ(rt->block_on(no_default()).value, 7);
}

Task<void> throws() {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
}

TEST(Runtime, BlockOnRethrowsWhatTheTaskThrew) {
    auto rt = make_runtime();
    EXPECT_THROW(rt->block_on(throws()), std::runtime_error);
}

TEST(Runtime, ZeroWorkersTakesTheHardwareConcurrency) {
    auto rt = make_runtime(0);
    // Zero workers takes hardware_concurrency, clamped to at least 1.
    EXPECT_GE(rt->worker_count(), 1u);
}

Task<std::string> thread_name() {
    co_await sleep(1ms);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return std::string(name);
}

TEST(Runtime, WorkerThreadsCarryTheGivenName) {
    auto rt = make_runtime(2, "qel-broker-net");
    EXPECT_EQ(rt->block_on(thread_name()), "qel-broker-net");
    // Linux keeps 15 bytes.
    auto long_name = make_runtime(1, "a-much-longer-thread-name");
    // The name is cut to its first 15 bytes.
    EXPECT_EQ(long_name->block_on(thread_name()), "a-much-longer-t");
}

TEST(Runtime, AbortEndsATaskWaitingOnATimerAndRunsItsDestructors) {
    auto rt = make_runtime();
    Dropped dropped;
    Started started;
    AbortHandle task = rt->spawn(sleep_forever(dropped.signal(), started.promise));
    // Waiting for the start makes the abort reach a task suspended in its timer wait.
    ASSERT_TRUE(started.happened());
    EXPECT_FALSE(task.is_finished());
    task.abort();
    // The abort emits a terminal cancellation on the task's strand; the wait ends, the frame
    // unwinds and the DropSignal fires.
    EXPECT_TRUE(dropped.happened());
    // The handle learns of the end right after the frame went away.
    rt->block_on([](AbortHandle h) -> Task<void> {
        while (!h.is_finished()) co_await sleep(1ms);
    }(task));
    EXPECT_TRUE(task.is_finished());
    // On a finished task, the posted check sees finished and emits nothing.
    task.abort();  // harmless once finished
}

Task<void> receive_forever(DropSignal, std::shared_ptr<std::promise<void>> started) {
    // A channel with no capacity and no sender: the receive never completes by itself.
    asio::experimental::channel<void(std::error_code, int)> channel(co_await asio::this_coro::executor, 0);
    started->set_value();
    (void)co_await channel.async_receive(asio::use_awaitable);
}

// Swallows every error code and waits again: the abort must still end it.
Task<void> stubborn(DropSignal, std::shared_ptr<std::promise<void>> started) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    started->set_value();
    for (;;) {
        std::error_code ec;
        timer.expires_after(std::chrono::hours(24));
        // redirect_error stores the cancellation's error in ec instead of throwing, so the loop
        // would wait again; the abort must still end the frame.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

TEST(Runtime, AbortEndsTasksWaitingOnAChannelOrIgnoringErrorCodes) {
    auto rt = make_runtime();
    for (Waiter waiter : {Waiter(receive_forever), Waiter(stubborn)}) {
        Dropped dropped;
        Started started;
        AbortHandle task = rt->spawn(waiter(dropped.signal(), started.promise));
        ASSERT_TRUE(started.happened());
        task.abort();
        EXPECT_TRUE(dropped.happened());
    }
}

TEST(Runtime, AbortBeforeTheTaskFirstRunsStillEndsIt) {
    auto rt = make_runtime();
    for (int i = 0; i < 50; ++i) {
        Dropped dropped;
        Started started;
        AbortHandle task = rt->spawn(sleep_forever(dropped.signal(), started.promise));
        // There is no wait for the start, so the abort may reach the strand before or after the
        // task's first step; 50 rounds vary the interleaving.
        task.abort();
        EXPECT_TRUE(dropped.happened());
    }
}

TEST(Runtime, DestructionCancelsForeverSleepingTasksAndRunsTheirDestructors) {
    auto rt = make_runtime();
    std::vector<Dropped> dropped(8);
    std::vector<Started> started(8);
    for (std::size_t i = 0; i < dropped.size(); ++i)
        rt->spawn(sleep_forever(dropped[i].signal(), started[i].promise));
    for (auto& s : started) ASSERT_TRUE(s.happened());
    // The destructor joins the workers and then shuts the context down, destroying pending
    // handlers and their frames. Every promise must therefore already be ready, hence
    // wait_for(0s).
    rt.reset();
    for (auto& d : dropped) {
        EXPECT_EQ(d.future.wait_for(0s), std::future_status::ready);
    }
}

// Each waits on an object that only its own frame holds: nothing but the shutdown can end it.
Task<void> parked_on_notify(DropSignal, std::shared_ptr<std::promise<void>> started) {
    // Only this frame holds the Notify, so nothing else can wake the wait.
    auto notify = std::make_shared<Notify>();
    started->set_value();
    co_await notify->notified();
}

Task<void> parked_on_lock(DropSignal, std::shared_ptr<std::promise<void>> started) {
    auto lock = std::make_shared<OnePermitLock>();
    // The permit stays held in this frame, so the lock below can never be granted.
    auto held = lock->try_lock();
    started->set_value();
    (void)co_await lock->lock();
}

Task<void> parked_on_pipe(DropSignal, std::shared_ptr<std::promise<void>> started) {
    // End a is never written to or dropped while the frame lives.
    auto [a, b] = duplex(16);
    std::uint8_t buf[4];
    started->set_value();
    (void)co_await b.read(buf);
}

Task<void> parked_on_task_set(DropSignal, std::shared_ptr<std::promise<void>> started) {
    TaskSet<void> set;
    set.spawn(sleep(std::chrono::hours(24)));
    started->set_value();
    (void)co_await set.join_next();
}

// These waits sit in queues owned by objects in the frames; the runtime's shutdown must still
// reach and destroy them.
TEST(Runtime, DestructionEndsTasksParkedOnTheRuntimesOwnPrimitives) {
    auto rt = make_runtime();
    std::vector<Dropped> dropped(4);
    std::vector<Started> started(4);
    Waiter waiters[] = {parked_on_notify, parked_on_lock, parked_on_pipe, parked_on_task_set};
    for (std::size_t i = 0; i < 4; ++i) rt->spawn(waiters[i](dropped[i].signal(), started[i].promise));
    for (auto& s : started) ASSERT_TRUE(s.happened());
    rt.reset();
    for (auto& d : dropped) EXPECT_EQ(d.future.wait_for(0s), std::future_status::ready);
}

TEST(Runtime, ObjectsMadeOnTheRuntimeMayOutliveIt) {
    auto rt = make_runtime();
    std::shared_ptr<void> keep = rt->keep_alive();
    // The timer holds the runtime's executor; keep_alive keeps the context alive so the timer can
    // be destroyed after the runtime.
    auto timer = std::make_unique<asio::steady_timer>(rt->executor(), std::chrono::hours(24));
    timer->async_wait([](std::error_code) {});
    rt.reset();
    timer.reset();  // after the runtime: its context is still there
    // This drops the last hold on the context.
    keep.reset();
}

TEST(Runtime, SpawnAfterShutdownDropsTheTaskUnstarted) {
    auto rt = make_runtime();
    Handle handle = rt->handle();
    // The destructor set closed, so spawn drops the task unstarted: its frame is destroyed at once
    // and the handle reports finished.
    rt.reset();
    Dropped dropped;
    AbortHandle task = handle.spawn(sleep_forever(dropped.signal(), Started().promise));
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(dropped.happened());
}

TEST(Runtime, AThrowingDetachedTaskDoesNotStopTheRuntime) {
    auto rt = make_runtime();
    // TaskDone discards the exception and marks the task finished; the next block_on shows the
    // workers still run.
    AbortHandle task = rt->spawn(throws());
    rt->block_on([](AbortHandle h) -> Task<void> {
        while (!h.is_finished()) co_await sleep(1ms);
    }(task));
    EXPECT_EQ(rt->block_on(answer()), 42);
}

Task<int> spawn_from_inside(std::shared_ptr<std::promise<int>> result) {
    // The free spawn picks up the runtime of the thread it is called on.
    spawn([](std::shared_ptr<std::promise<int>> r) -> Task<void> {
        co_await sleep(1ms);
        r->set_value(5);
    }(result));
    // The result is 1 when this runs on a worker of a runtime.
    co_return Handle::try_current().has_value() ? 1 : 0;
}

TEST(Runtime, TasksSpawnOnTheirOwnRuntime) {
    auto rt = make_runtime();
    // The test thread is no worker, so it has no current runtime.
    EXPECT_FALSE(Handle::try_current().has_value());
    auto result = std::make_shared<std::promise<int>>();
    auto future = result->get_future();
    EXPECT_EQ(rt->block_on(spawn_from_inside(result)), 1);
    ASSERT_EQ(future.wait_for(LIMIT), std::future_status::ready);
    EXPECT_EQ(future.get(), 5);
}

Task<std::set<std::thread::id>> spread(int tasks) {
    // Each detached task runs on its own strand, so they may run on any worker at once.
    auto ids = std::make_shared<std::mutex>();
    auto seen = std::make_shared<std::set<std::thread::id>>();
    TaskSet<void> set;
    for (int i = 0; i < tasks; ++i) {
        set.spawn([](auto m, auto s) -> Task<void> {
            co_await sleep(1ms);
            std::lock_guard lk(*m);
            s->insert(std::this_thread::get_id());
        }(ids, seen));
    }
    // Drains the set until no task is left.
    while (co_await set.join_next()) {
    }
    co_return *seen;
}

TEST(Runtime, TasksRunOnWorkerThreadsOnly) {
    auto rt = make_runtime(2);
    auto seen = rt->block_on(spread(32));
    EXPECT_GE(seen.size(), 1u);
    // Two workers allow at most two distinct ids, and the test thread is never among them.
    EXPECT_LE(seen.size(), 2u);
    EXPECT_FALSE(seen.contains(std::this_thread::get_id()));
}

using RuntimeDeathTest = ::testing::Test;

TEST(RuntimeDeathTest, BlockOnFromAWorkerStops) {
    // In this style the death-test child re-executes the test binary, so the runtime's threads are
    // started inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto rt = make_runtime(1);
            Runtime* raw = rt.get();
            rt->block_on([](Runtime* r) -> Task<void> {
                // The nested call runs on a worker, so it stops the process before spawning
                // anything.
                r->block_on(answer());
                co_return;
            }(raw));
        },
        "block_on was called on a runtime worker thread");
}

TEST(RuntimeDeathTest, DroppingARuntimeOnAWorkerStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto outer = make_runtime(1);
            auto inner = make_runtime(1);
            outer->block_on([](std::unique_ptr<Runtime> r) -> Task<void> {
                // The inner runtime is destroyed on the outer runtime's worker, which its
                // destructor rejects.
                r.reset();
                co_return;
            }(std::move(inner)));
        },
        "a runtime was dropped on a runtime worker thread");
}

// ---- blocking work -----------------------------------------------------------------------------

// Blocking work on the runtime's one worker: another task still runs meanwhile, since only that task can
// release the work. Run on the worker itself, the work would wait out the limit and see no release.
TEST(RunBlocking, LeavesTheWorkerFreeForOtherTasks) {
    auto rt = make_runtime(1);
    std::promise<void> release;
    auto released = release.get_future();
    const bool freed = rt->block_on([&]() -> Task<bool> {
        const auto releaser = [&]() -> Task<void> {
            release.set_value();
            co_return;
        };
        // The releaser can run only on the single worker, so it runs only if the blocking work has
        // left that worker free.
        spawn(releaser());
        const auto wait = [&] { return released.wait_for(LIMIT) == std::future_status::ready; };
        // The waiting runs in the blocking pool; it returns true only if the releaser ran within
        // LIMIT.
        const bool seen = co_await run_blocking(wait);
        // The task resumes on its own runtime.
        EXPECT_TRUE(Handle::try_current());
        co_return seen;
    }());
    EXPECT_TRUE(freed);
}

TEST(RunBlocking, GivesTheValueAndRethrowsWhatTheWorkThrew) {
    auto rt = make_runtime(1);
    const auto value = [] { return std::string("done"); };
    // The work's return value comes back through the await.
    EXPECT_EQ(rt->block_on(run_blocking(value)), "done");
    const auto fail = [] { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(
        {
            try {
                rt->block_on(run_blocking(fail));
            } catch (const std::runtime_error& e) {
                // The same exception object reaches block_on, so its message survives.
                EXPECT_STREQ(e.what(), "disk gone");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
}  // namespace qel::rt
