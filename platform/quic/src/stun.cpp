/*
 * Encodes and decodes STUN messages and TURN ChannelData frames. Message::parse checks the header,
 * then walks the attributes once, keeping views into the datagram, the offset of the first
 * MESSAGE-INTEGRITY and whether a trailing FINGERPRINT matched; the typed readers all look values
 * up through find. Builder writes the header and attributes into one buffer, patching the length
 * field before each HMAC or CRC so that both cover the length the finished message carries, which
 * is why add_integrity follows every other attribute and finish comes last. crc32 and xor_mask
 * serve both directions.
 */
#include "stun.hpp"

#include <algorithm>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"

namespace qel::quic::stun {

namespace {

constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554e;
constexpr std::size_t INTEGRITY_LEN = 20;
constexpr std::uint8_t FAMILY_V4 = 0x01;
constexpr std::uint8_t FAMILY_V6 = 0x02;

// Rounds up to the 4-byte attribute alignment: padded(5) is 8, padded(8) stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Big-endian; the caller must pass at least two bytes.
std::uint16_t get_u16(ByteView b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The 14-bit message type interleaves the method's bits with the two class bits.
std::uint16_t message_type(std::uint16_t m, Class c) {
    // Method bits 0-3 stay, bits 4-6 move up one and bits 7-11 up two, leaving bits 4 and 8 for
    // the class: ALLOCATE (0x003) as Success (2) gives 0x0103.
    const auto cls = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                                      ((cls & 0x1) << 4) | ((cls & 0x2) << 7));
}

// The bytes an XOR-encoded address is masked with: the cookie, then the transaction id.
std::array<std::uint8_t, 16> xor_mask(const TransactionId& tid) {
    // Sixteen bytes so an IPv6 address can be masked whole; an IPv4 address uses only the first
    // four, the cookie.
    std::array<std::uint8_t, 16> mask{};
    const auto cookie = os::be32(MAGIC_COOKIE);
    std::copy(cookie.begin(), cookie.end(), mask.begin());
    std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    return mask;
}

const std::array<std::uint32_t, 256>& crc_table() {
    // Built once, on first use.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Each entry is the CRC remainder of one byte value after eight shift-and-xor steps
            // with the reflected polynomial.
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t crc32(ByteView data) {
    const auto& table = crc_table();
    // Starts at all ones and inverts at the end; empty data therefore gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    // One table lookup per byte, low-order bits first.
    for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

TransactionId random_transaction_id() {
    TransactionId tid{};
    crypto::random_bytes(tid);
    return tid;
}

std::string to_string(ParseError e) {
    switch (e) {
        case ParseError::NotStun:
            return "not a STUN message";
        case ParseError::BadLength:
            return "STUN length does not match the datagram";
        case ParseError::BadAttribute:
            return "malformed STUN attribute";
        case ParseError::TooManyAttributes:
            return "too many STUN attributes";
        case ParseError::BadFingerprint:
            return "STUN fingerprint mismatch";
    }
    // Reached only for a value outside the enumerators.
    return "malformed STUN message";
}

Key long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
    std::string joined;
    // The 2 is for the two colons.
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    joined.append(username).append(":").append(realm).append(":").append(password);
    Key key = crypto::md5(os::as_bytes(joined));
    // The joined text holds the password, so it is wiped before the string releases it.
    crypto::wipe({reinterpret_cast<std::uint8_t*>(joined.data()), joined.size()});
    return key;
}

// ---- parsing -------------------------------------------------------------------------------------

std::expected<Message, ParseError> Message::parse(ByteView d) {
    // A STUN message's first byte has its top two bits clear, unlike a ChannelData frame, whose
    // channel numbers start at 0x4000.
    if (d.size() < HEADER_LEN || (d[0] & 0xC0) != 0 || os::get_u32_be(d.subspan(4, 4)) != MAGIC_COOKIE)
        return std::unexpected(ParseError::NotStun);
    const std::size_t length = get_u16(d.subspan(2, 2));
    // A 20-byte header with one 8-byte attribute needs length 8 and a 28-byte datagram.
    if (length % 4 != 0 || HEADER_LEN + length != d.size()) return std::unexpected(ParseError::BadLength);

    Message m;
    m.raw_ = d;
    const std::uint16_t type = get_u16(d);
    // Undoes message_type: type 0x0103 gives method 0x003 and class 2.
    m.method_ = static_cast<std::uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls_ = static_cast<Class>(((type & 0x0100) >> 7) | ((type & 0x0010) >> 4));
    std::copy(d.begin() + 8, d.begin() + 20, m.tid_.begin());

    std::size_t pos = HEADER_LEN;
    std::size_t count = 0;
    // pos moves by 4 plus the padded length, so the checks below keep it at or before the
    // datagram's end.
    while (pos < d.size()) {
        if (++count > MAX_ATTRIBUTES) return std::unexpected(ParseError::TooManyAttributes);
        if (d.size() - pos < 4) return std::unexpected(ParseError::BadAttribute);
        const std::uint16_t atype = get_u16(d.subspan(pos, 2));
        const std::size_t alen = get_u16(d.subspan(pos + 2, 2));
        // The check above guarantees 4 bytes remain, so this subtraction cannot wrap; padding
        // counts, so an attribute whose padding is cut short is refused.
        if (padded(alen) > d.size() - pos - 4) return std::unexpected(ParseError::BadAttribute);
        const ByteView value = d.subspan(pos + 4, alen);
        // Anything after a FINGERPRINT fails, a second FINGERPRINT included.
        if (m.fingerprint_) return std::unexpected(ParseError::BadFingerprint);  // it must be last
        if (atype == attr::FINGERPRINT) {
            if (alen != 4) return std::unexpected(ParseError::BadAttribute);
            // The CRC covers everything before the attribute, header included; the header's length
            // already counts the FINGERPRINT, as it equals the datagram's.
            if ((crc32(d.first(pos)) ^ FINGERPRINT_XOR) != os::get_u32_be(value))
                return std::unexpected(ParseError::BadFingerprint);
            m.fingerprint_ = true;
        } else if (atype == attr::MESSAGE_INTEGRITY) {
            if (alen != INTEGRITY_LEN) return std::unexpected(ParseError::BadAttribute);
            // Only the first MESSAGE-INTEGRITY is remembered; later ones are checked for size
            // only.
            if (!m.integrity_at_) m.integrity_at_ = pos;
        } else if (!m.integrity_at_) {
            m.attrs_.push_back({atype, value});
        }
        pos += 4 + padded(alen);
    }
    return m;
}

std::optional<ByteView> Message::find(std::uint16_t type) const {
    // Linear scan; with duplicates the first wins.
    for (const auto& a : attrs_) {
        if (a.type == type) return a.value;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> Message::unknown_required(std::initializer_list<std::uint16_t> known) const {
    for (const auto& a : attrs_) {
        // Attributes after MESSAGE-INTEGRITY are not in attrs_, so they are never reported.
        if (a.type < attr::FIRST_OPTIONAL && std::find(known.begin(), known.end(), a.type) == known.end())
            return a.type;
    }
    return std::nullopt;
}

bool Message::check_integrity(ByteView key) const {
    // A message without MESSAGE-INTEGRITY fails the check.
    if (!integrity_at_) return false;
    const std::size_t at = *integrity_at_;
    // The HMAC covers everything before the attribute, with a length that ends at the attribute's end.
    Bytes covered(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(at));
    // A copy, since raw_ is read-only; integrity at offset 44 gives length 44+4+20-20 = 48,
    // leaving out a FINGERPRINT after it.
    const std::size_t length = at + 4 + INTEGRITY_LEN - HEADER_LEN;
    covered[2] = static_cast<std::uint8_t>(length >> 8);
    covered[3] = static_cast<std::uint8_t>(length);
    const auto mac = crypto::hmac_sha1(key, covered);
    // Takes the same time wherever the two MACs differ.
    return crypto::constant_time_equal(mac, raw_.subspan(at + 4, INTEGRITY_LEN));
}

std::optional<SocketAddr> Message::xor_address(std::uint16_t type) const {
    const auto v = find(type);
    // At least the reserved byte, family and port must be present before they are read.
    if (!v || v->size() < 4) return std::nullopt;
    const auto mask = xor_mask(tid_);
    // The port is masked with the cookie's high 16 bits.
    const auto port = static_cast<std::uint16_t>(get_u16(v->subspan(2, 2)) ^ (MAGIC_COOKIE >> 16));
    // Only the exact sizes pass: 8 for IPv4, 20 for IPv6; anything else gives none.
    if ((*v)[1] == FAMILY_V4 && v->size() == 8) {
        std::array<std::uint8_t, 4> a{};
        for (std::size_t i = 0; i < 4; ++i) a[i] = (*v)[4 + i] ^ mask[i];
        return SocketAddr::v4(a, port);
    }
    if ((*v)[1] == FAMILY_V6 && v->size() == 20) {
        std::array<std::uint8_t, 16> a{};
        for (std::size_t i = 0; i < 16; ++i) a[i] = (*v)[4 + i] ^ mask[i];
        return SocketAddr::v6(a, port);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Message::u32(std::uint16_t type) const {
    const auto v = find(type);
    if (!v || v->size() != 4) return std::nullopt;
    return os::get_u32_be(*v);
}

std::optional<std::string_view> Message::text(std::uint16_t type) const {
    const auto v = find(type);
    if (!v) return std::nullopt;
    return os::as_text(*v);
}

std::optional<ErrorCode> Message::error_code() const {
    const auto v = find(attr::ERROR_CODE);
    if (!v || v->size() < 4) return std::nullopt;
    // Class in the low 3 bits of the third byte, number in the fourth: bytes 0x04, 0x01 give 401;
    // the reason after them may be empty.
    const int cls = (*v)[2] & 0x07;
    const int number = (*v)[3];
    if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
    return ErrorCode{cls * 100 + number, std::string(os::as_text(v->subspan(4)))};
}

std::optional<std::uint16_t> Message::channel_number() const {
    const auto v = find(attr::CHANNEL_NUMBER);
    if (!v || v->size() != 4) return std::nullopt;
    // The last two bytes are reserved and not checked.
    return get_u16(*v);
}

// ---- building ------------------------------------------------------------------------------------

Builder::Builder(std::uint16_t m, Class c, const TransactionId& tid) : tid_(tid) {
    // Type, a zero length patched later, cookie and transaction id make the 20-byte header.
    buf_.reserve(256);
    put_u16(buf_, message_type(m, c));
    put_u16(buf_, 0);
    os::put_u32_be(buf_, MAGIC_COOKIE);
    os::append(buf_, tid);
}

void Builder::set_length(std::size_t attribute_bytes) {
    // The length counts attribute bytes only, not the header.
    buf_[2] = static_cast<std::uint8_t>(attribute_bytes >> 8);
    buf_[3] = static_cast<std::uint8_t>(attribute_bytes);
}

Builder& Builder::add(std::uint16_t type, ByteView value) {
    // A message's whole length is 16 bits: what a caller adds must leave room for the header.
    if (value.size() > 0xFFFF - HEADER_LEN - 4) os::fatal("STUN attribute longer than a message can hold");
    put_u16(buf_, type);
    put_u16(buf_, static_cast<std::uint16_t>(value.size()));
    os::append(buf_, value);
    // Zero padding to a multiple of 4, while the length field keeps the unpadded size: a 5-byte
    // value gets 3 zeros.
    buf_.resize(buf_.size() + padded(value.size()) - value.size(), 0);
    return *this;
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) { return add(type, os::be32(value)); }

Builder& Builder::add_xor_address(std::uint16_t type, const SocketAddr& addr) {
    const auto mask = xor_mask(tid_);
    // A reserved zero byte, then the family.
    Bytes v{0, addr.is_v6() ? FAMILY_V6 : FAMILY_V4};
    put_u16(v, static_cast<std::uint16_t>(addr.port() ^ (MAGIC_COOKIE >> 16)));
    const ByteView a = addr.addr_bytes();
    // IPv4 uses the cookie's four mask bytes; IPv6 uses all sixteen.
    for (std::size_t i = 0; i < a.size(); ++i) v.push_back(a[i] ^ mask[i]);
    return add(type, v);
}

Builder& Builder::add_error_code(int code, std::string_view reason) {
    // Two reserved zero bytes, then the hundreds digit and the rest: 438 becomes 4 and 38.
    Bytes v{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    os::append(v, os::as_bytes(reason));
    return add(attr::ERROR_CODE, v);
}

Builder& Builder::add_channel_number(std::uint16_t channel) {
    Bytes v;
    put_u16(v, channel);
    // Two reserved zero bytes follow the channel number.
    put_u16(v, 0);
    return add(attr::CHANNEL_NUMBER, v);
}

Builder& Builder::add_integrity(ByteView key) {
    // The length already counts this attribute (4 + 20), so the HMAC covers the length the
    // receiver sees, as check_integrity rebuilds it.
    set_length(buf_.size() - HEADER_LEN + 4 + INTEGRITY_LEN);
    const auto mac = crypto::hmac_sha1(key, buf_);
    return add(attr::MESSAGE_INTEGRITY, mac);
}

Bytes Builder::finish(bool fingerprint) {
    if (fingerprint) {
        // The 8 counts the FINGERPRINT attribute's header and value.
        set_length(buf_.size() - HEADER_LEN + 8);
        add_u32(attr::FINGERPRINT, crc32(buf_) ^ FINGERPRINT_XOR);
    }
    // After the move the buffer is spent, so no further add or finish.
    set_length(buf_.size() - HEADER_LEN);
    return std::move(buf_);
}

// ---- ChannelData ---------------------------------------------------------------------------------

std::optional<ChannelData> parse_channel_data(ByteView d) {
    if (d.size() < CHANNEL_HEADER_LEN) return std::nullopt;
    const std::uint16_t channel = get_u16(d);
    const std::size_t len = get_u16(d.subspan(2, 2));
    if (channel < FIRST_CHANNEL || channel > LAST_CHANNEL) return std::nullopt;
    // The first test keeps the second subtraction from wrapping; 4 header, 5 data and 3 padding
    // bytes pass, 4 padding bytes do not.
    if (len > d.size() - CHANNEL_HEADER_LEN || d.size() - CHANNEL_HEADER_LEN - len > 3) return std::nullopt;
    return ChannelData{channel, d.subspan(CHANNEL_HEADER_LEN, len)};
}

Bytes channel_data(std::uint16_t channel, ByteView data) {
    Bytes out;
    out.reserve(CHANNEL_HEADER_LEN + data.size());
    put_u16(out, channel);
    put_u16(out, static_cast<std::uint16_t>(data.size()));
    os::append(out, data);
    // No padding is added.
    return out;
}

}  // namespace qel::quic::stun
