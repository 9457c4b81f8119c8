#include "qel/daemon/frame.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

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

std::expected<void, os::IoError> write_envelope_frame(ByteSink& out, const Envelope& envelope) {
    auto body = json::dump_compact(envelope.to_json());
    if (!body) return std::unexpected(os::IoError::invalid_data(body.error().message));
    if (body->size() > MAX_CLIENT_FRAME_LEN) {
        return std::unexpected(
            os::IoError::invalid_data("frame too large: " + std::to_string(body->size()) + " bytes"));
    }
    os::Bytes prefix;
    os::put_u32_be(prefix, static_cast<std::uint32_t>(body->size()));
    if (auto r = out.write_all(prefix); !r) return r;
    if (auto r = out.write_all(os::as_bytes(*body)); !r) return r;
    return out.flush();
}

}  // namespace qel::daemon
