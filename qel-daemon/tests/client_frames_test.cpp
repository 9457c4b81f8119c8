/*
 * Tests write_envelope_frame, which sends each envelope as a 4-byte big-endian length prefix
 * followed by its compact JSON body. The tests check member order, base64 chunks, the inclusive
 * size bound and how sink errors are returned. MemorySink records each write_all and flush call
 * and can refuse one of them. The expected counts show that a frame goes out as a prefix write,
 * then a body write, then one flush, and that a frame is refused before any byte is sent. Channel
 * runs the same framing through FdSink over a real pipe or socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qel/daemon/codec.hpp"
#include "qel/daemon/frame.hpp"
#include "qel/daemon/msg.hpp"

namespace qel::daemon {
namespace {

using os::Bytes;
using os::IoError;

// Collects what is written; can be told to fail at one of its calls.
class MemorySink : public ByteSink {
  public:
    Bytes bytes;
    int writes = 0;
    int flushes = 0;
    int fail_write_number = 0;  // 1-based; 0: never
    bool fail_flush = false;

    std::expected<void, IoError> write_all(os::ByteView b) override {
        // The counter is raised before the check, so a refused call still counts and appends
        // nothing. Setting 1 refuses the prefix and 2 refuses the body.
        if (++writes == fail_write_number) return std::unexpected(IoError::other("write refused"));
        os::append(bytes, b);
        return {};
    }
    std::expected<void, IoError> flush() override {
        ++flushes;
        if (fail_flush) return std::unexpected(IoError::other("flush refused"));
        return {};
    }
};

std::string body_of(const Bytes& frame) {
    EXPECT_GE(frame.size(), 4u);
    // EXPECT rather than ASSERT lets the caller go on comparing bodies. The prefix must equal the
    // body length, so an 8-byte frame must carry 4.
    EXPECT_EQ(os::get_u32_be(frame), frame.size() - 4);
    return std::string(frame.begin() + 4, frame.end());
}

std::string written_body(const Envelope& e) {
    MemorySink sink;
    EXPECT_TRUE(write_envelope_frame(sink, e).has_value());
    return body_of(sink.bytes);
}

// A 64-character hex id, so the expected body's length is fixed and known.
const std::string REMOTE_HEX(64, 'a');

TEST(ClientFrames, PresenceEventFrameHasItsMembersInOrder) {
    NetPresenceEvent event{0, PRESENCE_CONNECTED, 1, REMOTE_HEX};
    MemorySink sink;
    ASSERT_TRUE(write_envelope_frame(sink, event.envelope()).has_value());

    const std::string expected = R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":0,)"
                                 R"("kind":"connected","conn_id":1,"remote_id_hex":")" +
                                 REMOTE_HEX + R"("}})";
    ASSERT_EQ(sink.bytes.size(), 4 + expected.size());
    // The body is far below 65536 bytes, so the top two bytes of the big-endian prefix are zero.
    EXPECT_EQ(sink.bytes[0], 0);
    EXPECT_EQ(sink.bytes[1], 0);
    EXPECT_EQ(os::get_u32_be(sink.bytes), expected.size());
    EXPECT_EQ(body_of(sink.bytes), expected);
    EXPECT_EQ(sink.flushes, 1);
}

TEST(ClientFrames, StreamDataAndEofBodies) {
    const Bytes chunk{'a', 'b', 'c'};
    EXPECT_EQ(written_body(NetStreamData::envelope(7, 2, chunk)),
              R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":7,"seq":2,)"
              R"("data_b64":"YWJj"}})");
    EXPECT_EQ(written_body(NetStreamEof::envelope(7, 5)),
              R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":7,"next_seq":5}})");
    // The largest uint64 must be printed as an exact integer, not rounded through a floating-point
    // type.
    EXPECT_EQ(
        written_body(NetPresenceEvent{18446744073709551615u, PRESENCE_DISCONNECTED, 3, "ab"}.envelope()),
        R"({"protocol_version":1,"kind":"net-presence-event","payload":{"seq":18446744073709551615,)"
        R"("kind":"disconnected","conn_id":3,"remote_id_hex":"ab"}})");
}

TEST(ClientFrames, ChunksAreStandardPaddedBase64) {
    struct Case {
        std::size_t size;
        std::size_t chars;
        std::string tail;
    };
    for (const Case& c : std::vector<Case>{
             {0, 0, ""}, {1, 4, "QQ=="}, {2, 4, "QUE="}, {3, 4, "QUFB"}, {65536, 87384, "QQ=="}}) {
        const Bytes chunk(c.size, 'A');
        const Envelope e = NetStreamData::envelope(1, 0, chunk);
        const std::string b64 = e.payload["data_b64"].get<std::string>();
        EXPECT_EQ(b64.size(), c.chars) << c.size;
        EXPECT_TRUE(b64.ends_with(c.tail)) << c.size;
    }
    // Both alphabet ends: 0xfb 0xff -> "+/8=".
    EXPECT_EQ(NetStreamData::envelope(1, 0, Bytes{0xfb, 0xff}).payload["data_b64"], "+/8=");
}

TEST(ClientFrames, EofAfterFiveChunksCarriesNextSeqFive) {
    const Envelope e = NetStreamEof::envelope(4, 5);
    EXPECT_EQ(e.kind, "net-stream-eof");
    EXPECT_EQ(e.payload["next_seq"].get<std::uint64_t>(), 5u);
}

// An envelope whose compact body is exactly `size` bytes.
Envelope envelope_of_body_size(std::size_t size) {
    // The overhead is measured with an empty string payload. Each 'x' needs no escaping and adds
    // exactly one byte, so the body comes out at exactly `size`, provided size is at least the
    // overhead.
    const std::size_t overhead = written_body(Envelope("k", json::Value(std::string()))).size();
    return Envelope("k", json::Value(std::string(size - overhead, 'x')));
}

TEST(ClientFrames, BodyBoundIsInclusive) {
    MemorySink sink;
    ASSERT_TRUE(write_envelope_frame(sink, envelope_of_body_size(MAX_CLIENT_FRAME_LEN)).has_value());
    EXPECT_EQ(sink.bytes.size(), 4 + MAX_CLIENT_FRAME_LEN);
    EXPECT_EQ(os::get_u32_be(sink.bytes), MAX_CLIENT_FRAME_LEN);

    MemorySink refused;
    auto r = write_envelope_frame(refused, envelope_of_body_size(MAX_CLIENT_FRAME_LEN + 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, os::IoErrorKind::InvalidData);
    // 16777217 is MAX_CLIENT_FRAME_LEN + 1, so the bound is 16777216. The size is checked before
    // anything reaches the sink.
    EXPECT_EQ(r.error().message, "frame too large: 16777217 bytes");
    EXPECT_EQ(refused.writes, 0);
    EXPECT_EQ(refused.flushes, 0);

    // The sink stays usable for the next frame.
    ASSERT_TRUE(write_envelope_frame(refused, NetStreamEof::envelope(1, 0)).has_value());
    EXPECT_EQ(body_of(refused.bytes),
              R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":0}})");
}

TEST(ClientFrames, UnserialisableEnvelopeWritesNothing) {
    MemorySink sink;
    // A lone 0xff byte is not valid UTF-8. The codec is expected to refuse it as InvalidData
    // before writing anything.
    auto r = write_envelope_frame(sink, Envelope("k", json::Value(std::string("\xff"))));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, os::IoErrorKind::InvalidData);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(sink.writes, 0);
}

TEST(ClientFrames, WriteAndFlushErrorsAreReturned) {
    const Envelope e = NetStreamEof::envelope(1, 1);
    {
        MemorySink sink;
        // The first write_all is the length prefix, so nothing is appended and flush is never
        // reached.
        sink.fail_write_number = 1;
        auto r = write_envelope_frame(sink, e);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "write refused");
        EXPECT_EQ(sink.writes, 1);
        EXPECT_EQ(sink.flushes, 0);
    }
    {
        MemorySink sink;
        sink.fail_write_number = 2;
        ASSERT_FALSE(write_envelope_frame(sink, e).has_value());
        EXPECT_EQ(sink.bytes.size(), 4u);  // the length prefix went out before the body failed
        EXPECT_EQ(sink.flushes, 0);
    }
    {
        MemorySink sink;
        sink.fail_flush = true;
        auto r = write_envelope_frame(sink, e);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "flush refused");
    }
}

// Both ends of a pipe or of a Unix domain socket pair: fds[0] the client's, fds[1] the host's.
struct Channel {
    // -1 marks an end that is closed, so the destructor and close_client_end never close a
    // descriptor twice.
    int fds[2] = {-1, -1};
    explicit Channel(bool socket) {
        // For pipe, fds[0] is the read end and fds[1] the write end, which matches the client/host
        // roles. A socket pair is bidirectional, so the same roles hold.
        EXPECT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    }
    ~Channel() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void close_client_end() {
        ::close(fds[0]);
        fds[0] = -1;
    }
    Bytes read_available() {
        // This is a single read of up to 64 KiB. It relies on both frames having been written
        // before the call. EOF or an error yields an empty result.
        Bytes out(1 << 16);
        const ssize_t n = ::read(fds[0], out.data(), out.size());
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

TEST(ClientFrames, FramesFollowEachOtherOnAByteStream) {
    for (bool socket : {false, true}) {
        Channel channel(socket);
        FdSink sink(channel.fds[1]);
        ASSERT_TRUE(write_envelope_frame(sink, NetStreamData::envelope(1, 0, Bytes{1})).has_value());
        ASSERT_TRUE(write_envelope_frame(sink, NetStreamEof::envelope(1, 1)).has_value());

        const Bytes got = channel.read_available();
        // The first frame's prefix gives its body length, and the second frame starts right after
        // that body.
        const std::size_t first = os::get_u32_be(got);
        // This guard keeps the slicing below inside `got` even if only part of the data arrived.
        ASSERT_GE(got.size(), 4 + first + 4);
        EXPECT_EQ(std::string(got.begin() + 4, got.begin() + 4 + first),
                  R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":1,"seq":0,)"
                  R"("data_b64":"AQ=="}})");
        const Bytes second(got.begin() + 4 + first, got.end());
        EXPECT_EQ(body_of(second),
                  R"({"protocol_version":1,"kind":"net-stream-eof","payload":{"stream_id":1,"next_seq":1}})");
    }
}

TEST(ClientFrames, AClientThatWentAwayIsAnErrorNotASignal) {
    for (bool socket : {false, true}) {
        Channel channel(socket);
        // With the reading end closed, a write on either channel type hits a peer that is gone.
        // The test expects an EPIPE error to be returned and the process to keep running.
        channel.close_client_end();
        FdSink sink(channel.fds[1]);
        auto r = write_envelope_frame(sink, NetStreamEof::envelope(1, 1));
        ASSERT_FALSE(r.has_value()) << socket;
        EXPECT_EQ(r.error().os_code, EPIPE) << socket;
    }
}

}  // namespace
}  // namespace qel::daemon
