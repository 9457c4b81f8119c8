// Bytes as every wire format and text form has them: big-endian integers, u32-length-prefixed fields,
// a writer and a bounds-checked reader for both, and lowercase hex.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::os {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// ---- big-endian integers ----------------------------------------------------------------------------

inline std::array<std::uint8_t, 2> be16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
inline std::array<std::uint8_t, 8> be64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out;
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return out;
}
// A length or a count as it goes on the wire: its low 32 bits. No limit is checked here.
inline std::array<std::uint8_t, 4> length_prefix(std::size_t n) {
    return be32(static_cast<std::uint32_t>(n));
}

// `b` must hold at least 2 (4, 8) bytes.
inline std::uint16_t get_u16_be(ByteView b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }
inline std::uint32_t get_u32_be(ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}
inline std::uint64_t get_u64_be(ByteView b) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[i];
    return v;
}

// ---- writer and reader ------------------------------------------------------------------------------

// Appends to a byte buffer it borrows: a `Bytes`, or any other vector of bytes (one that wipes itself).
template <class Buffer = Bytes>
class ByteWriter {
  public:
    explicit ByteWriter(Buffer& out) : out_(out) {}

    ByteWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return raw(be16(v)); }
    ByteWriter& u32(std::uint32_t v) { return raw(be32(v)); }
    ByteWriter& u64(std::uint64_t v) { return raw(be64(v)); }
    // A count of what follows, as its low 32 bits.
    ByteWriter& count(std::size_t n) { return raw(length_prefix(n)); }
    // The bytes as they are, without a length.
    ByteWriter& raw(ByteView b) {
        // Grown and copied rather than inserted: g++ 12 warns falsely about small inserts after a
        // push_back into an empty vector.
        if (!b.empty()) {
            const std::size_t at = out_.size();
            out_.resize(at + b.size());
            std::memcpy(out_.data() + at, b.data(), b.size());
        }
        return *this;
    }
    ByteWriter& raw(std::string_view text) { return raw(as_bytes(text)); }
    // The length as u32 (its low 32 bits; no limit is checked), then the bytes.
    ByteWriter& field(ByteView b) { return count(b.size()).raw(b); }
    ByteWriter& field(std::string_view text) { return field(as_bytes(text)); }

  private:
    Buffer& out_;
};

inline void append(Bytes& out, ByteView b) { ByteWriter(out).raw(b); }
inline void put_u32_be(Bytes& out, std::uint32_t v) { ByteWriter(out).u32(v); }
inline void put_u64_be(Bytes& out, std::uint64_t v) { ByteWriter(out).u64(v); }

// A forward-only cursor over bytes that someone else sent. A read either succeeds whole or fails and
// leaves the position where it was; nothing ever passes the end. The reader allocates nothing: what a
// count read off the wire may cost is for the caller to bound against `remaining()`.
class ByteReader {
  public:
    enum class Error : std::uint8_t {
        Truncated,  // fewer bytes left than the item needs
        TooLong,    // a field's length above the limit the caller gave
    };
    template <class T>
    using Result = std::expected<T, Error>;

    explicit ByteReader(ByteView data) : data_(data) {}

    // The next `n` bytes.
    Result<ByteView> take(std::size_t n) {
        if (n > remaining()) return std::unexpected(Error::Truncated);
        const ByteView out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    template <std::size_t N>
    Result<std::array<std::uint8_t, N>> array() {
        auto b = take(N);
        if (!b) return std::unexpected(b.error());
        std::array<std::uint8_t, N> out;
        std::copy(b->begin(), b->end(), out.begin());
        return out;
    }
    Result<std::uint8_t> u8() {
        auto b = take(1);
        if (!b) return std::unexpected(b.error());
        return (*b)[0];
    }
    Result<std::uint16_t> u16() {
        auto b = take(2);
        if (!b) return std::unexpected(b.error());
        return get_u16_be(*b);
    }
    Result<std::uint32_t> u32() {
        auto b = take(4);
        if (!b) return std::unexpected(b.error());
        return get_u32_be(*b);
    }
    Result<std::uint64_t> u64() {
        auto b = take(8);
        if (!b) return std::unexpected(b.error());
        return get_u64_be(*b);
    }
    // A u32 length, then that many bytes. A length above `max_len` is TooLong (whatever follows it),
    // one above the bytes left Truncated.
    Result<ByteView> field(std::size_t max_len = std::numeric_limits<std::uint32_t>::max()) {
        if (remaining() < 4) return std::unexpected(Error::Truncated);
        const std::size_t len = get_u32_be(data_.subspan(pos_, 4));
        if (len > max_len) return std::unexpected(Error::TooLong);
        if (len > remaining() - 4) return std::unexpected(Error::Truncated);
        pos_ += 4;
        return take(len);
    }

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool at_end() const { return pos_ == data_.size(); }

  private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// ---- hex ----------------------------------------------------------------------------------------------

// Two lowercase digits per byte.
inline std::string hex_lower(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

// The value of one hex digit of either case; none for any other character.
inline std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

// Two hex digits of either case per byte; none for an odd length or any other character.
inline std::optional<Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const auto hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (!hi || !lo) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*hi << 4 | *lo));
    }
    return out;
}

}  // namespace qel::os
