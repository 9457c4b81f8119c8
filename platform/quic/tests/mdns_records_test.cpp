// The records of local-network discovery: names, what is published and answered, what a response
// may tell, and how long it is believed.
#include <gtest/gtest.h>

#include "mdns.hpp"

namespace qel::quic::detail::mdns {
namespace {

using namespace std::chrono_literals;

// The secret's first byte is n and its other 31 bytes are zero, so id_of(1) and id_of(2) come from
// secrets that differ only in their first byte.
EndpointId id_of(std::uint8_t n) { return endpoint_id_from_secret(std::array<std::uint8_t, 32>{n}); }

// Builds an IPv6 address from leading bytes and a final byte, with zeros between: v6({0xfe, 0x80},
// 1) is fe80::1 and v6({}, 1) is ::1. A 16-byte head would have its last byte overwritten by
// `last`.
std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint8_t> head, std::uint8_t last) {
    std::array<std::uint8_t, 16> b{};
    std::copy(head.begin(), head.end(), b.begin());
    b[15] = last;
    return b;
}

// Class IN, no cache-flush bit, and a TTL of 120 seconds unless one is given.
dns::Record a_record(dns::Name name, std::array<std::uint8_t, 4> addr, std::uint32_t ttl = 120) {
    return dns::Record{std::move(name), dns::CLASS_IN, false, ttl, dns::AData{addr}};
}

TEST(MdnsRecordsTest, IdentifierLabelsHaveOneSpellingAndIgnoreCase) {
    EndpointId id = id_of(1);
    std::string label = id_label(id);
    // 52 digits of five bits each hold 260 bits, which is the key's 256 plus four padding bits.
    EXPECT_EQ(label.size(), 52u);
    EXPECT_EQ(id_from_label(label), id);
    // An upper-case spelling must decode to the same identifier, because DNS compares names
    // without regard to case.
    std::string upper = label;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(id_from_label(upper), id);

    // The last digit holds the key's last bit and four zero bits: 'a' or 'q', nothing else.
    EXPECT_TRUE(label.back() == 'a' || label.back() == 'q');
    // Changing the last digit to 'b' sets a padding bit and would give the same key a second
    // spelling, so the parser refuses it.
    EXPECT_FALSE(id_from_label(label.substr(0, 51) + "b"));
    // One digit short, then one digit too many, then 52 characters ending in one the parser does
    // not take as a digit.
    EXPECT_FALSE(id_from_label(label.substr(1)));
    EXPECT_FALSE(id_from_label(label + "a"));
    EXPECT_FALSE(id_from_label(std::string(51, 'a') + "1"));
    EXPECT_EQ(id_label(EndpointId{}), std::string(52, 'a'));
}

TEST(MdnsRecordsTest, HostNamesCarryIdentifierAndPort) {
    EndpointId id = id_of(2);
    // host_name joins the identifier label and the port into one label under .local, and
    // parse_host_name gives both back.
    auto claim = parse_host_name(host_name(id, 4433));
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->id, id);
    EXPECT_EQ(claim->port, 4433);
    // The largest port survives the round trip.
    EXPECT_EQ(parse_host_name(host_name(id, 65535))->port, 65535);
    // Port 1 is accepted, and the .local suffix matches without regard to case.
    EXPECT_TRUE(parse_host_name(dns::Name::parse(id_label(id) + "-1.LOCAL")));

    const std::string l = id_label(id);
    // These are refused in turn: port zero, a leading zero (a second spelling of port 1), a port
    // past 65535, six digits, a non-digit, a dash with no digits, no dash, and another separator.
    for (const char* bad : {"-0", "-01", "-65536", "-123456", "-4a", "-", "4433", "_4433"}) {
        EXPECT_FALSE(parse_host_name(dns::Name::parse(l + bad + ".local"))) << bad;
    }
    // Only names directly under .local count, so another domain or an extra label in between is
    // refused.
    EXPECT_FALSE(parse_host_name(dns::Name::parse(l + "-1.example")));
    EXPECT_FALSE(parse_host_name(dns::Name::parse(l + "-1.x.local")));
    // The instance name carries the identifier but no port, so it is not a host name.
    EXPECT_FALSE(parse_host_name(instance_name(id)));
}

TEST(MdnsRecordsTest, PublishesBrowseServiceTextAndAddressRecords) {
    EndpointId id = id_of(3);
    // Four addresses: two IPv4 on port 4000, one link-local IPv6 on 4001, and one IPv4 on port 0,
    // which publishes nothing.
    auto records =
        records_for(id, {SocketAddr::v4({10, 0, 0, 1}, 4000), SocketAddr::v6(v6({0xfe, 0x80}, 1), 4001, 7, 3),
                         SocketAddr::v4({10, 0, 0, 2}, 4000), SocketAddr::v4({10, 0, 0, 3}, 0)});
    // One PTR, one SRV per distinct port (4000, 4001), one TXT, and one address record per address
    // with a nonzero port: 1 + 2 + 1 + 3 = 7.
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].name, service_name());
    EXPECT_EQ(std::get<dns::PtrData>(records[0].data).target, instance_name(id));
    // SRV records follow the order in which their ports first appear, and each points at the host
    // name of its own port.
    EXPECT_EQ(std::get<dns::SrvData>(records[1].data), (dns::SrvData{0, 0, 4000, host_name(id, 4000)}));
    EXPECT_EQ(std::get<dns::SrvData>(records[2].data), (dns::SrvData{0, 0, 4001, host_name(id, 4001)}));
    EXPECT_EQ(std::get<dns::TxtData>(records[3].data).strings,
              std::vector<std::string>{"id=" + to_string(id)});
    // Both port-4000 addresses sit under the single host name of that port, in the order given.
    EXPECT_EQ(records[4], a_record(host_name(id, 4000), {10, 0, 0, 1}));
    EXPECT_EQ(records[5], a_record(host_name(id, 4000), {10, 0, 0, 2}));
    EXPECT_EQ(std::get<dns::AaaaData>(records[6].data).addr, v6({0xfe, 0x80}, 1));
    for (const auto& r : records) {
        EXPECT_FALSE(r.cache_flush);
        // Types 16 (TXT) and 12 (PTR) take OTHER_TTL; SRV, A and AAAA, which carry a port or an
        // address, take HOST_TTL.
        EXPECT_EQ(r.ttl, (r.type() == 16 || r.type() == 12) ? OTHER_TTL : HOST_TTL);
    }
    // With no address left after port 0 is dropped, not even the PTR is published.
    EXPECT_TRUE(records_for(id, {SocketAddr::v4({10, 0, 0, 1}, 0)}).empty());
}

TEST(MdnsRecordsTest, AnswersOnlyItsOwnNamesAndLeavesOutKnownAnswers) {
    EndpointId id = id_of(4);
    auto ours = records_for(id, {SocketAddr::v4({10, 0, 0, 1}, 4000), SocketAddr::v4({10, 0, 0, 9}, 4002)});
    // ours: 0 PTR, 1 SRV 4000, 2 SRV 4002, 3 TXT, 4 A 10.0.0.1:4000, 5 A 10.0.0.9:4002
    auto ask = [](dns::Name name, std::uint16_t type, std::uint16_t klass = dns::CLASS_IN) {
        dns::Message q;
        q.questions.push_back(dns::Question{std::move(name), type, klass, false});
        return q;
    };
    // A browse (type 12) gets the PTR as its answer and every other record as additional, so one
    // round trip hands the querier the SRVs, the TXT and the addresses.
    auto browse = reply_to(ask(service_name(), 12), ours);
    EXPECT_EQ(browse.answers, (std::vector<std::size_t>{0}));
    EXPECT_EQ(browse.additional, (std::vector<std::size_t>{1, 2, 3, 4, 5}));

    // query_for asks for the instance's SRV records. The additional section carries only the
    // addresses their targets need, and no TXT.
    auto srv = reply_to(query_for(id), ours);
    EXPECT_EQ(srv.answers, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(srv.additional, (std::vector<std::size_t>{4, 5}));

    // Upper-casing the host label must not stop the match. Type 255 with CLASS_ANY then answers
    // only the A record of the 4002 host, not the one of 4000.
    dns::Name shouted = host_name(id, 4002);
    for (auto& c : shouted.labels[0]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(reply_to(ask(shouted, 255, dns::CLASS_ANY), ours).answers, (std::vector<std::size_t>{5}));
    // Type 16 at the instance name gives the TXT alone.
    EXPECT_EQ(reply_to(ask(instance_name(id), 16), ours).answers, (std::vector<std::size_t>{3}));

    // Names of another identifier get nothing.
    EXPECT_TRUE(reply_to(query_for(id_of(5)), ours).empty());
    EXPECT_TRUE(reply_to(ask(instance_name(id), 33, 3), ours).empty());  // another class
    // A type this host lacks gets no answer, negative or otherwise; the host of port 4000 has only
    // an A record.
    EXPECT_TRUE(reply_to(ask(host_name(id, 4000), 28), ours).empty());   // no AAAA here

    // The querier holds the SRV of port 4000 with half its TTL left, that of 4002 with less.
    dns::Message known = query_for(id);
    // Known answers travel in the query's answer section, carrying the TTL the querier still
    // holds.
    known.answers.push_back(ours[1]);
    known.answers.back().ttl = HOST_TTL / 2;
    known.answers.push_back(ours[2]);
    known.answers.back().ttl = HOST_TTL / 2 - 1;
    // An SRV held with at least HOST_TTL / 2 left is left out. Port 4002's, one second under half,
    // is sent again.
    auto rest = reply_to(known, ours);
    EXPECT_EQ(rest.answers, (std::vector<std::size_t>{2}));
    EXPECT_EQ(rest.additional, (std::vector<std::size_t>{5}));  // only the address the answer needs
}

TEST(MdnsRecordsTest, AnAddressIsHeardOnlyForTheIdentifierItsNameClaimsAndOnlyWhenDialable) {
    EndpointId id = id_of(6);
    EndpointId other = id_of(7);
    // A /64 mask: the first 8 of its 16 bytes are all ones.
    std::array<std::uint8_t, 16> prefix64{};
    std::fill_n(prefix64.begin(), 8, 0xff);
    Arrival eth{3,
                false,
                {{10, 0, 0, 255}},
                {{SocketAddr::v4({10, 0, 0, 7}, 0), SocketAddr::v4({255, 255, 255, 0}, 0)},
                 {SocketAddr::v6(v6({0x20, 0x01, 0x0d, 0xb8}, 7), 0), SocketAddr::v6(prefix64, 0)}}};
    Arrival lo{
        1,
        true,
        {},
        {{SocketAddr::v4({127, 0, 0, 1}, 0), SocketAddr::v4({255, 0, 0, 0}, 0)},
         {SocketAddr::v6(v6({}, 1), 0), SocketAddr::v6(v6({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                                          0xff),
                                                       0)}}};
    // Zero in the first field and no addresses of its own, so a link-local address has no link to
    // be bound to.
    Arrival nowhere{0, false, {}, {}};
    struct Case {
        const char* what;
        dns::Record record;
        const Arrival& where;
        std::optional<SocketAddr> heard;
    };
    auto aaaa = [](dns::Name n, std::array<std::uint8_t, 16> a) {
        return dns::Record{std::move(n), dns::CLASS_IN, false, 120, dns::AaaaData{a}};
    };
    const dns::Name host = host_name(id, 4000);
    // Every expected port is 4000, taken from the host name, because the response carries no SRV.
    const std::vector<Case> cases = {
        {"an address", a_record(host, {10, 0, 0, 1}), eth, SocketAddr::v4({10, 0, 0, 1}, 4000)},
        {"a routable IPv6 address", aaaa(host, v6({0x20, 0x01, 0x0d, 0xb8}, 1)), eth,
         SocketAddr::v6(v6({0x20, 0x01, 0x0d, 0xb8}, 1), 4000)},
        {"a link-local address gets the link", aaaa(host, v6({0xfe, 0x80}, 1)), eth,
         SocketAddr::v6(v6({0xfe, 0x80}, 1), 4000, 0, 3)},
        {"a link-local address from nowhere", aaaa(host, v6({0xfe, 0x80}, 1)), nowhere, {}},
        {"loopback from the network", a_record(host, {127, 0, 0, 1}), eth, {}},
        {"IPv6 loopback from the network", aaaa(host, v6({}, 1)), eth, {}},
        {"loopback on loopback", a_record(host, {127, 0, 0, 1}), lo, SocketAddr::v4({127, 0, 0, 1}, 4000)},
        {"the unspecified address", a_record(host, {0, 0, 0, 0}), eth, {}},
        {"\"this network\"", a_record(host, {0, 1, 2, 3}), eth, {}},
        {"multicast", a_record(host, {224, 0, 0, 251}), eth, {}},
        {"reserved", a_record(host, {240, 0, 0, 1}), eth, {}},
        {"broadcast", a_record(host, {255, 255, 255, 255}), eth, {}},
        {"the link's broadcast", a_record(host, {10, 0, 0, 255}), eth, {}},
        {"IPv6 multicast", aaaa(host, v6({0xff, 0x02}, 0xfb)), eth, {}},
        {"IPv4-mapped IPv6", aaaa(host, v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10}, 1)), eth, {}},
        // An endpoint names the addresses it has on the link it answers on: anything beyond the link
        // would make our dial send its packets wherever a forged answer points.
        {"an address beyond the link", a_record(host, {192, 0, 2, 1}), eth, {}},
        {"an IPv6 address of another network", aaaa(host, v6({0x20, 0x01, 0x0d, 0xb9}, 1)), eth, {}},
        {"a network address on another link", a_record(host, {10, 0, 0, 1}), lo, {}},
        {"an address under the instance name", a_record(instance_name(id), {10, 0, 0, 1}), eth, {}},
        {"an address under a name without a port",
         a_record(dns::Name::parse(id_label(id) + ".local"), {10, 0, 0, 1}),
         eth,
         {}},
        {"another class", dns::Record{host, 3, false, 120, dns::AData{{10, 0, 0, 1}}}, eth, {}},
    };
    for (const auto& c : cases) {
        // A response holding only this one record; heard_addresses reads both the identifier and
        // the port from the record's name.
        dns::Message m = response({c.record});
        auto heard = heard_addresses(m, c.where);
        // An absent `heard` means the record must yield no address at all.
        if (!c.heard) {
            EXPECT_TRUE(heard.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(heard.size(), 1u) << c.what;
        EXPECT_EQ(heard[0].id, id) << c.what;
        EXPECT_EQ(heard[0].addr, *c.heard) << c.what;
    }

    // Records of two endpoints in one response: each address goes to the identifier its name claims,
    // whatever the SRV records around it say.
    dns::Message mixed = response(records_for(id, {SocketAddr::v4({10, 0, 0, 1}, 4000)}));
    // The other endpoint's records replace the additional section.
    auto theirs = records_for(other, {SocketAddr::v4({10, 0, 0, 2}, 5000)});
    mixed.additional = theirs;
    // The port-4000 SRV now targets the other endpoint's host, yet id's A record is still heard
    // for id at port 4000.
    std::get<dns::SrvData>(mixed.answers[1].data).target = host_name(other, 5000);
    // A round trip through the wire form, so the check covers what a socket would deliver.
    auto wire = dns::encode(mixed);
    ASSERT_TRUE(wire);
    auto back = dns::decode(*wire);
    ASSERT_TRUE(back);
    auto heard = heard_addresses(*back, eth);
    // One address per endpoint, answers first, then additional.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].id, id);
    EXPECT_EQ(heard[0].addr, SocketAddr::v4({10, 0, 0, 1}, 4000));
    EXPECT_EQ(heard[1].id, other);
    EXPECT_EQ(heard[1].addr, SocketAddr::v4({10, 0, 0, 2}, 5000));
}

TEST(MdnsRecordsTest, CacheKeepsAnAddressForItsTtlAndNoLonger) {
    const Time t0{};
    EndpointId id = id_of(8);
    const SocketAddr a = SocketAddr::v4({10, 0, 0, 1}, 4000);
    const SocketAddr b = SocketAddr::v4({10, 0, 0, 2}, 4000);
    Cache c;
    // TTL 120 from t0 lasts until t0 + 120 s, and that instant already counts as expired.
    c.add(Heard{id, a, 120, false}, t0);
    EXPECT_EQ(c.lookup(id, t0 + 119s), std::vector<SocketAddr>{a});
    EXPECT_TRUE(c.lookup(id, t0 + 120s).empty());
    EXPECT_TRUE(c.lookup(id_of(9), t0).empty());

    // Heard again: a new lifetime; a lifetime over MAX_CACHED_TTL is cut.
    c.add(Heard{id, a, 120, false}, t0);
    // Heard again at 100 s, the entry now ends at 220 s, so 219 s still finds it.
    c.add(Heard{id, a, 120, false}, t0 + 100s);
    EXPECT_FALSE(c.lookup(id, t0 + 219s).empty());
    // 0xffffffff seconds is cut to MAX_CACHED_TTL from t0. By then `a`, which ended at 220 s, is
    // gone, so only `b` is found.
    c.add(Heard{id, b, 0xffffffff, false}, t0);
    EXPECT_EQ(c.lookup(id, t0 + std::chrono::seconds(MAX_CACHED_TTL) - 1s), std::vector<SocketAddr>{b});
    EXPECT_TRUE(c.lookup(id, t0 + std::chrono::seconds(MAX_CACHED_TTL)).empty());

    // A goodbye leaves a second; one for an address never heard adds nothing.
    Cache g;
    g.add(Heard{id, a, 120, false}, t0);
    // A TTL of 0 keeps `a` until 11 s, exclusive, so 10.999 s still finds it.
    g.add(Heard{id, a, 0, false}, t0 + 10s);
    // A goodbye for `b`, which was never heard, creates no entry.
    g.add(Heard{id, b, 0, false}, t0 + 10s);
    EXPECT_EQ(g.lookup(id, t0 + 10s + 999ms), std::vector<SocketAddr>{a});
    EXPECT_TRUE(g.lookup(id, t0 + 11s).empty());

    // Cache-flush: older addresses of the same name and family go a second later, a fresh one stays.
    Cache f;
    f.add(Heard{id, a, 120, false}, t0);
    // `b` arrives with cache-flush set. `a`, same identifier and same family, is kept one more
    // second, until 6 s exclusive.
    f.add(Heard{id, b, 120, true}, t0 + 5s);
    EXPECT_EQ(f.lookup(id, t0 + 5s), (std::vector<SocketAddr>{a, b}));
    EXPECT_EQ(f.lookup(id, t0 + 6s), std::vector<SocketAddr>{b});

    // Bounded: a flood of names pushes out the entries closest to expiry, never grows the cache.
    Cache full;
    // The single long-lived entry: 4000 s, against 60 s for every flood entry.
    full.add(Heard{id, a, 4000, false}, t0);
    // MAX_CACHE_ENTRIES + 10 distinct addresses of another identifier (ports 1, 2, …), all added
    // at t0.
    for (std::uint16_t i = 0; i < MAX_CACHE_ENTRIES + 10; ++i)
        full.add(
            Heard{id_of(10), SocketAddr::v4({10, 1, 0, 1}, static_cast<std::uint16_t>(i + 1)), 60, false},
            t0);
    // The cache stays at its limit. The 60-second entries, closest to expiry, are the ones pushed
    // out, so `a` survives.
    EXPECT_EQ(full.size(), MAX_CACHE_ENTRIES);
    EXPECT_EQ(full.lookup(id, t0), std::vector<SocketAddr>{a});
}

}  // namespace
}  // namespace qel::quic::detail::mdns
