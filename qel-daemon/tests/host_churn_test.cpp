// Net connections opened and closed in their thousands: the host's tables and tasks come back to where
// they were, and every connection leaves one "connected" and one "disconnected" event.
#include <iostream>
#include <map>

#include "fault_testing.hpp"

namespace qel::daemon::faults {
namespace {

constexpr std::size_t CONNECTIONS = 1000;
constexpr std::size_t WAVE = 50;
const os::Bytes PAYLOAD = {'c', 'h', 'u', 'r', 'n'};

struct Opened {
    quic::Connection connection;
    quic::SendStream send;
    quic::RecvStream recv;
};

// A connection to the host with one stream that carries PAYLOAD and is finished.
rt::Task<void> open_one(net::NetEndpoint ep, net::PeerAddress host, Opened* out) {
    auto connection = co_await net::connect(std::move(ep), std::move(host), std::string(NET_ALPN));
    if (!connection) throw std::runtime_error("connect: " + net::to_string(connection.error()));
    auto stream = co_await connection->open_bi();
    if (!stream) throw std::runtime_error("open_bi: " + quic::to_string(stream.error()));
    auto written = co_await stream->first.write_all(PAYLOAD);
    if (!written) throw std::runtime_error("write: " + quic::to_string(written.error()));
    auto finished = co_await stream->first.finish();
    if (!finished) throw std::runtime_error("finish: " + quic::to_string(finished.error()));
    *out = Opened{std::move(*connection), std::move(stream->first), std::move(stream->second)};
}

rt::Task<void> open_wave(net::NetEndpoint ep, net::PeerAddress host, std::vector<Opened>* wave) {
    rt::TaskSet<void> opening;
    for (auto& slot : *wave) opening.spawn(open_one(ep, host, &slot));
    while (auto done = co_await opening.join_next()) {
        if (!*done) throw std::runtime_error(rt::to_string(done->error()));
    }
}

TEST(NetHostChurn, AThousandConnectionsWithAStreamEachLeaveTheTablesAsTheyWere) {
    NetHost host = start_net_host(0x80);
    Peers peer(0x81, 1, {std::string(NET_ALPN)});
    const long tasks_before = host.shared().use_count();

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < CONNECTIONS; done += WAVE) {
        std::vector<Opened> wave(WAVE);
        run_bounded(*peer.runtime, open_wave(peer.endpoints[0], single_path_addr(host), &wave));
        // Every stream has reached the host before its connection goes.
        ASSERT_TRUE(eventually([&] { return streams_registered(host) >= done + WAVE; }))
            << streams_registered(host);
        for (auto& opened : wave) opened.connection.close(0, "churn");
        wave.clear();
        ASSERT_TRUE(eventually([&] { return connection_count(host) == 0; })) << connection_count(host);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // No connection task is left holding the host's tables, and no stream reader.
    ASSERT_TRUE(eventually([&] { return host.shared().use_count() == tasks_before; }))
        << host.shared().use_count() << " holders, " << tasks_before << " before";
    ASSERT_TRUE(eventually([&] { return streams_ended(host); }));
    EXPECT_EQ(connection_count(host), 0u);

    // Each connection: one "connected", then one "disconnected", in the order of their sequence numbers.
    const auto events = events_of(host);
    ASSERT_EQ(events.size(), 2 * CONNECTIONS);
    std::map<std::uint64_t, std::vector<std::string>> by_connection;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].seq, i);
        by_connection[events[i].conn_id].push_back(events[i].kind);
    }
    ASSERT_EQ(by_connection.size(), CONNECTIONS);
    for (const auto& [id, kinds] : by_connection) {
        EXPECT_EQ(kinds, (std::vector<std::string>{std::string(PRESENCE_CONNECTED),
                                                   std::string(PRESENCE_DISCONNECTED)}))
            << "connection " << id;
    }

    // What the ended streams still hold is what was sent, and no more.
    std::size_t buffered = 0;
    {
        auto streams = host.shared()->streams.lock();
        EXPECT_LE(streams->size(), CONNECTIONS);
        for (const auto& [id, entry] : *streams) {
            const auto state = entry.state->lock();  // named, so that it holds through the loop
            for (const auto& chunk : state->chunks) buffered += chunk.bytes.size();
        }
    }
    EXPECT_LE(buffered, CONNECTIONS * PAYLOAD.size());
    std::cout << "[ figures  ] " << CONNECTIONS << " connections with a stream each in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; "
              << stream_count(host) << " ended stream entries kept, " << buffered << " bytes buffered\n";
}

}  // namespace
}  // namespace qel::daemon::faults
