// Local-network discovery by multicast DNS: an endpoint announces its identifier and direct
// addresses on the links it is bound on, answers queries for them, and finds other endpoints by
// identifier.
//
// Records of the endpoint with identifier I (B = I in lowercase base32 without padding, 52
// characters, one label) on one interface, for its addresses on that interface:
//
//   _qel._udp.local      PTR  B._qel._udp.local                  TTL 4500  (DNS-SD browsing)
//   B._qel._udp.local    SRV  0 0 P B-P.local                    TTL 120   (one per port P)
//   B._qel._udp.local    TXT  "id=<64 hex digits of I>"          TTL 4500
//   B-P.local            A    a / AAAA a                         TTL 120   (one per address a:P)
//
// The host name B-P carries both the identifier and the port, so one A or AAAA record alone gives a
// whole socket address of the endpoint it names, and the sockets of one endpoint may have different
// ports. A lookup asks for the SRV record of B._qel._udp.local and takes the addresses from the
// A/AAAA records in the response; an address counts only for the identifier its own record's name
// claims. Nothing here is trusted further: the QUIC handshake proves the key.
//
// No record carries the cache-flush bit and names are not probed for conflicts: one identifier
// may be announced by several machines at once (the meet endpoints of one subnet and step), and
// each of them is a right answer.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "discovery.hpp"
#include "qel/quic/dns.hpp"
#include "sockaddr.hpp"
#include "strand.hpp"

namespace qel::quic::detail::mdns {

inline constexpr std::uint16_t PORT = 5353;
inline constexpr std::uint32_t HOST_TTL = 120;    // records that name addresses
inline constexpr std::uint32_t OTHER_TTL = 4500;  // the others
// How long a lookup waits for an answer; a query is repeated after QUERY_INTERVAL, then at
// doubling intervals while the same identifier is still being asked for.
inline constexpr auto LOOKUP_WAIT = std::chrono::milliseconds(1500);
inline constexpr auto QUERY_INTERVAL = std::chrono::seconds(1);
inline constexpr auto MAX_QUERY_INTERVAL = std::chrono::minutes(60);
// A record is multicast at most once a second on an interface; responses to queries wait a
// random 20 to 120 ms so that several responders do not answer at once.
inline constexpr auto MIN_REPEAT = std::chrono::seconds(1);
inline constexpr auto MIN_RESPONSE_DELAY = std::chrono::milliseconds(20);
inline constexpr auto MAX_RESPONSE_DELAY = std::chrono::milliseconds(120);
inline constexpr auto ANNOUNCE_REPEAT = std::chrono::seconds(1);
inline constexpr auto RESCAN_INTERVAL = std::chrono::seconds(10);
inline constexpr std::uint32_t MAX_CACHED_TTL = OTHER_TTL;
inline constexpr std::size_t MAX_CACHE_ENTRIES = 256;
inline constexpr std::size_t MAX_QUESTIONS = 64;
inline constexpr std::size_t MAX_ADDRS_PER_INTERFACE = 32;
inline constexpr std::uint32_t LEGACY_TTL = 10;
inline constexpr int MAX_LEGACY_REPLIES_PER_SECOND = 20;

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// ---- names ---------------------------------------------------------------------------------------

std::string id_label(const EndpointId& id);
std::optional<EndpointId> id_from_label(std::string_view label);
dns::Name service_name();
dns::Name instance_name(const EndpointId& id);
dns::Name host_name(const EndpointId& id, std::uint16_t port);

struct HostClaim {
    EndpointId id;
    std::uint16_t port = 0;
};
std::optional<HostClaim> parse_host_name(const dns::Name& name);

// ---- records -------------------------------------------------------------------------------------

// What an endpoint publishes on one interface, given its addresses there (at most
// MAX_ADDRS_PER_INTERFACE are used).
std::vector<dns::Record> records_for(const EndpointId& id, const std::vector<SocketAddr>& addrs);

// Which of `ours` answer `query` (indices into `ours`), less those the query already lists with at
// least half their TTL, and the records to add as additional data.
struct Reply {
    std::vector<std::size_t> answers;
    std::vector<std::size_t> additional;
    bool empty() const { return answers.empty(); }
};
Reply reply_to(const dns::Message& query, const std::vector<dns::Record>& ours);

// A response made of `records` (with their TTLs replaced by `ttl` when given).
dns::Message response(const std::vector<dns::Record>& records, std::optional<std::uint32_t> ttl = {});
// The query for the endpoint `id`.
dns::Message query_for(const EndpointId& id);

// Where a packet came in: link-local IPv6 addresses get this interface as their scope, loopback
// addresses are taken only on a loopback interface, broadcast addresses never, and others only within
// the interface's networks (an endpoint names the addresses it has on the link it answers on).
struct Arrival {
    unsigned ifindex = 0;
    bool loopback = false;
    std::vector<std::array<std::uint8_t, 4>> broadcast;
    std::vector<std::pair<SocketAddr, SocketAddr>> networks;  // the interface's addresses and netmasks
};
bool dialable(const SocketAddr& addr, const Arrival& where);
// Whether `addr` is on a link with these addresses and netmasks: link-local IPv6, or within one of them.
bool on_link(const SocketAddr& addr, const std::vector<std::pair<SocketAddr, SocketAddr>>& networks);

struct Heard {
    EndpointId id;
    SocketAddr addr;
    std::uint32_t ttl = 0;
    bool cache_flush = false;
};
// The endpoint addresses a response names, each for the identifier of its own record's name.
std::vector<Heard> heard_addresses(const dns::Message& response, const Arrival& where);

// Heard addresses, each kept for its TTL (at most MAX_CACHED_TTL) and no longer; a goodbye (TTL 0)
// leaves an entry one more second.
class Cache {
  public:
    void add(const Heard& heard, Time now);
    std::vector<SocketAddr> lookup(const EndpointId& id, Time now);
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        EndpointId id;
        SocketAddr addr;
        Time expiry;
        Time added;
    };
    void purge(Time now);
    std::vector<Entry> entries_;
};

// ---- the responder and querier of one endpoint ---------------------------------------------------

// An up, multicast-capable interface and its addresses.
struct Interface {
    unsigned index = 0;
    bool loopback = false;
    std::vector<std::pair<SocketAddr, SocketAddr>> addrs;  // address (port 0), netmask
    std::vector<std::array<std::uint8_t, 4>> broadcast;
};
std::map<unsigned, Interface> scan_interfaces();

// Works on the strand of the executor it is given (the endpoint's own strand, so that what the
// endpoint asks of it on that strand is done before the call returns), or on a strand of its own on
// any other executor. The endpoint calls publish on bind and whenever its addresses change, withdraw
// when it closes, and resolve to look up identifiers it has no address for.
class Responder : public std::enable_shared_from_this<Responder> {
  public:
    explicit Responder(const asio::any_io_executor& ex);
    ~Responder();

    // `addrs`: the endpoint's direct addresses; an unspecified address stands for every interface
    // of its family. Opens the sockets on first use; announces what changed.
    void publish(const EndpointId& self, std::vector<SocketAddr> addrs);
    // Says goodbye and closes the sockets; nothing is sent or answered afterwards.
    void withdraw();
    // The direct addresses known for `id`, waiting at most LOOKUP_WAIT for an answer.
    asio::awaitable<std::vector<SocketAddr>> resolve(EndpointId id);

  private:
    struct Link {
        Interface iface;
        std::vector<dns::Record> records;
    };
    // A response to queries on one interface and family, sent when `due` comes.
    struct Pending {
        std::set<std::size_t> answers;
        std::set<std::size_t> additional;
        Time due{};
        Time last_sent{};
        bool timer_running = false;
    };
    struct Question {
        Time next{};
        Clock::duration interval{};
        Time last_end{};
        int active = 0;
    };

    void open_sockets();
    void refresh();
    void join(bool v6, unsigned ifindex, bool on);
    void send_multicast(bool v6, const Link& link, const dns::Message& m);
    void announce(unsigned ifindex, int times);
    void send_query(const EndpointId& id);
    asio::awaitable<std::vector<SocketAddr>> resolve_here(EndpointId id);
    asio::awaitable<void> receive_loop(bool v6);
    asio::awaitable<void> rescan_loop();
    asio::awaitable<void> announce_later(unsigned ifindex, int times, std::uint64_t generation);
    asio::awaitable<void> respond_later(bool v6, unsigned ifindex);
    void on_packet(bool v6, unsigned ifindex, const SocketAddr& from, ByteView data);
    void on_query(bool v6, Link& link, const SocketAddr& from, const dns::Message& m);
    Clock::duration response_delay();
    void stop();

    Strand strand_;
    EndpointId self_{};
    std::vector<SocketAddr> bound_;
    std::optional<asio::ip::udp::socket> sock4_;
    std::optional<asio::ip::udp::socket> sock6_;
    std::map<unsigned, Link> links_;
    std::set<std::pair<bool, unsigned>> joined_;
    std::map<std::pair<bool, unsigned>, Pending> pending_;
    std::map<unsigned, std::uint64_t> announce_generation_;
    std::map<EndpointId, Question> questions_;
    Cache cache_;
    WaitList heard_;
    asio::steady_timer rescan_timer_;
    std::set<asio::steady_timer*> sleepers_;  // cancelled on close
    std::minstd_rand rng_;
    Time legacy_window_{};
    int legacy_replies_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace qel::quic::detail::mdns
