// The stock of packet buffers.
#include "buffer.hpp"

#include <mutex>
#include <vector>

namespace qel::quic::detail {

namespace {

// Enough for the buffers in flight between a few busy endpoints; more are freed.
constexpr std::size_t MAX_STOCK = 64;

class Stock {
  public:
    std::uint8_t* take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::uint8_t* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        return new std::uint8_t[BUFFER_SIZE];
    }
    void give(std::uint8_t* p) {
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < MAX_STOCK) {
                free_.push_back(p);
                return;
            }
        }
        delete[] p;
    }

  private:
    std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
};

// Never destroyed: buffers may still be dropped while the process exits.
Stock& stock() {
    static Stock* s = new Stock;
    return *s;
}

}  // namespace

void BufferReturn::operator()(std::uint8_t* p) const noexcept {
    if (p != nullptr) stock().give(p);
}

Buffer make_buffer() { return Buffer(stock().take()); }

}  // namespace qel::quic::detail
