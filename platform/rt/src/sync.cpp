// Waiting on shared state: the wait queue, the one-permit lock and the wake-up notification.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <list>
#include <unordered_set>

#include "qel/rt/rt.hpp"

namespace qel::rt {
namespace detail {

class WaitService;

struct WaitNode {
    virtual ~WaitNode();
    // Completes the wait on the waiter's own executor; the node deletes itself.
    virtual void complete(std::error_code ec) = 0;

    std::function<bool()> ready;
    std::shared_ptr<WaitQueue::State> queue;
    std::list<WaitNode*>::iterator pos;  // in queue->waiters while `queued`
    bool queued = false;                 // guarded by queue->mutex
    WaitService* service = nullptr;
};

struct WaitQueue::State {
    std::mutex mutex;
    std::list<WaitNode*> waiters;  // oldest first
};

// Knows every wait of one I/O context. A wait is parked in a queue that user objects own, out of reach
// of the context's own services, so the context's shutdown would leave the waiting task's frame alive
// (and often in a cycle with the object it waits on); this service destroys those waits instead.
class WaitService final : public asio::execution_context::service {
  public:
    using key_type = WaitService;
    static inline asio::execution_context::id id;

    explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void add(WaitNode* node) {
        std::lock_guard lk(mutex_);
        nodes_.insert(node);
    }
    void remove(WaitNode* node) {
        std::lock_guard lk(mutex_);
        nodes_.erase(node);
    }

  private:
    void shutdown() override {
        std::vector<WaitNode*> parked;
        {
            std::lock_guard lk(mutex_);
            for (WaitNode* node : nodes_) {
                std::lock_guard q(node->queue->mutex);
                if (!node->queued) continue;  // completing: its completion belongs to the context's queues
                node->queue->waiters.erase(node->pos);
                node->queued = false;
                parked.push_back(node);
            }
        }
        // Destroying the handler destroys the task's frames, which may wait, notify or release again.
        for (WaitNode* node : parked) delete node;
    }

    std::mutex mutex_;
    std::unordered_set<WaitNode*> nodes_;
};

WaitNode::~WaitNode() {
    if (service) service->remove(this);
}

namespace {

template <class Handler>
struct HandlerNode final : WaitNode {
    HandlerNode(Handler h, std::function<bool()> r)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {
        ready = std::move(r);
    }

    void complete(std::error_code ec) override {
        // Posted, never run inline: the notifier may hold locks of its own, and a cancellation runs
        // inside the slot handler that the completion clears.
        asio::post(work, [self = std::unique_ptr<HandlerNode>(this), ec]() mutable {
            asio::get_associated_cancellation_slot(self->handler).clear();
            Handler h = std::move(self->handler);
            self.reset();
            std::move(h)(ec);
        });
    }

    Handler handler;
    asio::any_io_executor work;
};

// Runs on the waiter's executor, as every emission of its cancellation signal does.
// The node outlives every call: it is deleted on the waiter's executor, where the cancellation runs
// too, right after its completion cleared this handler.
struct CancelWait {
    explicit CancelWait(WaitNode* n) : node(n) {}
    void operator()(asio::cancellation_type) {
        std::unique_lock lk(node->queue->mutex);
        if (!node->queued) return;  // already completed, its completion is on its way
        node->queue->waiters.erase(node->pos);
        node->queued = false;
        lk.unlock();
        node->complete(asio::error::operation_aborted);
    }

    WaitNode* node;
};

void complete_all(std::vector<WaitNode*>& nodes, std::error_code ec) {
    for (WaitNode* node : nodes) node->complete(ec);
}

}  // namespace

WaitQueue::WaitQueue() : state_(std::make_shared<State>()) {}

WaitQueue::~WaitQueue() {
    std::vector<WaitNode*> left;
    {
        std::lock_guard lk(state_->mutex);
        for (WaitNode* node : state_->waiters) {
            node->queued = false;
            left.push_back(node);
        }
        state_->waiters.clear();
    }
    complete_all(left, asio::error::operation_aborted);
}

std::unique_lock<std::mutex> WaitQueue::lock() { return std::unique_lock(state_->mutex); }

Task<void> WaitQueue::wait_until(std::function<bool()> ready) {
    {
        std::lock_guard lk(state_->mutex);
        if (ready()) co_return;
    }
    auto state = state_;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&state, &ready](auto handler) {
            auto* node = new HandlerNode<decltype(handler)>(std::move(handler), std::move(ready));
            node->queue = state;
            node->service = &asio::use_service<WaitService>(
                asio::query(node->work, asio::execution::context_as<asio::execution_context&>));
            node->service->add(node);
            std::unique_lock lk(state->mutex);
            if (node->ready()) {
                lk.unlock();
                node->complete({});
                return;
            }
            node->pos = state->waiters.insert(state->waiters.end(), node);
            node->queued = true;
            auto slot = asio::get_associated_cancellation_slot(node->handler);
            if (slot.is_connected()) slot.template emplace<CancelWait>(node);
        },
        asio::use_awaitable);
}

void WaitQueue::notify(std::unique_lock<std::mutex> held) {
    std::vector<WaitNode*> woken;
    for (auto it = state_->waiters.begin(); it != state_->waiters.end();) {
        WaitNode* node = *it;
        if (node->ready()) {
            it = state_->waiters.erase(it);
            node->queued = false;
            woken.push_back(node);
        } else {
            ++it;
        }
    }
    held.unlock();
    complete_all(woken, {});
}

struct LockState {
    WaitQueue queue;
    bool held = false;  // guarded by queue's lock
};

}  // namespace detail

// ---- one-permit lock -----------------------------------------------------------------------------

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void Permit::release() {
    if (!lock_) return;
    auto state = std::move(lock_);
    auto lk = state->queue.lock();
    state->held = false;
    // The oldest waiter's condition takes the permit at once, so nobody can overtake it.
    state->queue.notify(std::move(lk));
}

OnePermitLock::OnePermitLock() : state_(std::make_shared<detail::LockState>()) {}

std::optional<Permit> OnePermitLock::try_lock() {
    auto lk = state_->queue.lock();
    if (state_->held) return std::nullopt;
    state_->held = true;
    return Permit(state_);
}

Task<Permit> OnePermitLock::lock() {
    auto state = state_;
    co_await state->queue.wait_until([s = state.get()] {
        if (s->held) return false;
        s->held = true;
        return true;
    });
    co_return Permit(std::move(state));
}

// ---- wake-up notification ------------------------------------------------------------------------

void Notify::notify_one() {
    auto lk = queue_.lock();
    permit_ = true;
    queue_.notify(std::move(lk));
}

Task<void> Notify::notified() {
    co_await queue_.wait_until([this] {
        if (!permit_) return false;
        permit_ = false;
        return true;
    });
}

}  // namespace qel::rt
