// Packet buffers, each large enough for any UDP datagram, and recycled.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "limits.hpp"

namespace qel::quic::detail {

inline constexpr std::size_t BUFFER_SIZE = MAX_DATAGRAM;

// A fresh 64 KiB allocation per packet made the heap grow and shrink every few packets, which cost
// more than the packets themselves; a dropped buffer of BUFFER_SIZE bytes goes back to a process-wide
// stock, which keeps about as many spare buffers as are in use. A small packet that is kept a while
// gets memory of its own size instead.
struct BufferReturn {
    std::size_t capacity = BUFFER_SIZE;
    void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferReturn>;

// Packets up to this size are copied into memory of their own size when they are kept.
inline constexpr std::size_t SMALL_PACKET = 2048;
// The memory a kept packet of `len` bytes holds.
inline constexpr std::size_t kept_size(std::size_t len) { return len <= SMALL_PACKET ? len : BUFFER_SIZE; }

// BUFFER_SIZE bytes, not initialised. Usable on any thread.
Buffer make_buffer();
// A copy of `bytes` (at most BUFFER_SIZE) in a buffer of their own size when they are small.
Buffer copy_buffer(std::span<const std::uint8_t> bytes);
// The memory a buffer holds, whatever part of it is used: what bounds on kept packets count.
inline std::size_t held_bytes(const Buffer& b) { return b.get_deleter().capacity; }

}  // namespace qel::quic::detail
