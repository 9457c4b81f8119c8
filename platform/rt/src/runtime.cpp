// Runtimes, detached tasks and their abort.
#include <pthread.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <system_error>

#include "qel/rt/rt.hpp"

namespace qel::rt {
namespace detail {

// The I/O context of a runtime. It outlives the runtime while anything still holds it (a handle, a
// task's abort handle, a socket's owner), so that such objects can be destroyed after the runtime.
// Enough for the file work of a few ceremonies at once; more only waits for the same disk.
constexpr std::size_t BLOCKING_THREADS = 4;

struct Core : asio::io_context, std::enable_shared_from_this<Core> {
    explicit Core(int concurrency) : asio::io_context(concurrency), work(asio::make_work_guard(*this)) {}
    // Destroys every handler still pending, and with them the frames of the tasks they would resume.
    using asio::io_context::shutdown;

    // The threads of `run_blocking`, started by its first use; joined by the runtime after its workers.
    asio::thread_pool& blocking_pool() {
        std::call_once(blocking_started, [this] { blocking.emplace(BLOCKING_THREADS); });
        return *blocking;
    }

    std::atomic<bool> closed{false};
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::once_flag blocking_started;
    std::optional<asio::thread_pool> blocking;
};

struct TaskControl {
    TaskControl(std::shared_ptr<Core> c) : core(std::move(c)), strand(asio::make_strand(*core)) {}
    std::shared_ptr<Core> core;
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;  // emitted on `strand` only
    std::atomic<bool> finished{false};
};

namespace {

thread_local Core* current_core = nullptr;

// Completion of a detached task: drops its result or exception. Also marks the task finished when
// its frames are destroyed without completing (runtime shutdown).
struct TaskDone {
    explicit TaskDone(std::shared_ptr<TaskControl> c) : control(std::move(c)) {}
    TaskDone(TaskDone&&) noexcept = default;
    TaskDone(const TaskDone&) = delete;
    ~TaskDone() {
        if (control) control->finished.store(true, std::memory_order_release);
    }
    void operator()(const std::exception_ptr&) { control->finished.store(true, std::memory_order_release); }

    std::shared_ptr<TaskControl> control;
};

void run_worker(Core* core, const std::string& name) {
    pthread_setname_np(pthread_self(), name.c_str());
    current_core = core;
    for (;;) {
        try {
            core->run();
            break;
        } catch (...) {
            // A plain handler threw; tasks never do (their exceptions end in their completion).
        }
    }
    current_core = nullptr;
}

}  // namespace
}  // namespace detail

// ---- AbortHandle ---------------------------------------------------------------------------------

void AbortHandle::abort() const {
    if (!control_) return;
    // The signal belongs to the task's strand: emitting it there delivers it between two task steps.
    asio::post(control_->strand, [control = control_] {
        if (!control->finished.load(std::memory_order_acquire)) {
            control->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

bool AbortHandle::is_finished() const {
    return !control_ || control_->finished.load(std::memory_order_acquire);
}

// ---- Handle --------------------------------------------------------------------------------------

std::optional<Handle> Handle::try_current() {
    if (detail::current_core == nullptr) return std::nullopt;
    return Handle(detail::current_core->shared_from_this());
}

Handle Handle::current() {
    auto handle = try_current();
    if (!handle) os::fatal("no asynchronous runtime runs on this thread");
    return std::move(*handle);
}

asio::any_io_executor Handle::executor() const { return core_->get_executor(); }

AbortHandle Handle::spawn_void(Task<void> task) const {
    auto control = std::make_shared<detail::TaskControl>(core_);
    if (core_->closed.load(std::memory_order_acquire)) {
        control->finished = true;  // the task is dropped unstarted
        return AbortHandle(std::move(control));
    }
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(control->signal.slot(), detail::TaskDone(control)));
    return AbortHandle(std::move(control));
}

// ---- Runtime -------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Runtime>, os::IoError> Runtime::create(std::size_t workers,
                                                                     std::string thread_name) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    // Linux keeps 15 bytes of a thread name.
    if (thread_name.size() > 15) thread_name.resize(15);
    auto core = std::make_shared<detail::Core>(static_cast<int>(workers));
    std::unique_ptr<Runtime> runtime(new Runtime(core));
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            runtime->workers_.emplace_back(detail::run_worker, core.get(), thread_name);
        }
    } catch (const std::system_error& e) {
        // The runtime's destructor stops and joins the workers already started.
        return std::unexpected(os::IoError::from_errno(e.code().value()));
    }
    return runtime;
}

Runtime::~Runtime() {
    if (detail::current_core != nullptr) os::fatal("a runtime was dropped on a runtime worker thread");
    detail::Core& core = *handle_.core_;
    core.closed.store(true, std::memory_order_release);
    core.stop();
    for (auto& worker : workers_) worker.join();
    // Work still running ends and posts its task's resumption, which the shutdown below destroys.
    if (core.blocking) core.blocking->join();
    core.work.reset();
    core.shutdown();
}

void Runtime::block_on_void(Task<void> task) {
    if (detail::current_core != nullptr) os::fatal("block_on was called on a runtime worker thread");
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(asio::make_strand(*handle_.core_), std::move(task),
                   [done](const std::exception_ptr& error) {
                       if (error) {
                           done->set_exception(error);
                       } else {
                           done->set_value();
                       }
                   });
    finished.get();
}

// ---- blocking work -------------------------------------------------------------------------------

Task<void> detail::run_blocking_void(std::function<void()> work) {
    if (current_core == nullptr) os::fatal("run_blocking was called off a runtime worker thread");
    asio::thread_pool& pool = current_core->blocking_pool();
    auto start = [&pool, &work](auto handler) {
        asio::post(pool, [&work, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            // Back on the task's own executor, never on this thread. The error moves on with the
            // completion: the last owner of the exception is then the task that rethrows it.
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), error = std::move(error)]() mutable {
                std::move(handler)(std::move(error));
            });
        });
    };
    // An exception the work threw comes back as the completion's error, which the await rethrows.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        start, asio::use_awaitable);
}

// ---- task failures -------------------------------------------------------------------------------

std::string to_string(const TaskFailure& f) {
    if (f.kind == TaskFailure::Kind::Cancelled) return "task cancelled";
    return "task panicked: " + f.message;
}

TaskFailure detail::failure_of(std::exception_ptr error, bool cancelled) {
    if (cancelled) return {TaskFailure::Kind::Cancelled, {}};
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return {TaskFailure::Kind::Panicked, e.what()};
    } catch (...) {
        return {TaskFailure::Kind::Panicked, "unknown exception"};
    }
}

}  // namespace qel::rt
