// The stock of packet buffers.
#include "buffer.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qel::quic::detail {

namespace {

// Spare buffers kept beyond those in use: a busy stream's send chunks come and go by the hundred, so
// the stock follows what is in use, and shrinks again with it.
constexpr std::size_t MAX_SPARE = 64;

class Stock {
  public:
    std::uint8_t* take() {
        {
            std::lock_guard lock(mutex_);
            ++in_use_;
            if (!free_.empty()) {
                std::uint8_t* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        return new std::uint8_t[BUFFER_SIZE];
    }
    void give(std::uint8_t* p) {
        std::uint8_t* extra = nullptr;
        {
            std::lock_guard lock(mutex_);
            --in_use_;
            const std::size_t keep = MAX_SPARE + in_use_;
            if (free_.size() < keep) {
                free_.push_back(p);
                return;
            }
            if (free_.size() > keep) {
                extra = free_.back();
                free_.pop_back();
            }
        }
        delete[] p;
        delete[] extra;
    }

  private:
    std::mutex mutex_;
    std::vector<std::uint8_t*> free_;
    std::size_t in_use_ = 0;
};

// Never destroyed: buffers may still be dropped while the process exits.
Stock& stock() {
    static Stock* s = new Stock;
    return *s;
}

}  // namespace

void BufferReturn::operator()(std::uint8_t* p) const noexcept {
    if (p == nullptr) return;
    if (capacity == BUFFER_SIZE) {
        stock().give(p);
    } else {
        delete[] p;
    }
}

Buffer make_buffer() { return Buffer(stock().take()); }

Buffer copy_buffer(std::span<const std::uint8_t> bytes) {
    const std::size_t size = kept_size(bytes.size());
    Buffer b = size == BUFFER_SIZE ? make_buffer() : Buffer(new std::uint8_t[size], BufferReturn{size});
    std::copy(bytes.begin(), bytes.end(), b.get());
    return b;
}

}  // namespace qel::quic::detail
