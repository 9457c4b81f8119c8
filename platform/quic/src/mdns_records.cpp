// The records of local-network discovery: names, what an endpoint publishes, what answers a query,
// what a response tells, and the cache of what was heard.
#include <algorithm>

#include "mdns.hpp"

namespace qel::quic::detail::mdns {

namespace {

constexpr char BASE32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t ID_LABEL_LEN = 52;  // 256 bits in 5-bit digits, the last one padded with zeros

std::uint16_t type_of(dns::Type t) { return static_cast<std::uint16_t>(t); }

// Builds a name with `first` as its leading label and the labels of `rest` after it. For example,
// a 52-character label in front of _qel._udp.local gives the instance name.
dns::Name with_suffix(std::string first, const dns::Name& rest) {
    dns::Name n;
    n.labels.push_back(std::move(first));
    n.labels.insert(n.labels.end(), rest.labels.begin(), rest.labels.end());
    return n;
}

const dns::Name& local_domain() {
    static const dns::Name n = dns::Name::parse("local");
    return n;
}

// The variant indices are compared first, so the std::get calls on `b` below always find the
// alternative they ask for. PTR and SRV targets are compared with dns::same_name, and every other
// kind of data with operator==.
bool same_data(const dns::RData& a, const dns::RData& b) {
    if (a.index() != b.index()) return false;
    if (const auto* p = std::get_if<dns::PtrData>(&a))
        return dns::same_name(p->target, std::get<dns::PtrData>(b).target);
    if (const auto* s = std::get_if<dns::SrvData>(&a)) {
        const auto& t = std::get<dns::SrvData>(b);
        return s->priority == t.priority && s->weight == t.weight && s->port == t.port &&
               dns::same_name(s->target, t.target);
    }
    return a == b;
}

// A question matches a record when its class is IN or ANY, its type is ANY or the record's type,
// and its name equals the record's name under dns::same_name.
bool answers(const dns::Question& q, const dns::Record& r) {
    if (q.klass != dns::CLASS_IN && q.klass != dns::CLASS_ANY) return false;
    if (q.type != type_of(dns::Type::ANY) && q.type != r.type()) return false;
    return dns::same_name(q.name, r.name);
}

}  // namespace

// ---- names ---------------------------------------------------------------------------------------

std::string id_label(const EndpointId& id) {
    // Bits are fed in 8 at a time, and a 5-bit digit is emitted whenever at least 5 are held. Only
    // the low `bits` bits of `acc` matter, so the bits shifted out of the top are never read. The
    // 32 bytes give 256 bits: 51 digits come out in the loop and one bit is left over.
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : id.bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(BASE32[(acc >> bits) & 31]);
        }
    }
    // The leftover bits are moved to the top of a final digit, with zeros below them. For example,
    // a single leftover 1 bit becomes 16, which is 'q'.
    if (bits > 0) out.push_back(BASE32[(acc << (5 - bits)) & 31]);
    return out;
}

// This is the inverse of id_label. Each digit adds 5 bits, and a byte is written whenever 8 are
// held. The 52 digits carry 260 bits, which fill exactly 32 bytes and leave 4 padding bits in
// `acc`.
std::optional<EndpointId> id_from_label(std::string_view label) {
    if (label.size() != ID_LABEL_LEN) return std::nullopt;
    EndpointId id;
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t at = 0;
    for (char c : label) {
        // Uppercase digits are folded to lowercase, so a label that some resolver changed in case
        // still decodes to the same identifier.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const char* d = std::find(BASE32, BASE32 + 32, c);
        if (d == BASE32 + 32) return std::nullopt;
        acc = (acc << 5) | static_cast<std::uint32_t>(d - BASE32);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            id.bytes[at++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    // One spelling per identifier: the padding bits of the last digit are zero.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return id;
}

dns::Name service_name() { return dns::Name::parse("_qel._udp.local"); }

dns::Name instance_name(const EndpointId& id) { return with_suffix(id_label(id), service_name()); }

// The label is the identifier label, a dash and the port in decimal with no leading zeros, and it
// is placed under local. parse_host_name accepts exactly this spelling.
dns::Name host_name(const EndpointId& id, std::uint16_t port) {
    return with_suffix(id_label(id) + "-" + std::to_string(port), local_domain());
}

// Accepts only a two-label name whose second label is local. The first label must be a valid
// 52-digit identifier, then '-', then one to five decimal digits with no leading zero that give a
// port from 1 to 65535.
std::optional<HostClaim> parse_host_name(const dns::Name& name) {
    if (name.labels.size() != 2 || !dns::same_name(dns::Name{{name.labels[1]}}, local_domain()))
        return std::nullopt;
    const std::string& l = name.labels[0];
    // Requiring at least ID_LABEL_LEN + 2 characters guarantees one or more digits after the dash,
    // so reading digits[0] below stays within the string.
    if (l.size() < ID_LABEL_LEN + 2 || l[ID_LABEL_LEN] != '-') return std::nullopt;
    auto id = id_from_label(std::string_view(l).substr(0, ID_LABEL_LEN));
    if (!id) return std::nullopt;
    std::string_view digits = std::string_view(l).substr(ID_LABEL_LEN + 1);
    // Five digits at most keep the value at or below 99999, so the accumulation in the loop cannot
    // overflow. A leading zero is rejected to keep one spelling per port, so "-0443" fails here
    // and "-70000" fails at the range check.
    if (digits.size() > 5 || digits[0] == '0') return std::nullopt;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    return HostClaim{*id, static_cast<std::uint16_t>(port)};
}

// ---- records -------------------------------------------------------------------------------------

std::vector<dns::Record> records_for(const EndpointId& id, const std::vector<SocketAddr>& addrs) {
    // Addresses are deduplicated and sorted through the set. IPv6 addresses are rebuilt from their
    // bytes and port alone, so two addresses that differ only in scope become one entry.
    std::vector<dns::Record> out;
    std::set<SocketAddr> used;
    for (const auto& a : addrs) {
        // The limit counts distinct usable addresses, not input entries: duplicates and skipped
        // addresses do not use up any of the 32 slots.
        if (used.size() == MAX_ADDRS_PER_INTERFACE) break;
        if (a.port() == 0 || a.is_unspecified()) continue;
        // A record holds the address bytes only: scope and flow information stay behind.
        std::array<std::uint8_t, 16> b{};
        std::copy(a.addr_bytes().begin(), a.addr_bytes().end(), b.begin());
        used.insert(a.is_v4() ? a : SocketAddr::v6(b, a.port()));
    }
    // With no usable address nothing is published at all, not even the PTR or TXT record.
    if (used.empty()) return out;
    const dns::Name instance = instance_name(id);
    auto record = [](dns::Name name, std::uint32_t ttl, dns::RData data) {
        return dns::Record{std::move(name), dns::CLASS_IN, false, ttl, std::move(data)};
    };
    // Records are laid out in a fixed order: PTR, one SRV per distinct port, TXT, then one A or
    // AAAA per address. reply_to identifies records by their index in this vector.
    out.push_back(record(service_name(), OTHER_TTL, dns::PtrData{instance}));
    std::set<std::uint16_t> ports;
    for (const auto& a : used) ports.insert(a.port());
    for (auto port : ports)
        out.push_back(record(instance, HOST_TTL, dns::SrvData{0, 0, port, host_name(id, port)}));
    out.push_back(record(instance, OTHER_TTL, dns::TxtData{{"id=" + to_string(id)}}));
    for (const auto& a : used) {
        auto b = a.addr_bytes();
        dns::RData data;
        if (a.is_v4()) {
            dns::AData d;
            std::copy(b.begin(), b.end(), d.addr.begin());
            data = d;
        } else {
            dns::AaaaData d;
            std::copy(b.begin(), b.end(), d.addr.begin());
            data = d;
        }
        out.push_back(record(host_name(id, a.port()), HOST_TTL, data));
    }
    return out;
}

// Record indices matching any question are gathered into a set, so a record asked for by several
// questions is answered once.
Reply reply_to(const dns::Message& query, const std::vector<dns::Record>& ours) {
    Reply r;
    std::set<std::size_t> chosen;
    for (const auto& q : query.questions) {
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (answers(q, ours[i])) chosen.insert(i);
        }
    }
    // Known answers: the querier already holds these with at least half their lifetime left.
    std::erase_if(chosen, [&](std::size_t i) {
        return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
            return k.type() == ours[i].type() && dns::same_name(k.name, ours[i].name) &&
                   same_data(k.data, ours[i].data) && k.ttl >= ours[i].ttl / 2;
        });
    });
    // Additional records are derived only from the answers that survive suppression, and none of
    // them repeats an answer. A record dropped as a known answer can still come back here as
    // additional data of another answer.
    std::set<std::size_t> extra;
    for (std::size_t i : chosen) {
        const auto& a = ours[i];
        for (std::size_t j = 0; j < ours.size(); ++j) {
            const auto& b = ours[j];
            bool wanted = false;
            if (std::holds_alternative<dns::PtrData>(a.data)) {
                // A browse answer brings everything needed to reach the instance.
                wanted = !std::holds_alternative<dns::PtrData>(b.data);
            } else if (const auto* srv = std::get_if<dns::SrvData>(&a.data)) {
                wanted = (b.type() == type_of(dns::Type::A) || b.type() == type_of(dns::Type::AAAA)) &&
                         dns::same_name(b.name, srv->target);
            }
            if (wanted && !chosen.contains(j)) extra.insert(j);
        }
    }
    r.answers.assign(chosen.begin(), chosen.end());
    r.additional.assign(extra.begin(), extra.end());
    return r;
}

// Every record goes into the answer section with the response and authoritative flags set. Passing
// a ttl of 0, for example, turns the whole set into goodbyes.
dns::Message response(const std::vector<dns::Record>& records, std::optional<std::uint32_t> ttl) {
    dns::Message m;
    m.flags = dns::Message::FLAG_RESPONSE | dns::Message::FLAG_AUTHORITATIVE;
    m.answers = records;
    if (ttl) {
        for (auto& r : m.answers) r.ttl = *ttl;
    }
    return m;
}

// The query asks a single class-IN question for the SRV record of the instance name, with the
// question's last field left false. The addresses come back as additional A and AAAA records.
dns::Message query_for(const EndpointId& id) {
    dns::Message m;
    m.questions.push_back(dns::Question{instance_name(id), type_of(dns::Type::SRV), dns::CLASS_IN, false});
    return m;
}

// ---- what a response tells -----------------------------------------------------------------------

bool dialable(const SocketAddr& a, const Arrival& where) {
    if (a.port() == 0 || a.is_unspecified()) return false;
    auto b = a.addr_bytes();
    if (a.is_v4()) {
        // Rejects IPv4 addresses whose first byte is 0 or 224 and above. The interface's broadcast
        // addresses are then excluded by exact match.
        if (b[0] == 0 || b[0] >= 224) return false;  // "this network", multicast, reserved, broadcast
        std::array<std::uint8_t, 4> v4{b[0], b[1], b[2], b[3]};
        if (std::find(where.broadcast.begin(), where.broadcast.end(), v4) != where.broadcast.end())
            return false;
        return (!a.is_loopback() || where.loopback) && on_link(a, where.networks);
    }
    if (b[0] == 0xff) return false;  // multicast
    static constexpr std::array<std::uint8_t, 12> MAPPED{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(MAPPED.begin(), MAPPED.end(), b.begin())) return false;  // our IPv6 sockets are v6-only
    // This checks for fe80::/10: the first byte is 0xfe and the top two bits of the second byte
    // are 10. So fe80 and febf match, while fec0 does not.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80 && a.scope_id() == 0) return false;  // link-local needs a scope
    return (!a.is_loopback() || where.loopback) && on_link(a, where.networks);
}

bool on_link(const SocketAddr& addr, const std::vector<std::pair<SocketAddr, SocketAddr>>& networks) {
    auto f = addr.addr_bytes();
    if (addr.is_v6() && f[0] == 0xfe && (f[1] & 0xc0) == 0x80) return true;
    for (const auto& [net, mask] : networks) {
        if (net.is_v6() != addr.is_v6()) continue;
        auto a = net.addr_bytes();
        auto m = mask.addr_bytes();
        bool match = true;
        for (std::size_t i = 0; i < a.size() && match; ++i) match = (a[i] & m[i]) == (f[i] & m[i]);
        if (match) return true;
    }
    return false;
}

// Every section of the response is read, not only the answers. The port comes from the record's
// name, and the identifier that name claims is the only one the address is credited to.
std::vector<Heard> heard_addresses(const dns::Message& m, const Arrival& where) {
    std::vector<Heard> out;
    for (const auto* section : {&m.answers, &m.authority, &m.additional}) {
        for (const auto& r : *section) {
            if (r.klass != dns::CLASS_IN) continue;
            const auto* a4 = std::get_if<dns::AData>(&r.data);
            const auto* a6 = std::get_if<dns::AaaaData>(&r.data);
            if (a4 == nullptr && a6 == nullptr) continue;
            auto claim = parse_host_name(r.name);
            if (!claim) continue;
            SocketAddr addr;
            if (a4 != nullptr) {
                addr = SocketAddr::v4(a4->addr, claim->port);
            } else {
                bool link_local = a6->addr[0] == 0xfe && (a6->addr[1] & 0xc0) == 0x80;
                // A link-local address is given the arrival interface as its scope, which lets
                // dialable accept it. Other IPv6 addresses keep scope 0.
                addr = SocketAddr::v6(a6->addr, claim->port, 0, link_local ? where.ifindex : 0);
            }
            if (!dialable(addr, where)) continue;
            out.push_back(Heard{claim->id, addr, r.ttl, r.cache_flush});
        }
    }
    return out;
}

// ---- cache ---------------------------------------------------------------------------------------

void Cache::purge(Time now) {
    std::erase_if(entries_, [&](const Entry& e) { return e.expiry <= now; });
}

// Purging first means that the size limit below counts only live entries.
void Cache::add(const Heard& h, Time now) {
    purge(now);
    const Time soon = now + std::chrono::seconds(1);
    if (h.cache_flush) {
        // The sender says this is the whole set for the name: older ones go a second from now.
        for (auto& e : entries_) {
            // Entries heard within the last second are spared, so addresses sent in the same burst
            // do not flush each other. For example, if A is added at t and B arrives with the
            // flush bit at t+0.5, A is kept. If B arrives at t+3, A expires at t+4.
            if (e.id == h.id && e.addr.port() == h.addr.port() && e.addr.is_v6() == h.addr.is_v6() &&
                e.addr != h.addr && e.added + std::chrono::seconds(1) < now)
                e.expiry = std::min(e.expiry, soon);
        }
    }
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.id == h.id && e.addr == h.addr; });
    // A goodbye only shortens an existing entry; an address that was not cached is not added.
    if (h.ttl == 0) {
        if (it != entries_.end()) it->expiry = std::min(it->expiry, soon);
        return;
    }
    Time expiry = now + std::chrono::seconds(std::min(h.ttl, MAX_CACHED_TTL));
    // A repeat sets the new expiry even when it is earlier than the old one, and resets `added`.
    if (it != entries_.end()) {
        it->expiry = expiry;
        it->added = now;
        return;
    }
    // When the cache is full, the entry closest to expiry is evicted to make room.
    if (entries_.size() >= MAX_CACHE_ENTRIES) {
        auto first = std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.expiry < b.expiry; });
        entries_.erase(first);
    }
    entries_.push_back(Entry{h.id, h.addr, expiry, now});
}

// The addresses come back deduplicated and in SocketAddr order, regardless of the order they were
// heard in.
std::vector<SocketAddr> Cache::lookup(const EndpointId& id, Time now) {
    purge(now);
    std::set<SocketAddr> found;
    for (const auto& e : entries_) {
        if (e.id == id) found.insert(e.addr);
    }
    return {found.begin(), found.end()};
}

}  // namespace qel::quic::detail::mdns
