#include "qel/daemon/frame.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <string>

#include "qel/json/json.hpp"

namespace qel::daemon {
namespace {

// write(2) with SIGPIPE held back on this thread, so that a reader that went away gives EPIPE.
ssize_t write_without_sigpipe(int fd, const std::uint8_t* data, std::size_t size) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !already_pending) {
        const timespec no_wait{};
        sigtimedwait(&pipe_only, nullptr, &no_wait);  // consume the signal our write raised
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return n;
}

ssize_t write_some(int fd, const std::uint8_t* data, std::size_t size) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) return write_without_sigpipe(fd, data, size);
    return n;
}

// Writes without waiting: a socket by its own flag; anything else only when poll says it has room, and
// then at most PIPE_BUF bytes, which a pipe with room takes at once. -1 with EAGAIN when it has none.
ssize_t write_without_waiting(int fd, const std::uint8_t* data, std::size_t size) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != ENOTSOCK) return n;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write_without_sigpipe(fd, data, std::min<std::size_t>(size, PIPE_BUF));
}

// The body of the frame of `envelope`, checked against the frame bound.
std::expected<std::string, os::IoError> frame_body(const Envelope& envelope) {
    auto body = json::dump_compact(envelope.to_json());
    if (!body) return std::unexpected(os::IoError::invalid_data(body.error().message));
    if (body->size() > MAX_CLIENT_FRAME_LEN) {
        return std::unexpected(
            os::IoError::invalid_data("frame too large: " + std::to_string(body->size()) + " bytes"));
    }
    return std::move(*body);
}

}  // namespace

std::expected<std::size_t, os::IoError> ByteSink::write_now(os::ByteView bytes) {
    if (auto written = write_all(bytes); !written) return std::unexpected(std::move(written.error()));
    return bytes.size();
}

rt::Task<void> ByteSink::writable() { co_return; }

std::expected<void, os::IoError> FdSink::write_all(os::ByteView bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write_some(fd_, bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return std::unexpected(os::IoError::from_errno(errno));
    }
    return {};
}

std::expected<std::size_t, os::IoError> FdSink::write_now(os::ByteView bytes) {
    while (true) {
        const ssize_t n = write_without_waiting(fd_, bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(os::IoError::from_errno(errno));
    }
}

rt::Task<void> FdSink::writable() {
    // Waits on a duplicate, so that the caller's descriptor is neither registered nor closed here.
    const int duplicate = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) co_return;
    asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor);
    std::error_code ec;
    descriptor.assign(duplicate, ec);
    // A descriptor that cannot be waited on (a regular file) never makes its writer wait.
    if (ec) {
        ::close(duplicate);
        co_return;
    }
    co_await descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
}

void FdSink::close() { (void)::shutdown(fd_, SHUT_RDWR); }

std::expected<os::Bytes, os::IoError> encode_envelope_frame(const Envelope& envelope) {
    auto body = frame_body(envelope);
    if (!body) return std::unexpected(std::move(body.error()));
    os::Bytes frame;
    frame.reserve(4 + body->size());
    os::put_u32_be(frame, static_cast<std::uint32_t>(body->size()));
    os::append(frame, os::as_bytes(*body));
    return frame;
}

std::expected<void, os::IoError> write_envelope_frame(ByteSink& out, const Envelope& envelope) {
    auto body = frame_body(envelope);
    if (!body) return std::unexpected(std::move(body.error()));
    os::Bytes prefix;
    os::put_u32_be(prefix, static_cast<std::uint32_t>(body->size()));
    if (auto r = out.write_all(prefix); !r) return r;
    if (auto r = out.write_all(os::as_bytes(*body)); !r) return r;
    return out.flush();
}

}  // namespace qel::daemon
