// Helpers of the runtime's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "qel/rt/rt.hpp"

namespace qel::rt::testing {

using namespace std::chrono_literals;

// Generous: only a broken runtime takes this long.
constexpr auto LIMIT = 30s;

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, std::string name = "qel-test") {
    auto rt = Runtime::create(workers, std::move(name));
    if (!rt) {
        ADD_FAILURE() << os::to_string(rt.error());
        return nullptr;
    }
    return std::move(*rt);
}

// Fulfils its promise when destroyed: shows that a task's frame was torn down.
struct DropSignal {
    explicit DropSignal(std::shared_ptr<std::promise<void>> p) : dropped(std::move(p)) {}
    DropSignal(DropSignal&& other) noexcept = default;
    ~DropSignal() {
        if (dropped) dropped->set_value();
    }
    std::shared_ptr<std::promise<void>> dropped;
};

struct Dropped {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    DropSignal signal() { return DropSignal(promise); }
    bool happened() { return future.wait_for(LIMIT) == std::future_status::ready; }
};

// A one-shot signal from a task to the test thread.
struct Started {
    std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
    std::future<void> future = promise->get_future();
    bool happened() { return future.wait_for(LIMIT) == std::future_status::ready; }
};

}  // namespace qel::rt::testing
