// Waiting on shared state: the wait queue, the one-permit lock and the wake-up notification.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <list>

#include "qel/rt/rt.hpp"

namespace qel::rt {
namespace detail {

struct WaitNode {
    virtual ~WaitNode() = default;
    // Completes the wait on the waiter's own executor; the node deletes itself.
    virtual void complete(std::error_code ec) = 0;

    std::function<bool()> ready;
    std::list<WaitNode*>::iterator pos;
    bool queued = false;
};

struct WaitQueue::State {
    std::mutex mutex;
    std::list<WaitNode*> waiters;  // oldest first
};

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
struct CancelWait {
    CancelWait(std::shared_ptr<WaitQueue::State> s, WaitNode* n) : state(std::move(s)), node(n) {}
    void operator()(asio::cancellation_type) {
        std::unique_lock lk(state->mutex);
        if (!node->queued) return;  // already completed, its completion is on its way
        state->waiters.erase(node->pos);
        node->queued = false;
        lk.unlock();
        node->complete(asio::error::operation_aborted);
    }

    std::shared_ptr<WaitQueue::State> state;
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
            std::unique_lock lk(state->mutex);
            if (ready()) {
                lk.unlock();
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
                return;
            }
            auto* node = new HandlerNode<decltype(handler)>(std::move(handler), std::move(ready));
            node->pos = state->waiters.insert(state->waiters.end(), node);
            node->queued = true;
            auto slot = asio::get_associated_cancellation_slot(node->handler);
            if (slot.is_connected()) slot.template emplace<CancelWait>(state, node);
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
