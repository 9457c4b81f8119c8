/*
 * Tests the rendezvous meet: deriving a topic and a meet identity from a subnet name and a step,
 * and the probe exchange between a MeetServer and probe or meet_connect on loopback endpoints. The
 * derivation tests are plain; the loopback tests build a MeetTest fixture whose runtime owns every
 * endpoint and run both sides of an exchange at once with the && awaitable operator. Helper tasks
 * stand in for either side: raw_probe sends arbitrary probe bytes, scripted_server sends an
 * arbitrary reply, and serve_forever keeps a server answering in the background.
 */
#include "qel/net/pairing/meet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qel/net/pairing/rendezvous.hpp"
#include "qel/os/bytes.hpp"
#include "qel/proto/identity.hpp"
#include "qel/testing/identities.hpp"
#include "qel/testing/loopback.hpp"
#include "test_bytes.hpp"

namespace qel::net::pairing {
namespace {

using namespace std::chrono_literals;
using os::Bytes;

// Only a task that hangs takes this long.
const std::string SUBNET = "duetlink";

using test::identity_of;

// The endpoint identifier a prober dials for (subnet, step): the public key of the meet secret
// derived from that step's topic.
quic::EndpointId meet_id(std::string_view subnet, std::uint64_t step) {
    return quic::EndpointId{meet_secret_key(rendezvous_topic(subnet, step)).public_key().to_bytes()};
}

// ---- derivations --------------------------------------------------------------------------------

TEST(Rendezvous, TopicAndMeetIdentityOfKnownInputs) {
    // Fixed vectors pin the topic and the meet secret for each input, so any change to either
    // derivation shows up here.
    struct Case {
        std::string subnet;
        std::uint64_t step;
        std::string topic;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {"duetlink", 0, "da8abc9d7f471466537f9728bdebe5d68fc2cfe687b4179cf19320789a9ddf46",
         "f8259c16ed9b92681ccc2cdf7f520a02906a82f4f6fbfada9df32a0e2b0b2a6e"},
        {"duetlink", 56666667, "f1ce5a3d6b4abf00a27eec033b7a20049f0aa7a41c6172cdf2ad5ea048d54042",
         "9921cc138a1a3a615cc4be36468656ebbc157f5d4b92a9638fbed822fea4ba6d"},
        {"", 1, "64efcfbd8a21e18015c57da245860e360094ceaafc8f128f99b4a8a2c6c9288c",
         "59d760a25b2530ac7f82df4a31fb440a1d3800a2e2bac1afbcacfeb9caca0f29"},
    };
    for (const auto& c : cases) {
        const Topic topic = rendezvous_topic(c.subnet, c.step);
        EXPECT_EQ(proto::encode_hex(topic), c.topic) << c.subnet << " " << c.step;
        EXPECT_EQ(proto::encode_hex(meet_secret_key(topic).secret_bytes()), c.secret) << c.subnet;
    }
    // The public key is checked for one input only, on top of the secret, so the step from secret
    // to identifier is pinned as well.
    EXPECT_EQ(meet_secret_key(rendezvous_topic("duetlink", 0)).public_key().to_hex(),
              "d21aae26eda21bd3dabd0837425137b9dca8f864f27f76f2fd74dcd8a1a47482");
}

TEST(Rendezvous, SameNameAndStepGiveTheSameIdentifierOthersAnother) {
    struct Input {
        std::string subnet;
        std::uint64_t step;
    };
    // The length prefix keeps ("ab", s) apart from ("a", s') whose bytes would run on alike.
    const std::vector<Input> inputs = {{"a", 1},          {"a", 2},
                                       {"b", 1},          {"ab", 1},
                                       {"A", 1},          {"", 0},
                                       {"", 1},           {"duetlink", 0},
                                       {"a", 0},          {std::string("a\0", 2), 1},
                                       {"a", 1ull << 32}, {"duetlink", 56666667}};
    // Every input must give a new identifier, so the twelve inputs give twelve distinct ones,
    // including "a" against "a\0" and step 1 against step 2^32.
    std::set<quic::EndpointId> seen;
    for (const auto& in : inputs) {
        EXPECT_EQ(meet_id(in.subnet, in.step), meet_id(in.subnet, in.step)) << in.subnet;
        EXPECT_TRUE(seen.insert(meet_id(in.subnet, in.step)).second) << in.subnet << " " << in.step;
    }
}

TEST(Rendezvous, WindowHoldsTheStepBeforeTheStepAndTheStepAfter) {
    const auto at_five = rendezvous_window(SUBNET, 5);
    EXPECT_EQ(at_five[0], rendezvous_topic(SUBNET, 4));
    EXPECT_EQ(at_five[1], rendezvous_topic(SUBNET, 5));
    EXPECT_EQ(at_five[2], rendezvous_topic(SUBNET, 6));
    // At step 0 there is no step before, so the first slot repeats step 0 rather than wrapping
    // round.
    const auto at_zero = rendezvous_window(SUBNET, 0);
    EXPECT_EQ(at_zero[0], rendezvous_topic(SUBNET, 0));
    EXPECT_EQ(at_zero[1], rendezvous_topic(SUBNET, 0));
    EXPECT_EQ(at_zero[2], rendezvous_topic(SUBNET, 1));
}

TEST(MeetError, DisplayTexts) {
    EXPECT_EQ(to_string(MeetError::endpoint(EndpointError::connect("gone"))),
              "rendezvous meet: connect failed: gone");
    EXPECT_EQ(to_string(MeetError::endpoint(EndpointError::bind("meet endpoint closed"))),
              "rendezvous meet: endpoint bind failed: meet endpoint closed");
    EXPECT_EQ(to_string(MeetError::protocol("meet probe timed out")),
              "rendezvous meet protocol error: meet probe timed out");
    // The protocol constants are pinned next to the texts, since peers on both sides must agree on
    // them.
    EXPECT_EQ(MEET_PROBE_TIMEOUT_SECS, 7u);
    EXPECT_EQ(MAX_MEET_MSG, 4096u);
    EXPECT_EQ(MEET_ALPN, "qel-core/pair-meet/0");
}

// ---- on loopback --------------------------------------------------------------------------------

using test::accept_one;

// Answers probes until its task ends.
rt::Task<void> serve_forever(std::shared_ptr<MeetServer> server, PeerAddress reply) {
    // Each answer's result is dropped: a failed serve only moves on to the next probe.
    for (;;) (void)co_await server->serve_one(reply);
}

// Sends `payload` on a meet connection to `target` and finishes; what came back before the end of the
// stream, or the read's error text.
rt::Task<std::expected<Bytes, std::string>> raw_probe(NetEndpoint ep, PeerAddress target, Bytes payload) {
    // Connects with the meet ALPN like a real prober, but sends the caller's bytes instead of a
    // well-formed probe.
    auto connection = co_await connect(ep, std::move(target), std::string(MEET_ALPN));
    if (!connection) co_return std::unexpected("connect: " + to_string(connection.error()));
    auto stream = co_await connection->open_bi();
    if (!stream) co_return std::unexpected("open_bi: " + quic::to_string(stream.error()));
    auto& [send, recv] = *stream;
    if (auto w = co_await send.write_all(payload); !w)
        co_return std::unexpected("write: " + quic::to_string(w.error()));
    if (auto f = co_await send.finish(); !f)
        co_return std::unexpected("finish: " + quic::to_string(f.error()));
    // Reads up to twice the meet limit, so an oversized reply would still be read whole and show
    // up in the test.
    auto reply = co_await recv.read_to_end(2 * MAX_MEET_MSG);
    if (!reply) co_return std::unexpected("read: " + quic::to_string(reply.error()));
    // Closed only after the reply is in, which also ends a scripted_server that waits on closed().
    connection->close(0, "met");
    co_return std::move(*reply);
}

// A meet endpoint that answers every probe with `reply` as it is, however long it says it is.
rt::Task<void> scripted_server(NetEndpoint ep, Bytes reply) {
    // Keeps answering until the endpoint is closed; accept_one then returns none and the task
    // ends.
    for (;;) {
        auto connection = co_await accept_one(ep);
        if (!connection) co_return;
        auto stream = co_await connection->accept_bi();
        // A connection without a stream is skipped, not fatal, so one bad prober does not end the
        // server.
        if (!stream) continue;
        auto& [send, recv] = *stream;
        (void)co_await recv.read_to_end(MAX_MEET_MSG);
        (void)co_await send.write_all(reply);
        (void)co_await send.finish();
        (void)co_await connection->closed();
    }
}

// Each test gets its own runtime and two loopback endpoints with fixed identities; extra and
// server are filled only by the tests that need them.
class MeetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto created = rt::Runtime::create(2, "meet-test");
        ASSERT_TRUE(created);
        runtime = std::move(*created);
        // prober and responder offer only the pairing ALPN, so they can dial a meet endpoint but
        // cannot be taken for one.
        prober = bind(identity_of(0x11), {std::string(PAIR_ALPN)});
        responder = bind(identity_of(0x22), {std::string(PAIR_ALPN)});
        ASSERT_TRUE(prober && responder);
    }

    void TearDown() override {
        // Endpoints are closed on the runtime before it is reset; a test may already have reset
        // extra, so only endpoints still set are closed.
        for (auto* ep : {&prober, &responder, &extra}) {
            if (*ep) runtime->block_on(close(*ep));
            ep->reset();
        }
        server.reset();
        runtime.reset();
    }

    NetEndpoint bind(const proto::Identity& identity, std::vector<std::string> alpns) {
        return test::bind_loopback(*runtime, identity, std::move(alpns));
    }

    // The meet server of (SUBNET, step) on loopback.
    void bind_server(std::uint64_t step) {
        // Binds on loopback with relays disabled, so probes reach it by identifier alone.
        auto bound = runtime->block_on(
            MeetServer::bind(SUBNET, step, RelayChoice::disabled(), true, BindMode::loopback()));
        ASSERT_TRUE(bound) << to_string(bound.error());
        server = std::make_shared<MeetServer>(std::move(*bound));
    }

    template <class T>
    T run(rt::Task<T> task) {
        // Every awaited test task goes through test::run_limited on the fixture's runtime.
        return test::run_limited(*runtime, std::move(task));
    }

    // An address with an identifier and nothing else: reaching it relies on loopback discovery of
    // that identifier.
    PeerAddress by_id(quic::EndpointId id) const { return PeerAddress{id, {}}; }

    std::unique_ptr<rt::Runtime> runtime;
    NetEndpoint prober;
    NetEndpoint responder;
    NetEndpoint extra;
    std::shared_ptr<MeetServer> server;
};

TEST_F(MeetTest, ServerAnswersAProbeByIdentifierWithItsReply) {
    bind_server(7);
    EXPECT_EQ(server->endpoint()->id(), meet_id(SUBNET, 7));
    const PeerAddress reply = endpoint_addr(responder);

    auto [served, probed] = run(
        [&]() -> rt::Task<std::tuple<std::expected<void, MeetError>, std::expected<PeerAddress, MeetError>>> {
            using namespace asio::experimental::awaitable_operators;
            // serve_one waits for exactly one probe, so both sides must run together; the tuple
            // holds the result of each.
            co_return co_await (server->serve_one(reply) && probe(prober, by_id(meet_id(SUBNET, 7))));
        }());

    EXPECT_TRUE(served) << to_string(served.error());
    ASSERT_TRUE(probed) << to_string(probed.error());
    EXPECT_EQ(*probed, reply);
}

TEST_F(MeetTest, MeetEndpointOffersOnlyTheMeetProtocol) {
    bind_server(7);
    // The meet endpoint refuses the pairing ALPN, so this connection must fail.
    auto connection = run(connect(prober, by_id(meet_id(SUBNET, 7)), std::string(PAIR_ALPN)));
    EXPECT_FALSE(connection);
}

TEST_F(MeetTest, AtStepZeroTwoProbesShareOneMeetEndpointAndTheReplyIsDialled) {
    bind_server(0);
    // serve_forever runs in the background because each probe in the window uses up one serve_one.
    runtime->spawn(serve_forever(server, endpoint_addr(responder)));

    auto [connected, answered] = run(
        [&]() -> rt::Task<
                  std::tuple<std::expected<quic::Connection, MeetError>, std::optional<quic::Connection>>> {
            using namespace asio::experimental::awaitable_operators;
            // meet_connect probes the window, reads the responder's address and dials it with the
            // pairing ALPN, which accept_one on the responder takes.
            co_return co_await (meet_connect(prober, SUBNET, 0) && accept_one(responder));
        }());

    ASSERT_TRUE(connected) << to_string(connected.error());
    ASSERT_TRUE(answered);
    EXPECT_EQ(connected->alpn(), PAIR_ALPN);
    // The connection goes to the address of the reply, not to the meet endpoint.
    EXPECT_EQ(connected->remote_id(), responder->id());
    EXPECT_EQ(answered->remote_id(), prober->id());
}

TEST_F(MeetTest, ProbeContentDoesNotMatterUpToTheLimitBeyondItNoReply) {
    bind_server(7);
    const PeerAddress reply = endpoint_addr(responder);
    // The reply on the wire is a 4-byte big-endian length followed by the address text, for
    // example u32_be(n) then n text bytes.
    Bytes expected = test::u32_be(static_cast<std::uint32_t>(peer_address_to_text(reply).value().size()));
    os::append(expected, os::as_bytes(peer_address_to_text(reply).value()));

    struct Case {
        std::string name;
        Bytes payload;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"empty", {}, true},
        {"the probe byte", {MEET_PROBE_BYTE}, true},
        {"other content", Bytes{'h', 'i'}, true},
        {"4096 bytes", Bytes(MAX_MEET_MSG, 0x55), true},
        {"4097 bytes", Bytes(MAX_MEET_MSG + 1, 0x55), false},
    };
    // The same server answers every case in turn; a rejected probe must not stop it from serving
    // the next.
    for (const auto& c : cases) {
        auto [served, got] = run(
            [&]() -> rt::Task<std::tuple<std::expected<void, MeetError>, std::expected<Bytes, std::string>>> {
                using namespace asio::experimental::awaitable_operators;
                co_return co_await (server->serve_one(reply) &&
                                    raw_probe(prober, by_id(meet_id(SUBNET, 7)), c.payload));
            }());
        if (c.answered) {
            EXPECT_TRUE(served) << c.name << ": " << to_string(served.error());
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, expected) << c.name;
        } else {
            // Past 4096 bytes the server fails while reading the probe and sends nothing back.
            ASSERT_FALSE(served) << c.name;
            EXPECT_TRUE(to_string(served.error()).starts_with("rendezvous meet protocol error: read probe: "))
                << to_string(served.error());
            EXPECT_FALSE(got) << c.name << ": the server replied";
        }
    }
}

TEST_F(MeetTest, ReplyLengthIsBoundedBeforeAnythingIsRead) {
    const PeerAddress address = endpoint_addr(responder);
    std::string text = peer_address_to_text(address).value();
    ASSERT_LT(text.size(), MAX_MEET_MSG);
    // Padding makes the text exactly 4096 bytes, the largest length the prober accepts, while it
    // still decodes as the same address.
    text.resize(MAX_MEET_MSG, ' ');  // white space after the value is still the value

    struct Case {
        std::string name;
        Bytes reply;
        std::string error;  // empty: the address is read
    };
    const std::vector<Case> cases = {
        {"4096", test::cat({test::u32_be(4096), Bytes(text.begin(), text.end())}), ""},
        {"4097", test::cat({test::u32_be(4097), Bytes(text.begin(), text.end()), Bytes{' '}}),
         "rendezvous meet protocol error: meet reply too large: 4097"},
        {"largest u32", test::u32_be(0xffffffff),
         "rendezvous meet protocol error: meet reply too large: 4294967295"},
        {"0", test::u32_be(0), "rendezvous meet protocol error: decode addr: "},
        {"cut short", test::cat({test::u32_be(10), Bytes{'{', '}'}}),
         "rendezvous meet protocol error: read addr: "},
        {"no length", Bytes{0, 0}, "rendezvous meet protocol error: read len: "},
    };
    // Each case gets a fresh extra endpoint because scripted_server keeps its reply for as long as
    // its endpoint is open.
    for (const auto& c : cases) {
        extra = bind(identity_of(0x33), {std::string(MEET_ALPN)});
        ASSERT_TRUE(extra);
        // The 4097 and largest-u32 cases must fail on the length alone; for the largest u32 no
        // body is even sent.
        runtime->spawn(scripted_server(extra, c.reply));
        auto got = run(probe(prober, endpoint_addr(extra)));
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << to_string(got.error());
            EXPECT_EQ(*got, address) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(to_string(got.error()).starts_with(c.error))
                << c.name << ": " << to_string(got.error());
        }
        // Closing extra ends that case's scripted_server before the next case binds a new one.
        runtime->block_on(close(extra));
        extra.reset();
    }
}

TEST_F(MeetTest, WithoutAnyServerTheLastProbesErrorIsReturned) {
    // No meet endpoint exists for steps 39 to 41, so every probe in the window fails to connect.
    auto result = run(meet_connect(prober, SUBNET, 40));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, MeetError::Kind::Endpoint);
    std::vector<std::string> texts;
    for (std::uint64_t step : {39, 40, 41}) {
        texts.push_back("rendezvous meet: connect failed: no address known for endpoint " +
                        quic::to_string(meet_id(SUBNET, step)));
    }
    // The probes run together, so whichever one ends last decides the error; any of the three
    // texts is accepted.
    EXPECT_NE(std::find(texts.begin(), texts.end(), to_string(result.error())), texts.end())
        << to_string(result.error());
}

TEST_F(MeetTest, MeetEndpointThatNeverAnswersTimesTheProbeOut) {
    // Bound with the meet identity of step 40 and accepting, but never replying.
    extra = bind(meet_secret_key(rendezvous_topic(SUBNET, 40)), {std::string(MEET_ALPN)});
    ASSERT_TRUE(extra);
    // Accepts the connection and then holds it open without ever reading or replying.
    runtime->spawn([](NetEndpoint ep) -> rt::Task<void> {
        auto connection = co_await accept_one(ep);
        if (connection) (void)co_await connection->closed();
    }(extra));

    // The probes of steps 39 and 41 find no endpoint at once; the silent one ends last.
    auto result = run(meet_connect(prober, SUBNET, 40, 1s));
    // The 1s limit given to meet_connect bounds the wait; the silent endpoint's timeout is what is
    // returned.
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(MeetTest, ServerDropsAProberThatStallsPastTheLimit) {
    bind_server(7);
    // Sends one probe byte and never finishes the stream, so the server waits for an end that
    // never comes.
    auto stalled = [&]() -> rt::Task<void> {
        auto connection = co_await connect(prober, by_id(meet_id(SUBNET, 7)), std::string(MEET_ALPN));
        if (!connection) throw std::runtime_error("connect failed");
        auto stream = co_await connection->open_bi();
        if (!stream) throw std::runtime_error("open_bi failed");
        // One byte makes the stream visible; the probe never ends.
        const Bytes one{MEET_PROBE_BYTE};
        (void)co_await stream->first.write_all(one);
        (void)co_await connection->closed();
    };
    runtime->spawn(stalled());

    // The 100ms limit passed to serve_one bounds the server's wait on the stalled probe.
    auto served = run(server->serve_one(endpoint_addr(responder), 100ms));
    ASSERT_FALSE(served);
    EXPECT_EQ(to_string(served.error()), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(MeetTest, ClosedMeetEndpointFailsEveryServe) {
    bind_server(7);
    runtime->block_on(close(server->endpoint()));
    // Two rounds check that the closed-endpoint error repeats on every call and is not reported
    // only once.
    for (int i = 0; i < 2; ++i) {
        auto served = run(server->serve_one(endpoint_addr(responder)));
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error(), MeetError::endpoint(EndpointError::bind("meet endpoint closed")));
    }
}

}  // namespace
}  // namespace qel::net::pairing
