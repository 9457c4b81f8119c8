// A stream's two halves and what they ask of their transport, without a network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream.hpp"

namespace qel::quic::detail {
namespace {

// Records what the stream asks for, in order.
class FakeTransport final : public StreamTransport {
  public:
    // Cleared to make the stream see a connection that no longer carries stream frames.
    bool open = true;
    // Each callback appends one readable line, so a test compares the exact sequence of requests.
    std::vector<std::string> calls;

    bool carries_streams() const override { return open; }
    void give_credit(const StreamCore&, std::uint64_t n, bool stream_credit) override {
        // With stream_credit the line is "stream and connection credit n", otherwise "connection
        // credit n".
        calls.push_back((stream_credit ? "stream and connection credit " : "connection credit ") +
                        std::to_string(n));
    }
    void stop_sending(const StreamCore&, std::uint64_t code) override {
        calls.push_back("stop sending " + std::to_string(code));
    }
    void reset_stream(const StreamCore&, std::uint64_t code) override {
        calls.push_back("reset " + std::to_string(code));
    }
    void sendable(const std::shared_ptr<StreamCore>&) override { calls.push_back("sendable"); }
    void wake_output() override { calls.push_back("send now"); }
};

// Filler; only the count of bytes matters to these tests.
Bytes bytes(std::size_t n) { return Bytes(n, 0x5a); }

TEST(QuicStreamCoreTest, DroppingOrStoppingAReceiveHalfAsksThePeerToStopAtOnce) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* name;
        std::size_t unread;  // bytes delivered and not taken
        bool fin;            // the peer finished
        bool read_end;       // the application read the end
        bool drop;           // the handle is dropped rather than stopped with code 7
        Calls want;
    };
    // Worked case "dropped, bytes unread": 8 bytes arrive, 3 are taken, so dropping asks "stop
    // sending 0" and hands back "connection credit 5", each followed by a "send now". Once the end
    // has come no stop is asked, and once it has been read nothing is asked at all.
    const Case cases[] = {
        {"dropped, nothing unread", 0, false, false, true, {"stop sending 0", "send now"}},
        {"dropped, bytes unread",
         5,
         false,
         false,
         true,
         {"stop sending 0", "connection credit 5", "send now", "send now"}},
        {"stopped, nothing unread", 0, false, false, false, {"stop sending 7", "send now"}},
        {"dropped after the end came, unread",
         5,
         true,
         false,
         true,
         {"connection credit 5", "send now", "send now"}},
        {"dropped after reading the end", 0, true, true, true, {}},
    };
    for (const auto& c : cases) {
        FakeTransport t;
        auto s = std::make_shared<StreamCore>(0, t);
        // Three more than `unread` are delivered, so that after three are taken exactly `unread`
        // remain.
        Bytes all = bytes(c.unread + 3);
        ASSERT_TRUE(s->on_data(all, c.fin)) << c.name;
        ASSERT_EQ(s->take(3).size(), 3u) << c.name;
        if (c.read_end) {
            ASSERT_TRUE(s->take_end()) << c.name;
        }
        // Only the requests made by the drop or stop itself are compared.
        t.calls.clear();
        if (c.drop) {
            s->drop_recv_half();
        } else {
            s->stop(7);
        }
        EXPECT_EQ(t.calls, c.want) << c.name;
        EXPECT_EQ(s->buffered(), 0u) << c.name;
        // Later bytes are nobody's: the caller gives their credit back.
        if (!c.read_end) {
            // on_data returns false for bytes the stream no longer accepts.
            EXPECT_FALSE(s->on_data(bytes(2), false)) << c.name;
        }
    }
}

TEST(QuicStreamCoreTest, DroppingASendHalfResetsItUnlessItFinished) {
    using Calls = std::vector<std::string>;
    struct Case {
        const char* name;
        bool finish;
        bool all_acked;  // every byte and the end acknowledged
        bool drop;       // dropped rather than reset with code 9
        Calls want;
    };
    // A dropped send half that already finished needs no reset; a reset after every byte and the
    // end were acknowledged asks for nothing either.
    const Case cases[] = {
        {"dropped unfinished", false, false, true, {"reset 0", "send now"}},
        {"dropped finished", true, false, true, {}},
        {"reset finished, not yet acknowledged", true, false, false, {"reset 9", "send now"}},
        {"reset after everything was acknowledged", true, true, false, {}},
    };
    for (const auto& c : cases) {
        FakeTransport t;
        auto s = std::make_shared<StreamCore>(0, t);
        s->append(bytes(10));
        if (c.finish) s->finish();
        if (c.all_acked) {
            // All ten bytes and the end are marked sent, then all ten acknowledged.
            s->on_sent(10, true);
            s->on_acked(10);
        }
        t.calls.clear();
        if (c.drop) {
            s->drop_send_half();
        } else {
            s->reset(9);
        }
        EXPECT_EQ(t.calls, c.want) << c.name;
        // In every case a later write reports StreamClosed.
        auto e = s->write_error(std::nullopt);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->kind, Error::Kind::StreamClosed) << c.name;
    }
}

TEST(QuicStreamCoreTest, AClosingConnectionTakesNoStreamFrames) {
    FakeTransport t;
    auto s = std::make_shared<StreamCore>(0, t);
    ASSERT_TRUE(s->on_data(bytes(4), false));
    // From here the transport refuses stream frames.
    t.open = false;
    s->stop(1);
    s->append(bytes(1));
    s->drop_send_half();
    // Though stop and drop_send_half are both called, no "stop sending" or "reset" line is
    // recorded.
    EXPECT_EQ(t.calls, (std::vector<std::string>{"send now", "sendable", "send now"}));
}

TEST(QuicStreamCoreTest, HandsUnsentBytesOverInOrderAndReleasesAcknowledgedOnes) {
    Bytes data(70'000);
    // Each byte holds its index modulo 256, so bytes out of order or missing change the joined
    // result.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    // How the bytes are written: a small first write gets a chunk of its own, which fills up before
    // a block starts; a large one starts with a block, which fills up before the next.
    const std::vector<std::vector<std::size_t>> splits = {
        {60'000, 10'000}, {100, 3996, 65'904}, {4096, 1, 65'903}, {1, 1, 69'998}, {70'000}};
    for (const auto& split : splits) {
        FakeTransport t;
        auto s = std::make_shared<StreamCore>(0, t);
        std::size_t off = 0;
        for (std::size_t n : split) {
            s->append(ByteView(data).subspan(off, n));
            off += n;
            // After the first write one byte is marked sent, so the unsent bytes begin at offset 1
            // and run across the boundary between the first write and later ones.
            if (off == split.front()) s->on_sent(1, false);
        }
        s->finish();

        // unsent fills up to 16 views and returns how many it filled.
        std::array<ByteView, 16> pieces{};
        std::size_t n = s->unsent(pieces);
        Bytes joined;
        for (std::size_t i = 0; i < n; ++i) joined.insert(joined.end(), pieces[i].begin(), pieces[i].end());
        EXPECT_EQ(joined, Bytes(data.begin() + 1, data.end())) << split.front();
        // The end comes right after the last unsent byte and not one earlier.
        EXPECT_TRUE(s->ends_after(joined.size()));
        EXPECT_FALSE(s->ends_after(joined.size() - 1));

        s->on_sent(joined.size(), true);
        EXPECT_FALSE(s->has_pending_send());
        // Sent but unacknowledged bytes count the first byte too: 70,000 in all.
        EXPECT_EQ(s->unacked(), data.size());
        // Acknowledging the first 60,000 leaves 70,000 − 60,000 = 10,000.
        s->on_acked(60'000);
        EXPECT_EQ(s->unacked(), 10'000u);
    }
}

}  // namespace
}  // namespace qel::quic::detail
