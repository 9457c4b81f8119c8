// Peers that break the rules on purpose, on the pairing and on the net protocol: each meets a clean
// refusal, and the host is left as it was, with no task, table entry or byte of memory to show for it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fault_testing.hpp"
#include "qel/net/pairing/wire.hpp"

namespace qel::daemon::faults {
namespace {

using os::Bytes;

// ---- the pairing protocol ---------------------------------------------------------------------------

// What a hostile joiner does on its connection to the host; it keeps what it opened until the host has
// closed the connection, and gives why it closed.
using Behaviour = std::function<rt::Task<quic::CloseReason>(quic::Connection&)>;

rt::Task<quic::CloseReason> send_then_wait(quic::Connection& connection, Bytes bytes) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return co_await connection.closed();
    (void)co_await stream->first.write_all(bytes);
    co_return co_await connection.closed();
}

Bytes frame(const Bytes& body) {
    Bytes out;
    os::ByteWriter(out).field(body);
    return out;
}

Bytes hello_now() { return frame(net::pairing::encode_hello(SUBNET, BASE / 30, std::nullopt)); }

// Hello, then the Announce it earns, then a reset in place of Spake1.
rt::Task<quic::CloseReason> reset_after_hello(quic::Connection& connection) {
    auto stream = co_await connection.open_bi();
    if (!stream) co_return co_await connection.closed();
    (void)co_await stream->first.write_all(hello_now());
    auto announce = co_await net::pairing::read_frame(stream->second);
    EXPECT_TRUE(announce && std::holds_alternative<net::pairing::Announce>(*announce));
    stream->first.reset(7);
    co_return co_await connection.closed();
}

// As many streams as the host lets it have open at once, each holding the first byte of a length.
rt::Task<quic::CloseReason> open_every_stream(quic::Connection& connection) {
    std::vector<std::pair<quic::SendStream, quic::RecvStream>> streams;
    const Bytes first_byte = {0};
    while (streams.size() < 128) {
        auto stream = co_await connection.open_bi();
        if (!stream) break;
        (void)co_await stream->first.write_all(first_byte);
        streams.push_back(std::move(*stream));
    }
    EXPECT_EQ(streams.size(), 128u);
    co_return co_await connection.closed();
}

rt::Task<quic::CloseReason> stay_silent(quic::Connection& connection) {
    co_return co_await connection.closed();
}

rt::Task<quic::CloseReason> behave(Behaviour behaviour, quic::Connection connection) {
    co_return co_await behaviour(connection);
}

TEST(HostilePairingPeer, EachRuleBrokenIsRefusedAndLeavesTheHostAsItWas) {
    struct Case {
        std::string name;
        Behaviour behaviour;
        std::string status;  // the host's line, or its start
        bool limiter_touched = false;
    };
    const std::vector<Case> cases = {
        {"a frame of length 0",
         [](quic::Connection& c) {
             return send_then_wait(c, {0, 0, 0, 0});
         },
         "PAIRING_ATTEMPT_FAIL: pairing wire protocol error: frame length 0 out of range\n"},
        {"a frame of length 2^32-1",
         [](quic::Connection& c) {
             return send_then_wait(c, {0xff, 0xff, 0xff, 0xff});
         },
         "PAIRING_ATTEMPT_FAIL: pairing wire protocol error: frame length 4294967295 out of range\n"},
        {"a frame that stops halfway",
         [](quic::Connection& c) {
             Bytes half = {0, 0, 0, 100};
             half.resize(54, 0x41);
             return send_then_wait(c, half);
         },
         "PAIRING_TIMEOUT: ceremony exceeded 1s\n"},
        {"a length cut short",
         [](quic::Connection& c) {
             return send_then_wait(c, {0, 0});
         },
         "PAIRING_TIMEOUT: ceremony exceeded 1s\n"},
        {"no stream at all", stay_silent, "PAIRING_TIMEOUT: ceremony exceeded 1s\n"},
        {"every stream it may open", open_every_stream, "PAIRING_TIMEOUT: ceremony exceeded 1s\n"},
        {"a stream reset after Hello", reset_after_hello,
         "PAIRING_ATTEMPT_FAIL: pairing wire io: read len: ", true},
        {"a stop after Hello", [](quic::Connection& c) { return send_then_wait(c, hello_now()); },
         "PAIRING_TIMEOUT: ceremony exceeded 1s\n", true},
        {"a subnet name that would end the line and steer the terminal",
         [](quic::Connection& c) {
             const std::string name = "x\nPAIRED: joiner 00 recorded in subnet 'y'\x1b[2J\xc2\x9b";
             return send_then_wait(c, frame(net::pairing::encode_hello(name, BASE / 30, std::nullopt)));
         },
         "PAIRING_ATTEMPT_FAIL: pairing rejected: unknown subnet x\\u{a}PAIRED: joiner 00 recorded in subnet "
         "'y'\\u{1b}[2J\\u{9b}\n"},
    };
    for (const auto& c : cases) {
        TempHome home;
        TestClock clock;
        PairingHost host(ResponderOptions{.ceremony_limit = 1s, .close_wait = 200ms, .clock = clock.clock()});
        Peers peer(0x90, 1, {std::string(PAIR_ALPN)});

        testing::internal::CaptureStderr();
        const auto before = std::chrono::steady_clock::now();
        const quic::CloseReason reason = run_bounded(*peer.runtime, [&]() -> rt::Task<quic::CloseReason> {
            auto connection = co_await net::connect(peer.endpoints[0], host.addr(), std::string(PAIR_ALPN));
            if (!connection) throw std::runtime_error(net::to_string(connection.error()));
            co_return co_await behave(c.behaviour, std::move(*connection));
        }());
        const auto took = std::chrono::steady_clock::now() - before;
        ASSERT_TRUE(eventually([&] { return host.tasks().all_ended(); })) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();

        // The host closed the connection once its limits were spent, and said why in one line.
        EXPECT_EQ(reason.kind, quic::CloseReason::Kind::PeerApplication)
            << c.name << ": " << quic::to_string(reason);
        EXPECT_TRUE(err.starts_with(c.status)) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        EXPECT_LT(took, 20s) << c.name;
        EXPECT_EQ(host.tasks().started.load(), 1) << c.name;

        // A fault before Hello never reaches the limiter; one after it counts as a failed ceremony, or, when
        // the ceremony was cut off, as one still running until the limiter calls it abandoned.
        const auto entry = host.limiter_entry();
        if (!c.limiter_touched) {
            EXPECT_EQ(entry, net::pairing::LimiterEntry{}) << c.name;
        } else if (c.status.starts_with("PAIRING_TIMEOUT")) {
            EXPECT_EQ(entry, (net::pairing::LimiterEntry{BASE, 0, 0})) << c.name;
        } else {
            EXPECT_EQ(entry, (net::pairing::LimiterEntry{std::nullopt, BASE + 1, 1})) << c.name;
        }
    }
}

// A responder that answers with another key than the one the joiner dialled is no responder: the
// joiner stops at the handshake, and the host never sees a connection.
TEST(HostilePairingPeer, AKeyOtherThanTheOneDialledEndsTheHandshake) {
    TempHome home;
    TestClock clock;
    PairingHost host(ResponderOptions{.ceremony_limit = 1s, .close_wait = 200ms, .clock = clock.clock()});
    Peers joiner(0x91, 1, {std::string(PAIR_ALPN), std::string(NET_ALPN)});

    net::PeerAddress impostor = host.addr();
    impostor.id = quic::EndpointId{identity_of(0x92).public_key().to_bytes()};
    const JoinResult result =
        run_bounded(*joiner.runtime, join_subnet(joiner.endpoints[0], SUBNET, "123456", impostor,
                                                 join_options(clock.clock(), host.slot())));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, PairError::Kind::NoSeedHolder) << debug_string(result);
    EXPECT_NE(result.error().text.find("is not the dialled identifier"), std::string::npos)
        << debug_string(result);

    // The host goes on answering, and the refused attempt was never handed to it.
    auto connection =
        run_bounded(*joiner.runtime, net::connect(joiner.endpoints[0], host.addr(), std::string(NET_ALPN)));
    ASSERT_TRUE(connection) << net::to_string(connection.error());
    ASSERT_TRUE(eventually([&] { return host.net_handshakes() == 1; }));
    EXPECT_EQ(host.tasks().started.load(), 1);
    EXPECT_TRUE(store::RosterStore::load().members.empty());
}

// ---- the net protocol -----------------------------------------------------------------------------

TEST(HostileNetPeer, AKeyOtherThanTheOneDialledLeavesNoTrace) {
    NetHost host = start_net_host(0xa0);
    Peers peer(0xa1, 1, {std::string(NET_ALPN)});
    net::PeerAddress impostor = single_path_addr(host);
    impostor.id = quic::EndpointId{identity_of(0xa2).public_key().to_bytes()};

    auto refused =
        run_bounded(*peer.runtime, net::connect(peer.endpoints[0], impostor, std::string(NET_ALPN)));
    ASSERT_FALSE(refused);
    EXPECT_NE(net::to_string(refused.error()).find("is not the dialled identifier"), std::string::npos)
        << net::to_string(refused.error());

    auto connection = run_bounded(
        *peer.runtime, net::connect(peer.endpoints[0], single_path_addr(host), std::string(NET_ALPN)));
    ASSERT_TRUE(connection);
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 1; }));
    EXPECT_EQ(events_of(host)[0].conn_id, 1u);
    EXPECT_EQ(events_of(host)[0].remote_id_hex, net::endpoint_id_hex(peer.endpoints[0]));
}

// A host that admits net connections by the seed proof, against peers that break its framing or never
// prove anything: each is dropped unregistered once the exchange fails or its limit has passed.
TEST(HostileNetPeer, EachBrokenSeedProofIsDroppedUnregistered) {
    struct Case {
        std::string name;
        Behaviour behaviour;
    };
    const Bytes not_a_message = frame({0x09, 1, 2, 3});
    const std::vector<Case> cases = {
        {"a frame of length 0",
         [](quic::Connection& c) {
             return send_then_wait(c, {0, 0, 0, 0});
         }},
        {"a frame of length 2^32-1",
         [](quic::Connection& c) {
             return send_then_wait(c, {0xff, 0xff, 0xff, 0xff});
         }},
        {"a frame that stops halfway",
         [](quic::Connection& c) {
             return send_then_wait(c, {0, 0, 0, 100, 2, 0, 0});
         }},
        {"a body that is no message",
         [not_a_message](quic::Connection& c) { return send_then_wait(c, not_a_message); }},
        {"no stream at all", stay_silent},
        {"every stream it may open", open_every_stream},
    };
    for (const auto& c : cases) {
        NetHostConfig config = net_host_config(0xb0);
        config.subnet_source = std::make_shared<const SubnetSource>([] {
            return std::vector<ProofSubnet>{{SUBNET, os::Bytes(SEED.begin(), SEED.end()), std::nullopt, 1}};
        });
        config.seed_proof_limit = 1s;
        NetHost host = start_net_host(std::move(config));
        const long tasks_before = host.shared().use_count();
        Peers peer(0xb1, 1, {std::string(NET_ALPN)});

        const auto before = std::chrono::steady_clock::now();
        const quic::CloseReason reason = run_bounded(*peer.runtime, [&]() -> rt::Task<quic::CloseReason> {
            auto connection =
                co_await net::connect(peer.endpoints[0], single_path_addr(host), std::string(NET_ALPN));
            if (!connection) throw std::runtime_error(net::to_string(connection.error()));
            co_return co_await behave(c.behaviour, std::move(*connection));
        }());
        EXPECT_EQ(reason.kind, quic::CloseReason::Kind::PeerApplication)
            << c.name << ": " << quic::to_string(reason);
        EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << c.name;
        ASSERT_TRUE(eventually([&] { return host.shared().use_count() == tasks_before; })) << c.name;
        EXPECT_TRUE(events_of(host).empty()) << c.name;
        EXPECT_EQ(connection_count(host), 0u) << c.name;
        EXPECT_EQ(streams_registered(host), 0u) << c.name;
    }
}

using Streams = std::vector<std::pair<quic::SendStream, quic::RecvStream>>;

// Every stream the peer may open at once, each with a first byte.
rt::Task<void> open_every_stream_into(quic::Connection connection, Streams* streams) {
    const Bytes bytes = {'x'};
    while (streams->size() < 128) {
        auto stream = co_await connection.open_bi();
        if (!stream) break;
        (void)co_await stream->first.write_all(bytes);
        streams->push_back(std::move(*stream));
    }
}

// Every stream the peer may open at once, each reset once the host has it: each ends at the host like a
// finished one, and the connection's close takes the rest with it.
TEST(HostileNetPeer, EveryStreamItMayOpenResetEndsAndGoesWithItsConnection) {
    NetHost host = start_net_host(0xa3);
    const long tasks_before = host.shared().use_count();
    Peers peer(0xa4, 1, {std::string(NET_ALPN)});
    auto connection = run_bounded(
        *peer.runtime, net::connect(peer.endpoints[0], single_path_addr(host), std::string(NET_ALPN)));
    ASSERT_TRUE(connection);

    Streams streams;
    run_bounded(*peer.runtime, open_every_stream_into(*connection, &streams));
    EXPECT_EQ(streams.size(), 128u);
    ASSERT_TRUE(eventually([&] { return streams_registered(host) == streams.size(); }))
        << streams_registered(host);
    for (auto& s : streams) s.first.reset(9);
    ASSERT_TRUE(eventually([&] { return streams_ended(host); }));
    EXPECT_EQ(connection_count(host), 1u);

    connection->close(0, "done");
    streams.clear();
    ASSERT_TRUE(eventually([&] { return connection_count(host) == 0; }));
    ASSERT_TRUE(eventually([&] { return host.shared().use_count() == tasks_before; }));
    EXPECT_EQ(events_of(host).size(), 2u);
}

// Peers that connect and then never close nor send: dropping the host still returns at once and frees
// everything they held (the leak checker sees to the memory).
TEST(HostileNetPeer, SilentPeersThatNeverCloseDoNotHoldTheHostBack) {
    std::optional<NetHost> host = start_net_host(0xa5);
    Peers peers(0xa6, 8, {std::string(NET_ALPN)});
    std::vector<quic::Connection> silent;
    for (auto& ep : peers.endpoints) {
        auto connection =
            run_bounded(*peers.runtime, net::connect(ep, single_path_addr(*host), std::string(NET_ALPN)));
        ASSERT_TRUE(connection);
        silent.push_back(std::move(*connection));
    }
    ASSERT_TRUE(eventually([&] { return connection_count(*host) == peers.endpoints.size(); }));
    std::weak_ptr<NetShared> shared = host->shared();

    const auto before = std::chrono::steady_clock::now();
    host.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    EXPECT_TRUE(shared.expired());
}

// Datagrams that are no QUIC at all, or QUIC nobody asked for: the endpoint drops them, stays up, and
// registers nothing for them.
TEST(HostileNetPeer, GarbageDatagramsAreDroppedAndTheHostGoesOnAnswering) {
    NetHost host = start_net_host(0xa7);
    const auto target = single_path_addr(host).direct_addrs().at(0);
    ASSERT_TRUE(target.is_v4());

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port());
    std::memcpy(&to.sin_addr, target.addr_bytes().data(), 4);

    std::vector<Bytes> garbage = {{}, {0x00}, Bytes(20, 0xff), Bytes(1200, 0x00), Bytes(1500, 0x5a)};
    // Long headers: an unknown version (which asks for version negotiation), a version 1 Initial whose
    // lengths run past the datagram, and a Handshake packet for a connection that does not exist.
    garbage.push_back(
        Bytes{0xc0, 0x1a, 0x2b, 0x3c, 0x4d, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8});
    garbage.back().resize(1200, 0);
    garbage.push_back(Bytes{0xc0, 0,  0,  0,  1,  20, 1,  2,  3,  4,  5,  6,  7,    8,
                            9,    10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0xff, 0xff});
    garbage.push_back(Bytes{0xe0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0x40, 0x20});
    // Short headers for connections that do not exist, of every small length.
    for (std::size_t n = 1; n < 64; ++n) garbage.push_back(Bytes(n, static_cast<std::uint8_t>(0x40 | n)));
    for (int round = 0; round < 20; ++round) {
        for (const auto& d : garbage) {
            (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    ::close(fd);

    Peers peer(0xa8, 1, {std::string(NET_ALPN)});
    auto connection = run_bounded(
        *peer.runtime, net::connect(peer.endpoints[0], single_path_addr(host), std::string(NET_ALPN)));
    ASSERT_TRUE(connection) << net::to_string(connection.error());
    ASSERT_TRUE(eventually([&] { return events_of(host).size() == 1; }));
    EXPECT_EQ(connection_count(host), 1u);
    EXPECT_EQ(events_of(host)[0].remote_id_hex, net::endpoint_id_hex(peer.endpoints[0]));
}

}  // namespace
}  // namespace qel::daemon::faults
