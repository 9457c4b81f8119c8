// The in-process duplex byte pipe.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qel/rt/rt.hpp"

namespace qel::rt {
namespace detail {

// One direction: a ring buffer of fixed capacity between one writer and one reader.
struct PipeBuffer {
    // The capacity is fixed here, and `duplex` never passes less than 1, so the `% capacity` steps
    // in `read` and `write_all` never divide by zero.
    explicit PipeBuffer(std::size_t capacity) : data(capacity) {}

    WaitQueue changed;  // its lock guards everything below
    std::vector<std::uint8_t> data;
    std::size_t head = 0;       // oldest unread byte
    // The next write goes at `(head + size) % capacity`. For example, with capacity 8, head 6 and
    // size 3, the next byte lands at index 1.
    std::size_t size = 0;       // unread bytes
    bool write_closed = false;  // the reader sees the end once the buffer is drained
    bool read_closed = false;   // writes fail from now on
};

}  // namespace detail

namespace {

os::IoError broken_pipe() { return os::IoError::from_errno(EPIPE); }

}  // namespace

ReadHalf& ReadHalf::operator=(ReadHalf&& other) noexcept {
    if (this != &other) {
        close();
        in_ = std::move(other.in_);
    }
    return *this;
}

ReadHalf::~ReadHalf() { close(); }

void ReadHalf::close() {
    if (!in_) return;
    // Emptying `in_` before marking the direction closed lets a later call return at once, such as
    // the destructor after a move-assign has already closed this half.
    auto in = std::move(in_);
    auto lk = in->changed.lock();
    in->read_closed = true;
    in->changed.notify(std::move(lk));
}

Task<std::expected<std::size_t, os::IoError>> ReadHalf::read(std::span<std::uint8_t> buf) {
    // An empty buffer returns 0 before `in_` is checked, so even a moved-from half answers it with
    // 0 instead of broken pipe.
    if (buf.empty()) co_return 0;
    if (!in_) co_return std::unexpected(broken_pipe());
    // The local copy keeps the buffer alive across suspensions even if this half is moved or
    // destroyed meanwhile.
    auto in = in_;
    for (;;) {
        co_await in->changed.wait_until([&] { return in->size > 0 || in->write_closed; });
        auto lk = in->changed.lock();
        // `wait_until` has released the lock, so the state is checked again under a fresh lock,
        // and the task waits again if there are still no bytes and the writer is still open.
        if (in->size == 0) {
            if (in->write_closed) co_return 0;
            continue;
        }
        const std::size_t capacity = in->data.size();
        const std::size_t n = std::min(buf.size(), in->size);
        // Bytes that wrap are copied in two parts. For example, capacity 8, head 6 and n 4 copies
        // indices 6–7 and then 0–1, leaving head at 2.
        const std::size_t first = std::min(n, capacity - in->head);
        std::memcpy(buf.data(), in->data.data() + in->head, first);
        std::memcpy(buf.data() + first, in->data.data(), n - first);
        in->head = (in->head + n) % capacity;
        in->size -= n;
        in->changed.notify(std::move(lk));  // room for the writer
        co_return n;
    }
}

WriteHalf& WriteHalf::operator=(WriteHalf&& other) noexcept {
    if (this != &other) {
        shutdown();
        out_ = std::move(other.out_);
    }
    return *this;
}

// `out_` stays set, so a later `write_all` fails on `write_closed` under the lock rather than on
// the null check.
void WriteHalf::shutdown() {
    if (!out_) return;
    auto lk = out_->changed.lock();
    out_->write_closed = true;
    out_->changed.notify(std::move(lk));
}

Task<std::expected<void, os::IoError>> WriteHalf::write_all(os::ByteView bytes) {
    if (!out_) co_return std::unexpected(broken_pipe());
    auto out = out_;
    const std::size_t capacity = out->data.size();
    std::size_t done = 0;
    while (done < bytes.size()) {
        co_await out->changed.wait_until(
            [&] { return out->read_closed || out->write_closed || out->size < capacity; });
        auto lk = out->changed.lock();
        // Bytes copied in earlier passes stay in the buffer for the reader, even though the call
        // reports broken pipe.
        if (out->read_closed || out->write_closed) co_return std::unexpected(broken_pipe());
        const std::size_t n = std::min(bytes.size() - done, capacity - out->size);
        const std::size_t tail = (out->head + out->size) % capacity;
        // Each pass fills only the free room, wrapping if needed. For example, capacity 8, head 2
        // and size 3 give tail 5, so 5 bytes go to indices 5–7 and then 0–1.
        const std::size_t first = std::min(n, capacity - tail);
        std::memcpy(out->data.data() + tail, bytes.data() + done, first);
        std::memcpy(out->data.data(), bytes.data() + done + first, n - first);
        out->size += n;
        done += n;
        out->changed.notify(std::move(lk));  // bytes for the reader
    }
    co_return std::expected<void, os::IoError>{};
}

std::pair<DuplexStream, DuplexStream> duplex(std::size_t buffer_size) {
    buffer_size = std::max<std::size_t>(buffer_size, 1);
    auto a_to_b = std::make_shared<detail::PipeBuffer>(buffer_size);
    auto b_to_a = std::make_shared<detail::PipeBuffer>(buffer_size);
    // Each end reads the buffer that the other end writes.
    return {DuplexStream(ReadHalf(b_to_a), WriteHalf(a_to_b)),
            DuplexStream(ReadHalf(a_to_b), WriteHalf(b_to_a))};
}

}  // namespace qel::rt
