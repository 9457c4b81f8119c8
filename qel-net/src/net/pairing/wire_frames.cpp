/*
 * Frames pairing messages on QUIC streams as a four-byte big-endian length followed by the body.
 * Read bodies are decoded into a WireMsg, and written bodies follow their length. Reads go through
 * a ReadExact function, so the same framing works on any source of exact-length reads. Sending an
 * Abort and reading the peer's key from the connection complete the helpers.
 */
#include <string>
#include <utility>

#include "qel/net/pairing/wire.hpp"

namespace qel::net::pairing {

asio::awaitable<std::expected<WireMsg, WireError>> read_frame(quic::RecvStream& recv) {
    const ReadExact read_exact = read_exact_from(recv);
    co_return co_await read_frame(read_exact);
}

asio::awaitable<std::expected<WireMsg, WireError>> read_frame(const ReadExact& read_exact) {
    auto body = co_await read_frame_body(read_exact);
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Decoding copies what it keeps, so the body can be wiped right after, on success or failure.
    auto msg = WireMsg::decode(*body);
    // A Seed body holds the subnet's seed; the decoded message keeps its own wiping copy.
    crypto::wipe(*body);
    co_return msg;
}

asio::awaitable<std::expected<Bytes, WireError>> read_frame_body(const ReadExact& read_exact,
                                                                 std::size_t max) {
    auto len_bytes = co_await read_exact(4);
    if (!len_bytes) co_return std::unexpected(WireError::io("read len", std::move(len_bytes.error())));
    // For example, bytes 00 00 01 00 announce a body of 256 bytes.
    const std::uint32_t len = os::get_u32_be(*len_bytes);
    // Checked before anything is allocated or read, so a frame never costs more than `max`.
    if (len == 0 || len > max) {
        co_return std::unexpected(
            WireError::protocol("frame length " + std::to_string(len) + " out of range"));
    }
    auto body = co_await read_exact(len);
    if (!body) co_return std::unexpected(WireError::io("read body", std::move(body.error())));
    co_return std::move(*body);
}

asio::awaitable<std::expected<void, WireError>> write_frame(quic::SendStream& send, ByteView body) {
    // The peer reads this prefix as the four-byte length.
    const auto len = os::length_prefix(body.size());
    if (auto w = co_await send.write_all(len); !w) {
        co_return std::unexpected(WireError::io("write len", std::move(w.error())));
    }
    if (auto w = co_await send.write_all(body); !w) {
        co_return std::unexpected(WireError::io("write body", std::move(w.error())));
    }
    co_return std::expected<void, WireError>{};
}

asio::awaitable<std::expected<void, WireError>> send_abort(quic::SendStream& send, std::uint8_t reason,
                                                           std::uint64_t value) {
    // A failed Abort write is returned. The stream is finished only when the write succeeded, and
    // a failure to finish is ignored.
    if (auto w = co_await write_frame(send, encode_abort(reason, value)); !w) co_return w;
    (void)co_await send.finish();
    co_return std::expected<void, WireError>{};
}

std::expected<proto::PublicKey, WireError> remote_identity(const quic::Connection& connection) {
    // The peer's connection id bytes must parse as a public key; this is the key the ceremonies
    // bind into the pairing context.
    auto key = proto::PublicKey::from_bytes(connection.remote_id().bytes);
    if (!key)
        return std::unexpected(WireError::protocol("invalid remote id: " + proto::to_string(key.error())));
    return *key;
}

}  // namespace qel::net::pairing
