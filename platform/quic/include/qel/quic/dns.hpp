// DNS messages as multicast DNS uses them: header, questions, and answer, authority and additional
// records; names compressed on decode and, when asked, on encode; A, AAAA, PTR, SRV and TXT data,
// other types kept as opaque bytes.
//
// Decoding reads what anyone on the local network may send: every length, count, label and
// compression pointer is checked against the message, and anything malformed is a `DnsError`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/os/bytes.hpp"

namespace qel::quic::dns {

using os::Bytes;
using os::ByteView;

// The largest message read or written: multicast DNS packets stay within 9000 bytes.
inline constexpr std::size_t MAX_MESSAGE = 9000;
inline constexpr std::size_t MAX_LABEL = 63;
inline constexpr std::size_t MAX_NAME = 255;  // wire form, with the length bytes and the root

enum class Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };
inline constexpr std::uint16_t CLASS_IN = 1;
inline constexpr std::uint16_t CLASS_ANY = 255;

struct DnsError {
    enum class Kind {
        Truncated,      // the message ends inside a field
        Oversized,      // over MAX_MESSAGE
        CountTooLarge,  // a section count that the message cannot hold
        BadPointer,     // a compression pointer that does not point back
        BadLabel,       // a reserved label type, an empty or over-long label
        NameTooLong,    // a name over MAX_NAME bytes
        BadData,        // record data that does not fit its type
        TrailingData,   // bytes after the last record
    };
    Kind kind;
    std::string message;
};
inline const std::string& to_string(const DnsError& e) { return e.message; }

// A domain name as its labels, the root left implicit. Labels are bytes; `==` compares them
// exactly, `same_name` as DNS does (ASCII letters without regard to case).
struct Name {
    std::vector<std::string> labels;

    // "a.b.local" into labels; for names this program makes, so no escapes.
    static Name parse(std::string_view dotted);
    friend bool operator==(const Name&, const Name&) = default;
};
bool same_name(const Name& a, const Name& b);
// Dotted text with "." and "\" inside labels and bytes outside 0x21..0x7e escaped.
std::string to_string(const Name& name);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = CLASS_IN;  // 15 bits
    bool unicast_response = false;   // the top bit of the class

    friend bool operator==(const Question&, const Question&) = default;
};

struct AData {
    std::array<std::uint8_t, 4> addr{};
    friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
    std::array<std::uint8_t, 16> addr{};
    friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
struct PtrData {
    Name target;
    friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
    friend bool operator==(const SrvData&, const SrvData&) = default;
};
// At least one string, each at most 255 bytes.
struct TxtData {
    std::vector<std::string> strings;
    friend bool operator==(const TxtData&, const TxtData&) = default;
};
// The data of any other type, as it came. Names inside it are not followed.
struct OpaqueData {
    std::uint16_t type = 0;
    Bytes bytes;
    friend bool operator==(const OpaqueData&, const OpaqueData&) = default;
};
using RData = std::variant<AData, AaaaData, PtrData, SrvData, TxtData, OpaqueData>;

struct Record {
    Name name;
    std::uint16_t klass = CLASS_IN;  // 15 bits
    bool cache_flush = false;        // the top bit of the class
    std::uint32_t ttl = 0;
    RData data;

    std::uint16_t type() const;
    friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authority;
    std::vector<Record> additional;

    static constexpr std::uint16_t FLAG_RESPONSE = 0x8000;
    static constexpr std::uint16_t FLAG_AUTHORITATIVE = 0x0400;
    bool is_response() const { return (flags & FLAG_RESPONSE) != 0; }
    std::uint16_t opcode() const { return (flags >> 11) & 0xf; }
    std::uint16_t rcode() const { return flags & 0xf; }

    friend bool operator==(const Message&, const Message&) = default;
};

std::expected<Message, DnsError> decode(ByteView wire);
// Fails on what the wire form cannot hold: bad labels or names, TXT data without a string or
// with one over 255 bytes, opaque data of a type this codec knows, a message over MAX_MESSAGE.
std::expected<Bytes, DnsError> encode(const Message& message, bool compress = true);

}  // namespace qel::quic::dns
