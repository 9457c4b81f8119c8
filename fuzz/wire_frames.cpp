// The pairing stream as the peer sends it, read frame by frame until the first error: the reader never
// asks the stream for more than one frame's worth, refuses a length outside 1 to MAX_FRAME_LEN before
// reading any of its body, and gives for each whole frame what the body decoder gives. The seed-proof
// exchange reads its frames with the same reader.
#include <string>

#include "qel/net/pairing/wire.hpp"
#include "samples.hpp"
#include "stream.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::net::pairing;

namespace {

Bytes framed(std::initializer_list<Bytes> bodies) {
    Bytes out;
    for (const auto& body : bodies) os::ByteWriter(out).field(body);
    return out;
}

std::vector<Bytes> seeds() {
    const store::Seed seed = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    Tag tag{};
    tag.fill(0x5a);
    const auto [members, tombstones] = fuzz::sample_roster("");
    return {
        // What a joiner sends, and what a responder sends.
        framed({encode_hello("duetlink", 56666667, Intro{"laptop", "m-1"}), encode_spake1(Bytes(33, 0x41)),
                encode_confirm(tag)}),
        framed({encode_announce(1), encode_spake2(Bytes(33, 0x42), tag), encode_done(true),
                encode_seed(seed, 2, members, tombstones)}),
        framed({encode_abort(AbortReason::Busy, 0)}),
        Bytes{0, 0, 0, 0},
        Bytes{0, 1, 0, 1},  // 65537
    };
}

asio::awaitable<void> read_all(fuzz::MemoryStream& stream) {
    const net::ReadExact read_exact = stream.reader();
    while (true) {
        const std::size_t start = stream.pos;
        const std::size_t left = stream.left();
        auto msg = co_await read_frame(read_exact);
        fuzz::require(stream.largest_read <= MAX_FRAME_LEN, "never asks for more than one frame's body");
        if (left < 4) {
            fuzz::require(!msg && msg.error().kind == WireError::Kind::Io,
                          "a stream ending in a length is Io");
            co_return;
        }
        const std::uint32_t len = os::get_u32_be(stream.data.subspan(start, 4));
        if (len == 0 || len > MAX_FRAME_LEN) {
            fuzz::require(!msg && msg.error() == WireError::protocol("frame length " + std::to_string(len) +
                                                                     " out of range"),
                          "a length out of range is refused by its value");
            fuzz::require(stream.pos == start + 4, "nothing of a refused frame's body is read");
            co_return;
        }
        if (left - 4 < len) {
            fuzz::require(!msg && msg.error().kind == WireError::Kind::Io, "a stream ending in a body is Io");
            co_return;
        }
        fuzz::require(stream.pos == start + 4 + len, "one frame reads its length and its body");
        const auto direct = WireMsg::decode(stream.data.subspan(start + 4, len));
        fuzz::require(msg.has_value() == direct.has_value(), "a frame decodes as its body does");
        if (!msg) {
            fuzz::require(msg.error() == direct.error(), "a frame fails as its body does");
            co_return;
        }
        fuzz::require(*msg == *direct, "a frame gives its body's message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemoryStream stream{ByteView(data, size)};
    fuzz::run_to_end(read_all(stream));
    return 0;
}
