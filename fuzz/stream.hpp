// A peer's stream held in memory, for the readers of framed streams: it hands out what it holds and then
// ends as a finished QUIC stream does, and records what it was asked for.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "qel/net/byte_stream.hpp"
#include "support.hpp"

namespace qel::fuzz {

struct MemoryStream {
    ByteView data;
    std::size_t pos = 0;
    std::size_t largest_read = 0;  // the most bytes one read asked for

    std::size_t left() const { return data.size() - pos; }

    // Reads from this stream, which must outlive the reader. A read past the end takes what is left,
    // as a stream finished early does.
    net::ReadExact reader() {
        return [this](std::size_t n) -> asio::awaitable<std::expected<Bytes, quic::Error>> {
            largest_read = std::max(largest_read, n);
            if (n > left()) {
                pos = data.size();
                co_return std::unexpected(
                    quic::Error(quic::Error::Kind::StreamFinishedEarly, "stream finished early"));
            }
            Bytes out(data.begin() + static_cast<std::ptrdiff_t>(pos),
                      data.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
            co_return out;
        };
    }
};

// Runs `task` to its end on a loop of its own; the stream is all there, so it never waits.
inline void run_to_end(asio::awaitable<void> task) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, std::move(task), [&finished](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        finished = true;
    });
    io.run();
    require(finished, "reading a stream that is all there never waits");
}

}  // namespace qel::fuzz
