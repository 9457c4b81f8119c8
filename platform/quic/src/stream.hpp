// One bidirectional stream: the state of its two halves and everything that happens to them, from
// the application (through the public handles) and from the transport (through the connection).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "buffer.hpp"
#include "qel/quic/quic.hpp"
#include "strand.hpp"

namespace qel::quic::detail {

class StreamCore;

// What a stream asks of its connection's transport, on the connection's strand.
class StreamTransport {
  public:
    // False once the connection is closing or closed: it takes no stream frames or credit then.
    virtual bool carries_streams() const = 0;
    // Gives the peer `n` more bytes of connection credit, and of the stream's own as well when
    // `stream_credit` is set and the transport still knows the stream.
    virtual void give_credit(const StreamCore& s, std::uint64_t n, bool stream_credit) = 0;
    // Asks the peer to stop sending (STOP_SENDING).
    virtual void stop_sending(const StreamCore& s, std::uint64_t code) = 0;
    // Abandons the send half (RESET_STREAM).
    virtual void reset_stream(const StreamCore& s, std::uint64_t code) = 0;
    // The send half has new bytes, or its end, to go out.
    virtual void sendable(const std::shared_ptr<StreamCore>& s) = 0;
    // A frame waits to go out.
    virtual void wake_output() = 0;

  protected:
    ~StreamTransport() = default;
};

// Touched only on its connection's strand. The transport outlives the stream: whoever holds a
// stream holds its connection too.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
  public:
    StreamCore(std::int64_t id, StreamTransport& transport) : id(id), transport_(transport) {}
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;

    const std::int64_t id;

    // ---- receive half: the application ----

    std::size_t buffered() const { return rx_buffered_; }
    // Up to `max` buffered bytes, in order; their credit goes back to the peer.
    Bytes take(std::size_t max);
    // True, once, when the peer finished and every byte has been taken: the application read the
    // end.
    bool take_end();
    // Why reading cannot go on (`conn_failure`: the connection's, when it ended); none while it can.
    std::optional<Error> read_error(std::optional<Error> conn_failure) const;
    // Stops reading: the peer is asked to stop sending, unread bytes are dropped.
    void stop(std::uint64_t code);
    // The application dropped its receive half: stop(0) unless it read the end.
    void drop_recv_half() { stop(0); }
    WaitList& readable() { return rx_waiters_; }

    // ---- receive half: the transport ----

    // The next bytes in order, and whether they end the stream. False when nobody will read them:
    // their credit is then the caller's to give back.
    bool on_data(ByteView data, bool fin);
    // The peer abandoned its send half; `final_size` counts every byte it ever sent.
    void on_reset(std::uint64_t code, std::uint64_t final_size);

    // ---- send half: the application ----

    std::size_t unacked() const { return static_cast<std::size_t>(tx_queued_ - tx_acked_); }
    // Why writing cannot go on (see read_error).
    std::optional<Error> write_error(std::optional<Error> conn_failure) const;
    void append(ByteView data);
    // Ends the send half after what was appended.
    void finish();
    // Abandons the send half; unsent bytes are dropped. Nothing happens once everything, the end
    // included, was acknowledged.
    void reset(std::uint64_t code);
    // The application dropped its send half: reset(0) unless it finished.
    void drop_send_half();
    WaitList& writable() { return tx_waiters_; }

    // ---- send half: the transport ----

    bool has_pending_send() const {
        return !tx_reset_ && !tx_stopped_ && (tx_sent_ < tx_queued_ || (tx_fin_ && !tx_fin_sent_));
    }
    // Up to out.size() pieces of the bytes not yet handed to the transport, in order; returns how
    // many.
    std::size_t unsent(std::span<ByteView> out) const;
    // Whether handing over `n` more bytes hands over the end as well.
    bool ends_after(std::uint64_t n) const { return tx_fin_ && tx_sent_ + n == tx_queued_; }
    // The transport took `n` more bytes, and the end with them when `fin`.
    void on_sent(std::uint64_t n, bool fin);
    // The peer acknowledged every byte before stream offset `end`.
    void on_acked(std::uint64_t end);
    // The transport takes no more bytes: the peer asked us to stop, or the stream is gone.
    void on_write_refused();

    // ---- both ----

    // The transport has forgotten the stream; `code` is the peer's, when it gave one.
    void on_close(std::optional<std::uint64_t> code);
    bool closed() const { return closed_; }
    void wake_all();

    // The connection's bookkeeping of its output.
    bool tx_blocked = false;  // out of flow-control credit
    bool in_send_queue = false;
    bool awaiting_accept = false;  // opened by the peer, not yet taken up by the application

  private:
    bool live() const { return !closed_ && transport_.carries_streams(); }
    void discard_received();

    StreamTransport& transport_;

    // Receive half: bytes delivered by the transport and not yet taken.
    std::deque<Bytes> rx_chunks_;
    std::size_t rx_front_offset_ = 0;  // taken bytes of rx_chunks_.front()
    std::size_t rx_buffered_ = 0;
    std::size_t rx_chunk_cap_ = 16384;       // the room of the next chunk
    std::uint64_t rx_received_ = 0;          // bytes delivered by the transport in total
    bool rx_fin_ = false;                    // the peer finished; everything is in rx_chunks_
    std::optional<std::uint64_t> rx_reset_;  // the peer reset the stream with this code
    bool rx_stopped_ = false;                // this side stopped reading
    bool rx_done_ = false;                   // the application read the end
    WaitList rx_waiters_;

    // Send half: every byte from the oldest unacknowledged one on, in order, in recycled blocks that
    // fill up and never move (the transport points into them until the peer acknowledges).
    // A stream's first bytes, when few, get a small chunk of their own: a short message held until
    // acknowledged should not hold a whole block.
    struct TxChunk {
        Buffer block;                           // BUFFER_SIZE bytes, or
        std::unique_ptr<std::uint8_t[]> small;  // SMALL_TX_CHUNK bytes
        std::size_t size = 0;
        std::uint8_t* data() const { return block ? block.get() : small.get(); }
        std::size_t room() const { return (block ? BUFFER_SIZE : SMALL_TX_CHUNK) - size; }
    };
    std::deque<TxChunk> tx_chunks_;
    std::uint64_t tx_base_ = 0;    // stream offset of tx_chunks_.front()[0]
    std::uint64_t tx_queued_ = 0;  // stream offset after the last appended byte
    std::uint64_t tx_sent_ = 0;    // bytes handed to the transport
    std::uint64_t tx_acked_ = 0;   // contiguous acknowledged bytes
    bool tx_fin_ = false;          // finish requested
    bool tx_fin_sent_ = false;
    bool tx_reset_ = false;    // this side reset the stream
    bool tx_stopped_ = false;  // the peer asked us to stop, or the stream is gone
    std::uint64_t tx_stop_code_ = 0;
    WaitList tx_waiters_;

    bool closed_ = false;  // the transport has forgotten the stream
};

}  // namespace qel::quic::detail
