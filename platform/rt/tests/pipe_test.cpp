/*
 * Tests the in-memory pipe made by `duplex`. Bytes written in uneven pieces through a small buffer
 * arrive intact in both directions. A shutdown lets the reader drain what is buffered and then
 * read zero, and dropping one end fails the peer's pending write and ends its reads. A zero-sized
 * buffer still carries bytes, and aborting a parked reader destroys its frame.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "qel/rt/rt.hpp"
#include "rt_testing.hpp"

namespace qel::rt {
namespace {

using namespace testing;

os::Bytes pattern(std::size_t n, std::uint8_t seed) {
    os::Bytes out(n);
    // Byte i is (i * 31 + seed) mod 256: with seed 1, i = 0 gives 1 and i = 1 gives 32. Different
    // seeds make the data of the two directions differ.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return out;
}

// Writes `bytes` in uneven pieces, then shuts the write side down.
Task<bool> send_all(WriteHalf w, os::Bytes bytes) {
    std::size_t at = 0, piece = 1;
    while (at < bytes.size()) {
        std::size_t n = std::min(piece, bytes.size() - at);
        if (!co_await w.write_all(os::ByteView(bytes).subspan(at, n))) co_return false;
        at += n;
        // Pieces grow 1, 10, 37, 118, 361, and so on, so the writes straddle the buffer size
        // unevenly instead of lining up with it.
        piece = piece * 3 + 7;
    }
    w.shutdown();
    co_return true;
}

// Reads to the end of the stream in chunks of at most 65536 bytes.
Task<os::Bytes> receive_all(ReadHalf r) {
    os::Bytes out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        auto n = co_await r.read(buf);
        // A failed read and a zero-byte read both end the loop; zero marks the end after the peer
        // shut down its write side.
        if (!n || *n == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
    co_return out;
}

TEST(Duplex, Moves200000BytesBothWaysAndReportsTheEnd) {
    auto rt = make_runtime(2);
    const os::Bytes a_data = pattern(200000, 1);
    const os::Bytes b_data = pattern(200000, 2);
    auto [got_at_b, got_at_a] =
        rt->block_on([](os::Bytes ad, os::Bytes bd) -> Task<std::pair<os::Bytes, os::Bytes>> {
            auto [a, b] = duplex(4096);
            auto [a_read, a_write] = std::move(a).split();
            auto [b_read, b_write] = std::move(b).split();
            TaskSet<bool> writers;
            writers.spawn(send_all(std::move(a_write), std::move(ad)));
            writers.spawn(send_all(std::move(b_write), std::move(bd)));
            TaskSet<os::Bytes> readers;
            readers.spawn(receive_all(std::move(b_read)));
            // Only b's reader runs at first, so a's direction drains while b's writer stalls on a
            // full 4096-byte buffer; this direction must finish without the other moving.
            auto at_b = co_await readers.join_next();
            readers.spawn(receive_all(std::move(a_read)));
            auto at_a = co_await readers.join_next();
            while (auto w = co_await writers.join_next()) EXPECT_TRUE(w->has_value() && **w);
            // A missing result becomes empty bytes, which then fails the comparison below instead
            // of throwing.
            co_return std::pair{at_b ? at_b->value() : os::Bytes{}, at_a ? at_a->value() : os::Bytes{}};
        }(a_data, b_data));
    EXPECT_EQ(got_at_b, a_data);
    EXPECT_EQ(got_at_a, b_data);
}

TEST(Duplex, ReadAfterShutdownGivesTheBufferedBytesThenTheEnd) {
    auto rt = make_runtime();
    rt->block_on([]() -> Task<void> {
        auto [a, b] = duplex(16);
        const std::uint8_t hello[] = {'h', 'i'};
        EXPECT_TRUE(co_await a.write_all(hello));
        a.shutdown();
        std::uint8_t buf[8];
        auto n = co_await b.read(buf);
        // 99 cannot be a real count for an 8-byte buffer, so a failed read shows up as a mismatch.
        EXPECT_EQ(n.value_or(99), 2u);
        EXPECT_EQ(buf[0], 'h');
        // Once the two buffered bytes are gone, every further read reports the end as zero.
        EXPECT_EQ((co_await b.read(buf)).value_or(99), 0u);
        EXPECT_EQ((co_await b.read(buf)).value_or(99), 0u);
        // A write after its own shutdown fails.
        auto again = co_await a.write_all(hello);
        EXPECT_FALSE(again.has_value());
        // Only a failed write has an error() to read.
        if (again) co_return;
        EXPECT_EQ(os::to_string(again.error()), "Broken pipe (os error 32)");
    }());
}

TEST(Duplex, DroppingAnEndEndsBothDirectionsForThePeer) {
    auto rt = make_runtime();
    rt->block_on([]() -> Task<void> {
        auto [a, b] = duplex(4);
        std::optional<DuplexStream> dropped(std::move(b));
        const std::uint8_t many[] = {1, 2, 3, 4, 5, 6, 7, 8};
        // The writer waits for room, then learns that the reader has gone.
        TaskSet<std::expected<void, os::IoError>> set;
        set.spawn(a.write_all(many));
        // The sleep gives the writer time to fill the 4-byte buffer and park waiting for room
        // before b is dropped.
        co_await sleep(1ms);
        dropped.reset();
        auto w = co_await set.join_next();
        // The set yielded a result, the task completed rather than failing, and its write_all
        // returned an error.
        EXPECT_TRUE(w && w->has_value() && !w->value().has_value());
        std::uint8_t buf[4];
        // Dropping b also ends a's read direction: the read gives zero instead of waiting.
        EXPECT_EQ((co_await a.read(buf)).value_or(99), 0u);
    }());
}

TEST(Duplex, ZeroSizedBufferStillMovesBytes) {
    auto rt = make_runtime();
    auto got = rt->block_on([]() -> Task<os::Bytes> {
        auto [a, b] = duplex(0);
        auto [a_read, a_write] = std::move(a).split();
        auto [b_read, b_write] = std::move(b).split();
        TaskSet<bool> set;
        set.spawn(send_all(std::move(b_write), pattern(100, 5)));
        auto out = co_await receive_all(std::move(a_read));
        (void)co_await set.join_next();
        co_return out;
    }());
    EXPECT_EQ(got, pattern(100, 5));
}

TEST(Duplex, AbortedReaderEnds) {
    auto rt = make_runtime();
    Dropped dropped;
    rt->block_on([](DropSignal d) -> Task<void> {
        auto [a, b] = duplex(8);
        TaskSet<os::Bytes> set;
        auto [r, w] = std::move(b).split();
        // The DropSignal lives in the child's frame, so its promise is set only when that frame is
        // destroyed.
        set.spawn([](DropSignal, ReadHalf half) -> Task<os::Bytes> {
            co_return co_await receive_all(std::move(half));
        }(std::move(d), std::move(r)));
        co_await sleep(1ms);
        // The reader is parked on an empty pipe whose write half is never shut down, so only the
        // abort can end it.
        set.abort_all();
        auto next = co_await set.join_next();
        // An aborted task yields a result that holds no value.
        EXPECT_TRUE(next && !next->has_value());
    }(dropped.signal()));
    EXPECT_TRUE(dropped.happened());
}

}  // namespace
}  // namespace qel::rt
