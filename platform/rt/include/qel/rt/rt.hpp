// The asynchronous runtime: worker threads, detached tasks with abort, task sets, timeouts, sleeps,
// values behind a plain or a one-permit lock, a wake-up notification and an in-process duplex byte pipe,
// on standalone Asio.
//
// Every task runs on a strand of its own, so a task is never resumed on two threads at once and its
// abort (terminal cancellation) is delivered between two of its steps. An aborted task ends at its
// next suspension point: its pending operation completes with `operation_aborted` and every later
// `co_await` throws, even if the task swallows error codes in a loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::rt {

template <class T = void>
using Task = asio::awaitable<T>;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
struct Core;
struct TaskControl;
struct WaitNode;

// Waiters of one synchronisation object. The object's own state is guarded by `mutex()`; a waiter
// states the condition it waits for, and whoever changes the state calls `notify` with the lock held,
// which completes every waiter whose condition now holds. Conditions run under the lock, either in
// the waiting task or in the notifier, so they may also take what they wait for (a permit, a result).
// Waiting is cancellable; destroying the queue fails the waiters still in it with `operation_aborted`.
class WaitQueue {
  public:
    WaitQueue();
    ~WaitQueue();
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    std::unique_lock<std::mutex> lock();
    // Completes once `ready` returns true. Must not be called with `mutex()` held.
    Task<void> wait_until(std::function<bool()> ready);
    // Takes the held lock, completes the waiters that are ready now and releases the lock.
    void notify(std::unique_lock<std::mutex> held);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

template <class T>
Task<void> store_into(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}
template <class T>
Task<void> discard(Task<T> task) {
    (void)co_await std::move(task);
}
}  // namespace detail

// ---- tasks -------------------------------------------------------------------------------------

// Refers to one detached task. Dropping the handle leaves the task running.
class AbortHandle {
  public:
    AbortHandle() = default;  // refers to no task: finished, abort does nothing
    // Cancels the task at its next suspension point. Callable on any thread, also after the task ended.
    void abort() const;
    // True once the task returned, threw, or was cancelled and its frame destroyed.
    bool is_finished() const;

  private:
    friend class Handle;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> control) : control_(std::move(control)) {}
    std::shared_ptr<detail::TaskControl> control_;
};

// A copyable reference to a runtime: spawns on it and keeps its I/O context (not its workers) alive.
// After the runtime has shut down, spawning drops the task unstarted.
class Handle {
  public:
    // The runtime whose worker runs the calling thread; stops the process when called off a worker.
    static Handle current();
    // The runtime of the calling worker thread, none on any other thread.
    static std::optional<Handle> try_current();

    asio::any_io_executor executor() const;
    // Objects created on the runtime (sockets, timers) that may outlive it hold this.
    std::shared_ptr<void> keep_alive() const { return core_; }

    // Starts `task` detached; its result is dropped, and so is anything it throws.
    template <class T>
    AbortHandle spawn(Task<T> task) const {
        if constexpr (std::is_void_v<T>) {
            return spawn_void(std::move(task));
        } else {
            return spawn_void(detail::discard(std::move(task)));
        }
    }

  private:
    friend class Runtime;
    explicit Handle(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
    AbortHandle spawn_void(Task<void> task) const;
    std::shared_ptr<detail::Core> core_;
};

// Starts a detached task on the runtime of the calling worker thread.
template <class T>
AbortHandle spawn(Task<T> task) {
    return Handle::current().spawn(std::move(task));
}

// A multi-threaded runtime. Destroying it stops taking work, cancels every task at its next suspension
// point (destroying its coroutine frames, which runs the destructors of what they own), joins the
// workers and returns; it must not run on a worker thread of any runtime.
class Runtime {
  public:
    // `workers` 0 takes the hardware concurrency; `thread_name` is cut to the 15 bytes Linux keeps.
    static std::expected<std::unique_ptr<Runtime>, os::IoError> create(std::size_t workers,
                                                                       std::string thread_name);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() const { return handle_.executor(); }
    std::shared_ptr<void> keep_alive() const { return handle_.keep_alive(); }
    const Handle& handle() const { return handle_; }
    std::size_t worker_count() const { return workers_.size(); }

    template <class T>
    AbortHandle spawn(Task<T> task) const {
        return handle_.spawn(std::move(task));
    }

    // Runs `task` on this runtime and blocks the calling thread, which must not be a worker thread,
    // until it ends; rethrows what the task threw.
    template <class T>
    T block_on(Task<T> task) {
        if constexpr (std::is_void_v<T>) {
            block_on_void(std::move(task));
        } else {
            std::optional<T> out;
            block_on_void(detail::store_into(std::move(task), out));
            return std::move(*out);
        }
    }

  private:
    explicit Runtime(std::shared_ptr<detail::Core> core) : handle_(std::move(core)) {}
    void block_on_void(Task<void> task);

    Handle handle_;
    std::vector<std::thread> workers_;
};

// ---- blocking work -----------------------------------------------------------------------------

namespace detail {
Task<void> run_blocking_void(std::function<void()> work);
}

// Runs `work` (file and lock calls, anything that may block its thread) on the blocking-work threads of
// the calling worker's runtime, so that no worker waits for a slow disk while other connections need it,
// and resumes the task on its own executor with the result. The work cannot be cancelled: an aborted task
// ends once its work has. Rethrows what the work threw.
template <class F>
Task<std::invoke_result_t<F&>> run_blocking(F work) {
    using T = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<T>) {
        std::function<void()> run = [&work] { work(); };
        co_await detail::run_blocking_void(std::move(run));
    } else {
        std::optional<T> out;
        std::function<void()> run = [&work, &out] { out.emplace(work()); };
        co_await detail::run_blocking_void(std::move(run));
        co_return std::move(*out);
    }
}

// ---- task sets ---------------------------------------------------------------------------------

// Why a task of a set gave no value.
struct TaskFailure {
    enum class Kind { Panicked, Cancelled };
    Kind kind = Kind::Cancelled;
    std::string message;  // what the task threw; empty when cancelled
};
// "task panicked: {message}" or "task cancelled".
std::string to_string(const TaskFailure& f);

namespace detail {
TaskFailure failure_of(std::exception_ptr error, bool cancelled);

template <class T>
struct TaskSetState {
    WaitQueue changed;  // its lock guards the fields below
    std::uint64_t next_id = 0;
    std::vector<std::pair<std::uint64_t, AbortHandle>> running;
    std::deque<std::expected<T, TaskFailure>> finished;

    void finish(std::uint64_t id, std::expected<T, TaskFailure> result) {
        auto lk = changed.lock();
        std::erase_if(running, [id](const auto& entry) { return entry.first == id; });
        finished.push_back(std::move(result));
        changed.notify(std::move(lk));
    }
};

// Reports a task of a set exactly once; a frame destroyed before the task ended reports a cancellation.
template <class T>
class SetReport {
  public:
    SetReport(std::shared_ptr<TaskSetState<T>> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    SetReport(const SetReport&) = delete;
    SetReport& operator=(const SetReport&) = delete;
    ~SetReport() {
        if (state_) state_->finish(id_, std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}}));
    }
    void operator()(std::expected<T, TaskFailure> result) {
        std::exchange(state_, nullptr)->finish(id_, std::move(result));
    }

  private:
    std::shared_ptr<TaskSetState<T>> state_;
    std::uint64_t id_;
};

template <class T>
Task<void> run_in_set(std::shared_ptr<TaskSetState<T>> state, std::uint64_t id, Task<T> task) {
    SetReport<T> report(std::move(state), id);
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            report({});
        } else {
            report(co_await std::move(task));
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // Reading the cancellation state is no suspension point, so it works in a cancelled task too.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        report(std::unexpected(failure_of(error, cancellation.cancelled() != asio::cancellation_type::none)));
    }
}
}  // namespace detail

// Tasks started together; each finished task is taken once, in the order they finished. Destroying
// the set aborts the tasks still running.
template <class T>
class TaskSet {
  public:
    // Spawns on the runtime of the thread that calls `spawn` first.
    TaskSet() : state_(std::make_shared<detail::TaskSetState<T>>()) {}
    explicit TaskSet(Handle runtime)
        : runtime_(std::move(runtime)), state_(std::make_shared<detail::TaskSetState<T>>()) {}
    ~TaskSet() { abort_all(); }
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    void spawn(Task<T> task) {
        if (!runtime_) runtime_ = Handle::current();
        std::uint64_t id;
        {
            auto lk = state_->changed.lock();
            id = state_->next_id++;
            state_->running.emplace_back(id, AbortHandle{});
        }
        AbortHandle handle = runtime_->spawn(detail::run_in_set(state_, id, std::move(task)));
        // A task that ended reported itself before its handle says so; one still listed but finished
        // was dropped unstarted by a runtime that has shut down.
        bool dropped = false;
        {
            auto lk = state_->changed.lock();
            for (auto& [entry_id, entry] : state_->running) {
                if (entry_id == id) {
                    entry = handle;
                    dropped = handle.is_finished();
                }
            }
        }
        if (dropped) state_->finish(id, std::unexpected(TaskFailure{TaskFailure::Kind::Cancelled, {}}));
    }

    // The next finished task's value or failure; none when no task is left to take.
    Task<std::optional<std::expected<T, TaskFailure>>> join_next() {
        auto state = state_;
        std::optional<std::expected<T, TaskFailure>> out;
        co_await state->changed.wait_until([&] {
            if (!state->finished.empty()) {
                out.emplace(std::move(state->finished.front()));
                state->finished.pop_front();
                return true;
            }
            return state->running.empty();
        });
        co_return out;
    }

    // Cancels every running task; each is still taken by `join_next`, as cancelled unless it ended first.
    void abort_all() {
        std::vector<AbortHandle> handles;
        {
            auto lk = state_->changed.lock();
            for (auto& entry : state_->running) handles.push_back(entry.second);
        }
        for (auto& h : handles) h.abort();
    }

    // Tasks started and not yet taken by `join_next`.
    std::size_t size() const {
        auto lk = state_->changed.lock();
        return state_->running.size() + state_->finished.size();
    }
    bool empty() const { return size() == 0; }

  private:
    std::optional<Handle> runtime_;
    std::shared_ptr<detail::TaskSetState<T>> state_;
};

// ---- timers ------------------------------------------------------------------------------------

struct Elapsed {
    Duration limit{};
};
// "deadline has elapsed"
std::string to_string(const Elapsed& e);

Task<void> sleep(Duration d);

namespace detail {
// Runs `inner` against a timer; true when `inner` ended first. On expiry `inner` is cancelled and
// awaited. Rethrows what `inner` threw when it ended first.
Task<bool> run_with_limit(Duration limit, Task<void> inner);
}  // namespace detail

// Runs `task` for at most `limit`; on expiry the task is cancelled and `Elapsed` returned, unless it
// delivered its value meanwhile.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Duration limit, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        bool done = co_await detail::run_with_limit(limit, std::move(task));
        if (!done) co_return std::unexpected(Elapsed{limit});
        co_return std::expected<void, Elapsed>{};
    } else {
        std::optional<T> out;
        co_await detail::run_with_limit(limit, detail::store_into(std::move(task), out));
        if (!out) co_return std::unexpected(Elapsed{limit});
        co_return std::move(*out);
    }
}

// ---- one-permit lock ---------------------------------------------------------------------------

namespace detail {
struct LockState;
}

// The right to the one permit of a `OnePermitLock`; releases it when destroyed. Movable, and releasable
// on any thread.
class Permit {
  public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }
    void release();

  private:
    friend class OnePermitLock;
    explicit Permit(std::shared_ptr<detail::LockState> lock) : lock_(std::move(lock)) {}
    std::shared_ptr<detail::LockState> lock_;
};

// An asynchronous lock with one permit, handed to waiters in the order they came.
class OnePermitLock {
  public:
    OnePermitLock();
    // The permit if it is free now, without waiting.
    std::optional<Permit> try_lock();
    Task<Permit> lock();

  private:
    std::shared_ptr<detail::LockState> state_;
};

// ---- values behind a lock -----------------------------------------------------------------------

// A value reached through a held lock, which `Held` releases when the guard goes. The guard must not
// outlive the object it came from.
template <class T, class Held>
class ValueGuard {
  public:
    ValueGuard(Held held, T* value) : held_(std::move(held)), value_(value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

  private:
    Held held_;
    T* value_;
};

// A value behind a plain mutex: held for one short operation, never across a suspension point.
template <class T>
class Locked {
  public:
    using Guard = ValueGuard<T, std::unique_lock<std::mutex>>;

    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Guard lock() { return Guard(std::unique_lock(mutex_), &value_); }

  private:
    std::mutex mutex_;
    T value_;
};

// A value behind a `OnePermitLock`, which may be held across suspension points.
template <class T>
class AsyncMutex {
  public:
    using Guard = ValueGuard<T, Permit>;

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    std::optional<Guard> try_lock() {
        auto permit = lock_.try_lock();
        if (!permit) return std::nullopt;
        return Guard(std::move(*permit), &value_);
    }
    Task<Guard> lock() { co_return Guard(co_await lock_.lock(), &value_); }

  private:
    OnePermitLock lock_;
    T value_;
};

// ---- wake-up notification ----------------------------------------------------------------------

// Wakes one waiter; a notification while nobody waits is kept (one at most) for the next wait.
class Notify {
  public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    Task<void> notified();

  private:
    detail::WaitQueue queue_;
    bool permit_ = false;  // guarded by queue_'s lock
};

// ---- in-process duplex byte pipe ---------------------------------------------------------------

namespace detail {
struct PipeBuffer;
}
class DuplexStream;

// Reading end of one direction. Destroying it makes the writer's later writes fail.
class ReadHalf {
  public:
    ReadHalf(ReadHalf&&) noexcept = default;
    ReadHalf& operator=(ReadHalf&& other) noexcept;
    ~ReadHalf();
    // Waits for bytes and copies up to `buf.size()` of them; 0 once the writer has shut down and
    // everything written was read (or when `buf` is empty).
    Task<std::expected<std::size_t, os::IoError>> read(std::span<std::uint8_t> buf);

  private:
    friend std::pair<DuplexStream, DuplexStream> duplex(std::size_t buffer_size);
    explicit ReadHalf(std::shared_ptr<detail::PipeBuffer> in) : in_(std::move(in)) {}
    void close();
    std::shared_ptr<detail::PipeBuffer> in_;
};

// Writing end of one direction. Destroying it shuts the direction down.
class WriteHalf {
  public:
    WriteHalf(WriteHalf&&) noexcept = default;
    WriteHalf& operator=(WriteHalf&& other) noexcept;
    ~WriteHalf() { shutdown(); }
    // Writes every byte, waiting for room as needed; "Broken pipe" once the reader is gone or after
    // `shutdown`. `bytes` must stay valid until the write ends.
    Task<std::expected<void, os::IoError>> write_all(os::ByteView bytes);
    // The reader sees the end of the stream after the bytes already written.
    void shutdown();

  private:
    friend std::pair<DuplexStream, DuplexStream> duplex(std::size_t buffer_size);
    explicit WriteHalf(std::shared_ptr<detail::PipeBuffer> out) : out_(std::move(out)) {}
    std::shared_ptr<detail::PipeBuffer> out_;
};

// One end of an in-process duplex pipe: reads what the other end writes and the other way round.
class DuplexStream {
  public:
    Task<std::expected<std::size_t, os::IoError>> read(std::span<std::uint8_t> buf) {
        return read_.read(buf);
    }
    Task<std::expected<void, os::IoError>> write_all(os::ByteView bytes) { return write_.write_all(bytes); }
    void shutdown() { write_.shutdown(); }
    std::pair<ReadHalf, WriteHalf> split() && { return {std::move(read_), std::move(write_)}; }

  private:
    friend std::pair<DuplexStream, DuplexStream> duplex(std::size_t buffer_size);
    DuplexStream(ReadHalf r, WriteHalf w) : read_(std::move(r)), write_(std::move(w)) {}
    ReadHalf read_;
    WriteHalf write_;
};

// Two connected ends; each direction buffers at most `buffer_size` bytes (at least 1).
std::pair<DuplexStream, DuplexStream> duplex(std::size_t buffer_size);

}  // namespace qel::rt
