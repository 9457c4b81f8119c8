// STUN messages as TURN uses them (the header, the attributes a TURN client reads and writes, message
// integrity under long-term credentials, the fingerprint) and TURN's ChannelData framing.
//
// Everything here reads bytes that anyone may have sent: a parse either gives a message whose every
// attribute lies inside the datagram, or an error; nothing reads past the end.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/quic/quic.hpp"

namespace qel::quic::stun {

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_LEN = 20;
// More attributes than any message of ours or of a server's has; a parse refuses the rest.
inline constexpr std::size_t MAX_ATTRIBUTES = 64;

using TransactionId = std::array<std::uint8_t, 12>;
TransactionId random_transaction_id();

namespace method {
inline constexpr std::uint16_t BINDING = 0x001;
inline constexpr std::uint16_t ALLOCATE = 0x003;
inline constexpr std::uint16_t REFRESH = 0x004;
inline constexpr std::uint16_t SEND = 0x006;
inline constexpr std::uint16_t DATA = 0x007;
inline constexpr std::uint16_t CREATE_PERMISSION = 0x008;
inline constexpr std::uint16_t CHANNEL_BIND = 0x009;
}  // namespace method

enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t USERNAME = 0x0006;
inline constexpr std::uint16_t MESSAGE_INTEGRITY = 0x0008;
inline constexpr std::uint16_t ERROR_CODE = 0x0009;
inline constexpr std::uint16_t UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr std::uint16_t CHANNEL_NUMBER = 0x000C;
inline constexpr std::uint16_t LIFETIME = 0x000D;
inline constexpr std::uint16_t XOR_PEER_ADDRESS = 0x0012;
inline constexpr std::uint16_t DATA = 0x0013;
inline constexpr std::uint16_t REALM = 0x0014;
inline constexpr std::uint16_t NONCE = 0x0015;
inline constexpr std::uint16_t XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr std::uint16_t REQUESTED_ADDRESS_FAMILY = 0x0017;
inline constexpr std::uint16_t EVEN_PORT = 0x0018;
inline constexpr std::uint16_t REQUESTED_TRANSPORT = 0x0019;
inline constexpr std::uint16_t DONT_FRAGMENT = 0x001A;
inline constexpr std::uint16_t MESSAGE_INTEGRITY_SHA256 = 0x001C;
inline constexpr std::uint16_t PASSWORD_ALGORITHM = 0x001D;
inline constexpr std::uint16_t USERHASH = 0x001E;
inline constexpr std::uint16_t XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t RESERVATION_TOKEN = 0x0022;
inline constexpr std::uint16_t PASSWORD_ALGORITHMS = 0x8002;
inline constexpr std::uint16_t ALTERNATE_DOMAIN = 0x8003;
inline constexpr std::uint16_t SOFTWARE = 0x8022;
inline constexpr std::uint16_t ALTERNATE_SERVER = 0x8023;
inline constexpr std::uint16_t FINGERPRINT = 0x8028;
// Types below this one must be understood by whoever reads the message.
inline constexpr std::uint16_t FIRST_OPTIONAL = 0x8000;
}  // namespace attr

// The transport protocol number REQUESTED-TRANSPORT carries for UDP.
inline constexpr std::uint8_t PROTOCOL_UDP = 17;

enum class ParseError {
    NotStun,            // too short, a first byte of another protocol, or no magic cookie
    BadLength,          // the header's length is not the datagram's, or not a multiple of 4
    BadAttribute,       // an attribute runs past the end, or one of fixed size has another
    TooManyAttributes,  // above MAX_ATTRIBUTES
    BadFingerprint,     // a FINGERPRINT that is not last or does not match
};
std::string to_string(ParseError e);

struct Attribute {
    std::uint16_t type = 0;
    ByteView value;
};

struct ErrorCode {
    int code = 0;  // 300 to 699
    std::string reason;
};

// The long-term credential key: MD5 of "username:realm:password".
using Key = std::array<std::uint8_t, 16>;
Key long_term_key(std::string_view username, std::string_view realm, std::string_view password);

// A parsed message. It views the datagram it was parsed from, which must outlive it.
class Message {
  public:
    static std::expected<Message, ParseError> parse(ByteView datagram);

    std::uint16_t method() const { return method_; }
    Class cls() const { return cls_; }
    const TransactionId& transaction() const { return tid_; }

    // The attributes before MESSAGE-INTEGRITY (the ones after it, but FINGERPRINT, do not count).
    const std::vector<Attribute>& attributes() const { return attrs_; }
    // The first attribute of that type, if any.
    std::optional<ByteView> find(std::uint16_t type) const;
    // The first comprehension-required type not in `known`, if any.
    std::optional<std::uint16_t> unknown_required(std::initializer_list<std::uint16_t> known) const;

    bool has_integrity() const { return integrity_at_.has_value(); }
    // True when a MESSAGE-INTEGRITY is present and is the HMAC-SHA1 of the message under `key`.
    bool check_integrity(ByteView key) const;
    bool has_fingerprint() const { return fingerprint_; }  // checked by `parse`

    // Typed readers: none when the attribute is absent or malformed.
    std::optional<SocketAddr> xor_address(std::uint16_t type) const;
    std::optional<std::uint32_t> u32(std::uint16_t type) const;
    std::optional<std::string_view> text(std::uint16_t type) const;
    std::optional<ErrorCode> error_code() const;
    std::optional<std::uint16_t> channel_number() const;

  private:
    ByteView raw_;
    std::uint16_t method_ = 0;
    Class cls_ = Class::Request;
    TransactionId tid_{};
    std::vector<Attribute> attrs_;
    std::optional<std::size_t> integrity_at_;  // offset of the MESSAGE-INTEGRITY attribute
    bool fingerprint_ = false;
};

// Builds one message; attributes go out in the order they are added.
class Builder {
  public:
    Builder(std::uint16_t method, Class cls, const TransactionId& tid);

    Builder& add(std::uint16_t type, ByteView value);
    Builder& add_text(std::uint16_t type, std::string_view value) { return add(type, os::as_bytes(value)); }
    Builder& add_u32(std::uint16_t type, std::uint32_t value);
    Builder& add_xor_address(std::uint16_t type, const SocketAddr& addr);
    Builder& add_error_code(int code, std::string_view reason);
    Builder& add_channel_number(std::uint16_t channel);
    // MESSAGE-INTEGRITY under `key`; add nothing after it but the fingerprint.
    Builder& add_integrity(ByteView key);
    // The message, with a FINGERPRINT when asked; the builder is used up.
    Bytes finish(bool fingerprint = false);

  private:
    void set_length(std::size_t attribute_bytes);
    Bytes buf_;
    TransactionId tid_;
};

// ---- ChannelData ---------------------------------------------------------------------------------

inline constexpr std::uint16_t FIRST_CHANNEL = 0x4000;
inline constexpr std::uint16_t LAST_CHANNEL = 0x4FFF;
inline constexpr std::size_t CHANNEL_HEADER_LEN = 4;

struct ChannelData {
    std::uint16_t channel = 0;
    ByteView data;  // views the datagram
};
// A datagram of one ChannelData message: a valid channel number, the data inside the datagram, and
// at most 3 padding bytes after it.
std::optional<ChannelData> parse_channel_data(ByteView datagram);
// Unpadded, as it goes over UDP.
Bytes channel_data(std::uint16_t channel, ByteView data);

// CRC-32 (ISO-HDLC, as zlib computes it), for FINGERPRINT.
std::uint32_t crc32(ByteView data);

}  // namespace qel::quic::stun
