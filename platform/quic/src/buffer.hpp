// Packet buffers, each large enough for any UDP datagram, and recycled.
#pragma once

#include <cstdint>
#include <memory>

#include "limits.hpp"

namespace qel::quic::detail {

// A fresh 64 KiB allocation per packet made the heap grow and shrink every few packets, which cost
// more than the packets themselves; a dropped buffer goes back to a process-wide stock, which keeps
// about as many spare buffers as are in use.
struct BufferReturn {
    void operator()(std::uint8_t* p) const noexcept;
};
using Buffer = std::unique_ptr<std::uint8_t[], BufferReturn>;

inline constexpr std::size_t BUFFER_SIZE = MAX_DATAGRAM;

// BUFFER_SIZE bytes, not initialised. Usable on any thread.
Buffer make_buffer();

}  // namespace qel::quic::detail
