// The DNS message codec.
#include "qel/quic/dns.hpp"

#include <cstdio>
#include <map>
#include <optional>

namespace qel::quic::dns {

namespace {

// The id, the flags and the four section counts, two bytes each.
constexpr std::size_t HEADER_LEN = 12;
constexpr std::size_t MIN_QUESTION = 5;  // the root name, type and class
constexpr std::size_t MIN_RECORD = 11;   // the root name, type, class, TTL and data length
// Pointers must already go strictly backward, so they cannot loop. This cap only bounds how many
// one name may follow.
constexpr std::size_t MAX_POINTERS = 128;
// The class field's top bit is a flag of its own: cache flush in records, unicast response in
// questions. The mask keeps the class proper in the low 15 bits.
constexpr std::uint16_t CLASS_MASK = 0x7fff;
constexpr std::uint16_t CLASS_TOP_BIT = 0x8000;
// Compression pointers carry 14 bits of offset, so a name written past byte 16383 can never be a
// pointer's target.
constexpr std::size_t MAX_POINTER_OFFSET = 0x3fff;

std::unexpected<DnsError> fail(DnsError::Kind kind, std::string message) {
    return std::unexpected(DnsError{kind, std::move(message)});
}

// Lowercases ASCII A–Z only; every other byte is returned unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The types read_rdata parses into a form of their own. Decode would never give back raw bytes for
// these types, so encode refuses OpaqueData that claims one.
bool known_type(std::uint16_t t) {
    switch (static_cast<Type>(t)) {
        case Type::A:
        case Type::AAAA:
        case Type::PTR:
        case Type::SRV:
        case Type::TXT:
            return true;
        default:
            return false;
    }
}

// Keeps the whole message beside the reader, because compression pointers are offsets from the
// message's start.
class Reader {
  public:
    explicit Reader(ByteView msg) : msg_(msg), r_(msg) {}

    std::size_t pos() const { return r_.position(); }
    std::size_t left() const { return r_.remaining(); }

    // Turns the reader's missing value into a Truncated error naming the field.
    std::expected<std::uint16_t, DnsError> u16(const char* what) {
        auto v = r_.u16();
        if (!v) return fail(DnsError::Kind::Truncated, std::string("truncated ") + what);
        return *v;
    }
    std::expected<std::uint32_t, DnsError> u32(const char* what) {
        auto v = r_.u32();
        if (!v) return fail(DnsError::Kind::Truncated, std::string("truncated ") + what);
        return *v;
    }
    // Callers check the length first; past the end it is empty.
    ByteView take(std::size_t n) { return r_.take(n).value_or(ByteView{}); }

    // A name at the current position whose own bytes end before `limit`; a compression pointer
    // may lead anywhere earlier in the message, but each one strictly before the part it came from,
    // so that no chain of pointers can loop.
    std::expected<Name, DnsError> name(std::size_t limit) {
        Name out;
        std::size_t p = pos();
        std::size_t segment = p;
        // The first run of bytes must end before the caller's limit; after a pointer, the run may
        // reach the end of the message.
        std::size_t bound = limit;
        // Where the reader continues: just after the first pointer, if one is met.
        std::optional<std::size_t> resume;
        // Counts the terminating root byte from the start.
        std::size_t wire_len = 1;
        std::size_t pointers = 0;
        for (;;) {
            if (p >= bound) return fail(DnsError::Kind::Truncated, "truncated name");
            std::uint8_t b = msg_[p];
            if (b == 0) {
                ++p;
                break;
            }
            if ((b & 0xc0) == 0xc0) {
                if (p + 1 >= bound) return fail(DnsError::Kind::Truncated, "truncated compression pointer");
                // The low six bits of the first byte and all of the second: bytes C0 0C give
                // offset 12.
                std::size_t target = (std::size_t{b & 0x3fu} << 8) | msg_[p + 1];
                // A pointer at offset 30 may target 12, but not 30 or anything later, nor anything
                // inside the run it jumped from.
                if (target >= segment)
                    return fail(DnsError::Kind::BadPointer, "compression pointer does not point back");
                if (++pointers > MAX_POINTERS)
                    return fail(DnsError::Kind::BadPointer, "too many compression pointers");
                if (!resume) resume = p + 2;
                segment = target;
                p = target;
                bound = msg_.size();
                continue;
            }
            // The prefixes 01 and 10 in the top bits are not plain labels and are refused.
            if ((b & 0xc0) != 0) return fail(DnsError::Kind::BadLabel, "reserved label type");
            std::size_t len = b;
            if (p + 1 + len > bound) return fail(DnsError::Kind::Truncated, "truncated label");
            wire_len += 1 + len;
            // Counts every label, including those reached through pointers. For "a.b": 1 + 2 + 2 =
            // 5 bytes.
            if (wire_len > MAX_NAME) return fail(DnsError::Kind::NameTooLong, "name longer than 255 bytes");
            out.labels.emplace_back(reinterpret_cast<const char*>(msg_.data() + p + 1), len);
            p += 1 + len;
        }
        (void)r_.take(resume.value_or(p) - pos());
        return out;
    }

  private:
    ByteView msg_;
    os::ByteReader r_;
};

// The caller has checked that the data length equals the address size, so the copy always fills
// the address.
template <class T>
RData address(Reader& r) {
    T a;
    auto b = r.take(a.addr.size());
    std::copy(b.begin(), b.end(), a.addr.begin());
    return a;
}

// The reader stands at the data's start, and read_record has checked that len bytes remain. Types
// whose data holds a name must end exactly at `end`.
std::expected<RData, DnsError> read_rdata(Reader& r, std::uint16_t type, std::size_t len) {
    const std::size_t end = r.pos() + len;
    auto bad = [](const char* text) { return fail(DnsError::Kind::BadData, text); };
    auto ends_here = [&](const char* text) -> std::optional<DnsError> {
        if (r.pos() != end) return DnsError{DnsError::Kind::BadData, text};
        return std::nullopt;
    };
    switch (static_cast<Type>(type)) {
        case Type::A:
            if (len != 4) return bad("A record data is not 4 bytes");
            return address<AData>(r);
        case Type::AAAA:
            if (len != 16) return bad("AAAA record data is not 16 bytes");
            return address<AaaaData>(r);
        case Type::PTR: {
            // Limited to `end`, so the name's own bytes stay inside the record data.
            auto n = r.name(end);
            if (!n) return std::unexpected(n.error());
            if (auto e = ends_here("PTR record data goes past its name")) return std::unexpected(*e);
            return PtrData{std::move(*n)};
        }
        case Type::SRV: {
            // Six bytes of fixed fields plus at least the root name's byte. With len checked
            // against the message, the three unchecked reads below cannot fail.
            if (len < 7) return bad("SRV record data too short");
            SrvData s;
            s.priority = *r.u16("SRV priority");
            s.weight = *r.u16("SRV weight");
            s.port = *r.u16("SRV port");
            auto n = r.name(end);
            if (!n) return std::unexpected(n.error());
            if (auto e = ends_here("SRV record data goes past its target")) return std::unexpected(*e);
            s.target = std::move(*n);
            return s;
        }
        case Type::TXT: {
            // A TXT record holds at least one string; encode refuses the empty form too.
            if (len == 0) return bad("empty TXT record data");
            TxtData t;
            while (r.pos() < end) {
                // A length byte, then that many bytes, which must end within the data. For
                // example, 03 61 62 63 gives one string "abc".
                std::size_t n = r.take(1)[0];
                if (r.pos() + n > end) return bad("TXT string goes past the record data");
                auto b = r.take(n);
                t.strings.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
            }
            return t;
        }
        default: {
            // Types without a form of their own keep their number and raw bytes, so they encode
            // back unchanged.
            auto b = r.take(len);
            return OpaqueData{type, Bytes(b.begin(), b.end())};
        }
    }
}

std::expected<Record, DnsError> read_record(Reader& r) {
    // A record's name may run up to the end of the message.
    auto name = r.name(r.pos() + r.left());
    if (!name) return std::unexpected(name.error());
    auto type = r.u16("record type");
    if (!type) return std::unexpected(type.error());
    auto klass = r.u16("record class");
    if (!klass) return std::unexpected(klass.error());
    auto ttl = r.u32("record TTL");
    if (!ttl) return std::unexpected(ttl.error());
    auto len = r.u16("record data length");
    if (!len) return std::unexpected(len.error());
    // Checked before read_rdata, so its take() calls never fall short.
    if (*len > r.left()) return fail(DnsError::Kind::Truncated, "record data goes past the message");
    auto data = read_rdata(r, *type, *len);
    if (!data) return std::unexpected(data.error());
    Record rec;
    rec.name = std::move(*name);
    rec.klass = *klass & CLASS_MASK;
    rec.cache_flush = (*klass & CLASS_TOP_BIT) != 0;
    rec.ttl = *ttl;
    rec.data = std::move(*data);
    return rec;
}

// ---- encoding ------------------------------------------------------------------------------------

class Writer {
  public:
    explicit Writer(bool compress) : compress_(compress) {}

    Bytes& out() { return out_; }

    // Checks every label and the total length before writing anything.
    std::optional<DnsError> name(const Name& n) {
        std::size_t wire_len = 1;
        for (const auto& l : n.labels) {
            if (l.empty()) return DnsError{DnsError::Kind::BadLabel, "empty label"};
            if (l.size() > MAX_LABEL) return DnsError{DnsError::Kind::BadLabel, "label longer than 63 bytes"};
            wire_len += 1 + l.size();
        }
        if (wire_len > MAX_NAME) return DnsError{DnsError::Kind::NameTooLong, "name longer than 255 bytes"};
        // Tries each suffix, longest first. For "c.a.b" after "a.b" was written at offset 12, the
        // suffix "a.b" is found and pointer C0 0C replaces the rest of the name.
        for (std::size_t i = 0; i < n.labels.size(); ++i) {
            if (compress_) {
                // Exact bytes as the key: a pointer must give back the very labels it stands for.
                std::string key;
                for (std::size_t j = i; j < n.labels.size(); ++j) {
                    key.push_back(static_cast<char>(n.labels[j].size()));
                    key += n.labels[j];
                }
                if (auto it = seen_.find(key); it != seen_.end()) {
                    os::ByteWriter(out_).u16(static_cast<std::uint16_t>(0xc000 | it->second));
                    return std::nullopt;
                }
                // Offsets beyond 14 bits cannot be pointer targets, so such suffixes are written
                // out in full.
                if (out_.size() <= MAX_POINTER_OFFSET) seen_.emplace(std::move(key), out_.size());
            }
            os::ByteWriter(out_).u8(static_cast<std::uint8_t>(n.labels[i].size())).raw(n.labels[i]);
        }
        // The root terminator is only written when no pointer ended the name.
        out_.push_back(0);
        return std::nullopt;
    }

    std::optional<DnsError> rdata(const RData& data) {
        struct Visit {
            Writer& w;
            std::optional<DnsError> operator()(const AData& a) {
                os::append(w.out_, a.addr);
                return std::nullopt;
            }
            std::optional<DnsError> operator()(const AaaaData& a) {
                os::append(w.out_, a.addr);
                return std::nullopt;
            }
            std::optional<DnsError> operator()(const PtrData& p) { return w.name(p.target); }
            std::optional<DnsError> operator()(const SrvData& s) {
                os::ByteWriter(w.out_).u16(s.priority).u16(s.weight).u16(s.port);
                return w.name(s.target);
            }
            std::optional<DnsError> operator()(const TxtData& t) {
                if (t.strings.empty()) return DnsError{DnsError::Kind::BadData, "TXT data without a string"};
                for (const auto& s : t.strings) {
                    if (s.size() > 255) return DnsError{DnsError::Kind::BadData, "TXT string over 255 bytes"};
                    os::ByteWriter(w.out_).u8(static_cast<std::uint8_t>(s.size())).raw(s);
                }
                return std::nullopt;
            }
            std::optional<DnsError> operator()(const OpaqueData& o) {
                if (known_type(o.type))
                    return DnsError{DnsError::Kind::BadData, "opaque data for a type with its own form"};
                os::append(w.out_, o.bytes);
                return std::nullopt;
            }
        };
        return std::visit(Visit{*this}, data);
    }

    // Writes a zero data length first, then patches it big-endian once the data's size is known.
    std::optional<DnsError> record(const Record& r) {
        if (auto e = name(r.name)) return e;
        os::ByteWriter(out_)
            .u16(r.type())
            .u16(static_cast<std::uint16_t>((r.klass & CLASS_MASK) | (r.cache_flush ? CLASS_TOP_BIT : 0)))
            .u32(r.ttl);
        std::size_t len_at = out_.size();
        os::ByteWriter(out_).u16(0);
        if (auto e = rdata(r.data)) return e;
        std::size_t len = out_.size() - len_at - 2;
        // Only opaque or TXT data can grow this large.
        if (len > 0xffff) return DnsError{DnsError::Kind::BadData, "record data over 65535 bytes"};
        out_[len_at] = static_cast<std::uint8_t>(len >> 8);
        out_[len_at + 1] = static_cast<std::uint8_t>(len);
        return std::nullopt;
    }

  private:
    bool compress_;
    Bytes out_;
    std::map<std::string, std::size_t> seen_;
};

}  // namespace

// Splits on every dot and drops empty labels, so "a..b." gives {a, b}, and "" or "." gives the
// root. Backslashes are kept as ordinary bytes. Lengths are checked only when a name is encoded.
Name Name::parse(std::string_view dotted) {
    Name n;
    while (!dotted.empty()) {
        auto dot = dotted.find('.');
        auto label = dotted.substr(0, dot);
        if (!label.empty()) n.labels.emplace_back(label);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return n;
}

// Compares label by label, ignoring ASCII case: "A.b" matches "a.B". A label holding a dot does
// not match the two labels it looks like.
bool same_name(const Name& a, const Name& b) {
    if (a.labels.size() != b.labels.size()) return false;
    for (std::size_t i = 0; i < a.labels.size(); ++i) {
        const auto& x = a.labels[i];
        const auto& y = b.labels[i];
        if (x.size() != y.size()) return false;
        for (std::size_t j = 0; j < x.size(); ++j) {
            if (lower(x[j]) != lower(y[j])) return false;
        }
    }
    return true;
}

// Escapes dots and backslashes within a label with a backslash, and other bytes outside 0x21–0x7e
// as three decimal digits: a space becomes \032. No trailing dot is added.
std::string to_string(const Name& name) {
    if (name.labels.empty()) return ".";
    std::string out;
    for (const auto& l : name.labels) {
        if (!out.empty()) out += '.';
        for (char c : l) {
            auto u = static_cast<unsigned char>(c);
            if (c == '.' || c == '\\') {
                out += '\\';
                out += c;
            } else if (u < 0x21 || u > 0x7e) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\%03u", u);
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out;
}

// Derived from which data the record holds; only opaque data carries its own number.
std::uint16_t Record::type() const {
    struct Visit {
        std::uint16_t operator()(const AData&) const { return static_cast<std::uint16_t>(Type::A); }
        std::uint16_t operator()(const AaaaData&) const { return static_cast<std::uint16_t>(Type::AAAA); }
        std::uint16_t operator()(const PtrData&) const { return static_cast<std::uint16_t>(Type::PTR); }
        std::uint16_t operator()(const SrvData&) const { return static_cast<std::uint16_t>(Type::SRV); }
        std::uint16_t operator()(const TxtData&) const { return static_cast<std::uint16_t>(Type::TXT); }
        std::uint16_t operator()(const OpaqueData& o) const { return o.type; }
    };
    return std::visit(Visit{}, data);
}

std::expected<Message, DnsError> decode(ByteView wire) {
    // The size is checked first, so the header's unchecked reads below cannot fail.
    if (wire.size() > MAX_MESSAGE) return fail(DnsError::Kind::Oversized, "message over 9000 bytes");
    if (wire.size() < HEADER_LEN) return fail(DnsError::Kind::Truncated, "truncated header");
    Reader r(wire);
    Message m;
    m.id = *r.u16("id");
    m.flags = *r.u16("flags");
    std::array<std::size_t, 4> counts{};
    for (auto& c : counts) c = *r.u16("count");
    // Each entry takes some bytes, so counts the rest of the message cannot hold are refused before
    // anything is read or reserved.
    if (counts[0] * MIN_QUESTION + (counts[1] + counts[2] + counts[3]) * MIN_RECORD > r.left())
        return fail(DnsError::Kind::CountTooLarge, "section counts larger than the message");
    m.questions.reserve(counts[0]);
    for (std::size_t i = 0; i < counts[0]; ++i) {
        // A question's name may run up to the end of the message.
        auto name = r.name(wire.size());
        if (!name) return std::unexpected(name.error());
        auto type = r.u16("question type");
        if (!type) return std::unexpected(type.error());
        auto klass = r.u16("question class");
        if (!klass) return std::unexpected(klass.error());
        m.questions.push_back(Question{std::move(*name), *type,
                                       static_cast<std::uint16_t>(*klass & CLASS_MASK),
                                       (*klass & CLASS_TOP_BIT) != 0});
    }
    for (auto [section, count] : {std::pair{&m.answers, counts[1]}, std::pair{&m.authority, counts[2]},
                                  std::pair{&m.additional, counts[3]}}) {
        section->reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            auto rec = read_record(r);
            if (!rec) return std::unexpected(rec.error());
            section->push_back(std::move(*rec));
        }
    }
    // Bytes left after the counted entries make the whole message invalid.
    if (r.left() != 0) return fail(DnsError::Kind::TrailingData, "bytes after the last record");
    return m;
}

// With compress set, repeated name suffixes are written as pointers to their first copy.
std::expected<Bytes, DnsError> encode(const Message& m, bool compress) {
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()}) {
        if (n > 0xffff) return fail(DnsError::Kind::CountTooLarge, "more than 65535 entries in a section");
    }
    Writer w(compress);
    auto& out = w.out();
    os::ByteWriter(out).u16(m.id).u16(m.flags);
    for (std::size_t n : {m.questions.size(), m.answers.size(), m.authority.size(), m.additional.size()})
        os::ByteWriter(out).u16(static_cast<std::uint16_t>(n));
    for (const auto& q : m.questions) {
        if (auto e = w.name(q.name)) return std::unexpected(*e);
        os::ByteWriter(out).u16(q.type).u16(
            static_cast<std::uint16_t>((q.klass & CLASS_MASK) | (q.unicast_response ? CLASS_TOP_BIT : 0)));
        // Once the output passes MAX_MESSAGE, nothing more is written, and the check at the end
        // refuses the message.
        if (out.size() > MAX_MESSAGE) break;
    }
    for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
        for (const auto& rec : *section) {
            if (out.size() > MAX_MESSAGE) break;
            if (auto e = w.record(rec)) return std::unexpected(*e);
        }
    }
    if (out.size() > MAX_MESSAGE) return fail(DnsError::Kind::Oversized, "message over 9000 bytes");
    // `out` is a reference into the writer, so without std::move the return would copy the buffer.
    return std::move(out);
}

}  // namespace qel::quic::dns
