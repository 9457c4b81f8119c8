// Local-client frames: a u32 big-endian body length, then the envelope as compact JSON.
#pragma once

#include <cstddef>
#include <expected>

#include "qel/daemon/codec.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"
#include "qel/rt/rt.hpp"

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
    // Writes what the stream takes now, without waiting for its reader: the number of bytes written, 0
    // when it takes none. The default writes them all with `write_all`; a sink that may take fewer also
    // overrides `writable`.
    virtual std::expected<std::size_t, os::IoError> write_now(os::ByteView bytes);
    // Completes once the stream may take bytes again, or has failed; the default at once.
    virtual rt::Task<void> writable();
    // Ends the stream for a reader that has been cut off; the default does nothing.
    virtual void close() {}
};

// A pipe, a Unix domain socket or any other file descriptor; the descriptor stays the caller's.
// A peer that went away is an error (EPIPE), never a signal that stops the process.
class FdSink final : public ByteSink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    std::expected<void, os::IoError> write_all(os::ByteView bytes) override;
    // Descriptors hand every write to the kernel at once; nothing is held back.
    std::expected<void, os::IoError> flush() override { return {}; }
    // A socket takes what fits in its buffer; a pipe up to PIPE_BUF bytes while it has room.
    std::expected<std::size_t, os::IoError> write_now(os::ByteView bytes) override;
    rt::Task<void> writable() override;
    // Shuts a socket down; any other descriptor is left as it is (it stays the caller's to close).
    void close() override;

  private:
    int fd_;
};

// The frame of `envelope`, length prefix and body; the errors of `write_envelope_frame`.
std::expected<os::Bytes, os::IoError> encode_envelope_frame(const Envelope& envelope);

// Writes one frame and flushes. Nothing is written when the envelope does not serialise or its body
// exceeds MAX_CLIENT_FRAME_LEN ("frame too large: {} bytes"); both are InvalidData errors.
std::expected<void, os::IoError> write_envelope_frame(ByteSink& out, const Envelope& envelope);

}  // namespace qel::daemon
