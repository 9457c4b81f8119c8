// Reading a stream so many bytes at a time, from QUIC or from anything else that holds bytes: the
// readers of framed streams take this, so that they can be fed from memory as well.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <functional>

#include "qel/os/bytes.hpp"
#include "qel/quic/quic.hpp"

namespace qel::net {

// Exactly `n` bytes of the stream, or why not.
using ReadExact = std::function<asio::awaitable<std::expected<os::Bytes, quic::Error>>(std::size_t n)>;

// Reads from `recv`, which must outlive the reader.
inline ReadExact read_exact_from(quic::RecvStream& recv) {
    return [&recv](std::size_t n) { return recv.read_exact(n); };
}

}  // namespace qel::net
