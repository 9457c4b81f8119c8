// Local-client frames: a u32 big-endian body length, then the envelope as compact JSON.
#pragma once

#include <cstddef>
#include <expected>

#include "qel/daemon/codec.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::daemon {

// Largest body written; a body of exactly this size is allowed.
inline constexpr std::size_t MAX_CLIENT_FRAME_LEN = 16 * 1024 * 1024;

// Any byte stream the local client is attached through.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Writes every byte or fails.
    virtual std::expected<void, os::IoError> write_all(os::ByteView bytes) = 0;
    virtual std::expected<void, os::IoError> flush() = 0;
};

// A pipe, a Unix domain socket or any other file descriptor; the descriptor stays the caller's.
// A peer that went away is an error (EPIPE), never a signal that stops the process.
class FdSink final : public ByteSink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    std::expected<void, os::IoError> write_all(os::ByteView bytes) override;
    // Descriptors hand every write to the kernel at once; nothing is held back.
    std::expected<void, os::IoError> flush() override { return {}; }

  private:
    int fd_;
};

// Writes one frame and flushes. Nothing is written when the envelope does not serialise or its body
// exceeds MAX_CLIENT_FRAME_LEN ("frame too large: {} bytes"); both are InvalidData errors.
std::expected<void, os::IoError> write_envelope_frame(ByteSink& out, const Envelope& envelope);

}  // namespace qel::daemon
