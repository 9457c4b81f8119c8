// A stream's two halves.
#include "stream.hpp"

#include <algorithm>
#include <cstring>

namespace qel::quic::detail {

namespace {

// Receive chunks hold up to this much; a read hands out a whole chunk when it can.
constexpr std::size_t CHUNK = 65536;

}  // namespace

// ---- receive half --------------------------------------------------------------------------------

Bytes StreamCore::take(std::size_t max) {
    Bytes out;
    // A whole chunk is handed over as it is: topping it up from the next one would copy that one's
    // bytes now and the rest of it at the next take.
    if (rx_front_offset_ == 0 && !rx_chunks_.empty() && rx_chunks_.front().size() <= max) {
        out = std::move(rx_chunks_.front());
        rx_chunks_.pop_front();
    }
    // The loop stops once out holds anything, so it copies from the front chunk only: with max 100
    // and a 300-byte front chunk, it returns 100 bytes and leaves rx_front_offset_ at 100.
    while (out.empty() && max > 0 && !rx_chunks_.empty()) {
        auto& front = rx_chunks_.front();
        std::size_t k = std::min(front.size() - rx_front_offset_, max - out.size());
        auto from = front.begin() + static_cast<std::ptrdiff_t>(rx_front_offset_);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(k));
        rx_front_offset_ += k;
        if (rx_front_offset_ == front.size()) {
            rx_chunks_.pop_front();
            rx_front_offset_ = 0;
        }
    }
    // rx_buffered_ stays the total of unread bytes, which take_end checks before reporting the
    // end.
    rx_buffered_ -= out.size();
    // Read bytes go back as credit and the output side is woken; a transport that does not carry
    // streams gets neither.
    if (!out.empty() && transport_.carries_streams()) {
        transport_.give_credit(*this, out.size(), true);
        transport_.wake_output();
    }
    return out;
}

bool StreamCore::take_end() {
    // The end is reported only after fin arrived and every buffered byte was read, never after a
    // reset or a stop; marking the half done also makes a later stop do nothing.
    if (!rx_fin_ || rx_buffered_ > 0 || rx_reset_ || rx_stopped_) return false;
    rx_done_ = true;
    return true;
}

std::optional<Error> StreamCore::read_error(std::optional<Error> conn_failure) const {
    if (rx_reset_) {
        // The peer's reset wins over a local stop and over the connection's failure, and carries
        // the peer's code.
        return Error(Error::Kind::StreamReset, "stream reset by peer: code " + std::to_string(*rx_reset_),
                     *rx_reset_);
    }
    if (rx_stopped_) return Error(Error::Kind::StreamClosed, "stream was stopped");
    return conn_failure;
}

void StreamCore::stop(std::uint64_t code) {
    if (rx_done_ || rx_reset_ || rx_stopped_) return;
    // After the end came the peer sends nothing more: there is nothing to ask it to stop.
    if (live() && !rx_fin_) transport_.stop_sending(*this, code);
    // Set before the waiters wake, so each sees the stop when it re-checks its condition.
    rx_stopped_ = true;
    discard_received();
    rx_waiters_.notify_all();
    transport_.wake_output();
}

bool StreamCore::on_data(ByteView data, bool fin) {
    // Data after a local stop or a reset is refused and not counted.
    if (rx_stopped_ || rx_reset_) return false;
    // Counts every byte taken in, even ones later discarded, so on_reset credits only what never
    // arrived.
    rx_received_ += data.size();
    if (!data.empty()) {
        // A new chunk opens when the last one lacks room; each refill doubles the size up to
        // CHUNK, and a piece larger than that size gets a chunk of its own size.
        if (rx_chunks_.empty() || rx_chunks_.back().size() + data.size() > rx_chunks_.back().capacity()) {
            // A stream that fills its chunks gets larger ones: growing one in place would copy it.
            if (!rx_chunks_.empty()) rx_chunk_cap_ = std::min(rx_chunk_cap_ * 2, CHUNK);
            rx_chunks_.emplace_back();
            rx_chunks_.back().reserve(std::max(data.size(), rx_chunk_cap_));
        }
        rx_chunks_.back().insert(rx_chunks_.back().end(), data.begin(), data.end());
        rx_buffered_ += data.size();
    }
    if (fin) rx_fin_ = true;
    // Waiters are woken even for an empty piece, since a bare fin can complete a read.
    rx_waiters_.notify_all();
    return true;
}

void StreamCore::on_reset(std::uint64_t code, std::uint64_t final_size) {
    if (!rx_reset_ && !rx_stopped_) {
        // Example: final size 1000, 600 bytes received and 200 still buffered: 400 are credited
        // here and 200 by discard_received.
        rx_reset_ = code;
        // Bytes announced by the final size but never delivered still count against the window.
        if (final_size > rx_received_) transport_.give_credit(*this, final_size - rx_received_, false);
        discard_received();
    }
    rx_waiters_.notify_all();
}

void StreamCore::discard_received() {
    // Counted before clearing, so exactly the dropped bytes are credited.
    std::size_t n = rx_buffered_;
    rx_chunks_.clear();
    rx_front_offset_ = 0;
    rx_buffered_ = 0;
    // The stream's own credit no longer matters; the connection's does.
    if (n > 0 && transport_.carries_streams()) {
        transport_.give_credit(*this, n, false);
        transport_.wake_output();
    }
}

// ---- send half -----------------------------------------------------------------------------------

std::optional<Error> StreamCore::write_error(std::optional<Error> conn_failure) const {
    // Local state is checked first, so a reset or finished send half reports that even when the
    // connection has failed; a peer's stop is reported only while the connection has not failed.
    if (tx_reset_) return Error(Error::Kind::StreamClosed, "stream was reset");
    if (tx_fin_) return Error(Error::Kind::StreamClosed, "stream already finished");
    if (tx_stopped_ && !conn_failure) {
        return Error(Error::Kind::StreamStopped,
                     "stream stopped by peer: code " + std::to_string(tx_stop_code_), tx_stop_code_);
    }
    return conn_failure;
}

void StreamCore::append(ByteView data) {
    for (std::size_t off = 0; off < data.size();) {
        // Bytes fill the last chunk's room before a new chunk opens; only the first chunk of an
        // empty queue, for a write of at most SMALL_TX_CHUNK bytes, gets the small buffer.
        if (tx_chunks_.empty() || tx_chunks_.back().room() == 0) {
            TxChunk chunk;
            if (tx_chunks_.empty() && data.size() - off <= SMALL_TX_CHUNK) {
                chunk.small = std::make_unique_for_overwrite<std::uint8_t[]>(SMALL_TX_CHUNK);
            } else {
                chunk.block = make_buffer();
            }
            tx_chunks_.push_back(std::move(chunk));
        }
        auto& back = tx_chunks_.back();
        std::size_t k = std::min(back.room(), data.size() - off);
        std::memcpy(back.data() + back.size, data.data() + off, k);
        back.size += k;
        off += k;
    }
    tx_queued_ += data.size();
    // shared_from_this requires the stream to be owned by a shared_ptr already when append or
    // finish runs.
    transport_.sendable(shared_from_this());
}

void StreamCore::finish() {
    tx_fin_ = true;
    transport_.sendable(shared_from_this());
}

void StreamCore::reset(std::uint64_t code) {
    // Nothing to do once reset, once the peer stopped the stream, or once the fin went out and
    // every byte was acked.
    if (tx_reset_ || tx_stopped_ || (tx_fin_sent_ && tx_acked_ == tx_queued_)) return;
    if (live()) transport_.reset_stream(*this, code);
    tx_reset_ = true;
    tx_waiters_.notify_all();
    transport_.wake_output();
}

void StreamCore::drop_send_half() {
    if (!tx_fin_) reset(0);
}

std::size_t StreamCore::unsent(std::span<ByteView> out) const {
    std::size_t n = 0;
    // pos walks the stream offsets of the queued chunks from tx_base_; fully sent chunks are
    // skipped and a partly sent one is cut. Example: two 1000-byte chunks at base 0 with 1500 sent
    // yield the last 500 bytes of the second.
    std::uint64_t pos = tx_base_;
    for (const auto& chunk : tx_chunks_) {
        if (n == out.size()) break;
        std::uint64_t end = pos + chunk.size;
        if (end > tx_sent_) {
            std::size_t start = static_cast<std::size_t>(std::max(pos, tx_sent_) - pos);
            out[n++] = ByteView(chunk.data(), chunk.size).subspan(start);
        }
        pos = end;
    }
    return n;
}

void StreamCore::on_sent(std::uint64_t n, bool fin) {
    tx_sent_ += n;
    // The fin counts as sent only together with the last queued byte.
    if (fin && tx_sent_ == tx_queued_) tx_fin_sent_ = true;
}

void StreamCore::on_acked(std::uint64_t end) {
    // The highest end seen is kept, so a late smaller ack changes nothing; chunks wholly below it
    // are freed and tx_base_ moves past them.
    tx_acked_ = std::max(tx_acked_, end);
    while (!tx_chunks_.empty() && tx_base_ + tx_chunks_.front().size <= tx_acked_) {
        tx_base_ += tx_chunks_.front().size;
        tx_chunks_.pop_front();
    }
    tx_waiters_.notify_all();
}

void StreamCore::on_write_refused() {
    tx_stopped_ = true;
    tx_waiters_.notify_all();
}

// ---- both ----------------------------------------------------------------------------------------

void StreamCore::on_close(std::optional<std::uint64_t> code) {
    closed_ = true;
    // A receive half that has not ended, been reset or been stopped is treated as reset with the
    // close code, or 0 when there is none.
    if (!rx_fin_ && !rx_reset_ && !rx_stopped_) {
        rx_reset_ = code.value_or(0);
        discard_received();
    }
    // The send half counts as stopped unless it was reset, or finished with the fin sent and every
    // byte acked.
    if (!tx_reset_ && (tx_acked_ < tx_queued_ || (tx_fin_ && !tx_fin_sent_) || !tx_fin_)) {
        tx_stopped_ = true;
        tx_stop_code_ = code.value_or(0);
    }
    wake_all();
}

void StreamCore::wake_all() {
    rx_waiters_.notify_all();
    tx_waiters_.notify_all();
}

}  // namespace qel::quic::detail
