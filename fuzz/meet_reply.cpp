// A meet server's reply as a prober reads it (anyone may answer a probe): reading never crashes, never
// asks for more than MAX_MEET_MSG bytes, and gives the address of the reply's JSON text or says which
// rule the reply broke.
#include <string>

#include "qel/net/pairing/meet.hpp"
#include "samples.hpp"
#include "stream.hpp"
#include "support.hpp"

using namespace qel;
using namespace qel::net::pairing;

namespace {

// Each sample address becomes a well-formed reply through ByteWriter::field. Two more seeds
// follow: a header whose length is too large to accept, and a reply of length zero.
std::vector<fuzz::Bytes> seeds() {
    std::vector<fuzz::Bytes> out;
    for (const auto& address : fuzz::sample_addresses()) {
        fuzz::Bytes reply;
        os::ByteWriter(reply).field(net::peer_address_to_text(address).value());
        out.push_back(std::move(reply));
    }
    out.push_back(fuzz::Bytes{0, 0, 0x10, 0x01});  // 4097
    out.push_back(fuzz::Bytes{0, 0, 0, 0});
    return out;
}

// The wire format is a 4-byte big-endian length followed by that many bytes of address text. The
// checks after the read follow that layout step by step, and each step has its own expected error
// prefix.
asio::awaitable<void> read_reply(fuzz::MemoryStream& stream) {
    const net::ReadExact read_exact = stream.reader();
    auto address = co_await read_meet_reply(read_exact);
    // MemoryStream records the largest single read it was asked for, so a reader that trusts an
    // unchecked length would show up here.
    fuzz::require(stream.largest_read <= MAX_MEET_MSG, "never asks for more than a reply's worth");
    // True only when the read failed with a Protocol error whose text begins with the given
    // prefix.
    const auto failed_with = [&](std::string_view start) {
        return !address && address.error().kind == MeetError::Kind::Protocol &&
               address.error().text.starts_with(start);
    };
    if (stream.data.size() < 4) {
        fuzz::require(failed_with("read len: "), "a stream ending in the length fails reading it");
        co_return;
    }
    const std::uint32_t len = os::get_u32_be(stream.data);
    // For example, the 00 00 10 01 seed gives len 4097. The refusal must name that length, and the
    // stream position must still be 4, so the body is never read.
    if (len > MAX_MEET_MSG) {
        fuzz::require(failed_with("meet reply too large: " + std::to_string(len)),
                      "a long reply is refused by its length");
        fuzz::require(stream.pos == 4, "nothing of a refused reply is read");
        co_return;
    }
    // The subtraction cannot wrap, because the check above already ensured there are at least 4
    // bytes.
    if (stream.data.size() - 4 < len) {
        fuzz::require(failed_with("read addr: "), "a stream ending in the address fails reading it");
        co_return;
    }
    // The body is decoded independently here, so the result can be compared against what
    // read_meet_reply returned.
    const auto direct = net::peer_address_from_text(os::as_text(stream.data.subspan(4, len)));
    if (!direct) {
        fuzz::require(failed_with("decode addr: " + direct.error().message),
                      "an address that does not read is named");
        co_return;
    }
    fuzz::require(address && *address == *direct, "a reply gives the address of its text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz::write_seeds_if_asked(seeds); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // run_to_end drives the coroutine to completion over the in-memory bytes.
    fuzz::MemoryStream stream{os::ByteView(data, size)};
    fuzz::run_to_end(read_reply(stream));
    return 0;
}
