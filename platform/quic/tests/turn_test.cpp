// The TURN client against a scripted server: the credential dance, stale nonces, forged answers,
// retransmission and give-up, refreshes, permissions, channels and the bounds on what it holds.
#include "turn.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qel::quic::turn {
namespace {

using namespace std::chrono_literals;

// PEER shares RELAYED's IP with a different port, so permissions, which are per IP, and channels,
// which are per address, can be told apart.
const SocketAddr RELAYED = SocketAddr::v4({203, 0, 113, 1}, 50000);
const SocketAddr MAPPED = SocketAddr::v4({198, 51, 100, 7}, 40000);
const SocketAddr PEER = SocketAddr::v4({203, 0, 113, 1}, 50002);
const SocketAddr OTHER_PEER = SocketAddr::v4({198, 51, 100, 9}, 7000);

Bytes bytes(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// A bad datagram records a test failure and yields an empty Message instead of aborting, so the
// remaining checks still run.
stun::Message parse_checked(const Bytes& b) {
    auto m = stun::Message::parse(b);
    EXPECT_TRUE(m) << "the client sent no STUN message";
    return m ? *m : stun::Message{};
}

// A message together with the bytes it views.
struct Owned {
    Bytes raw;
};
struct Msg : Owned, stun::Message {
    explicit Msg(Bytes b) : Owned{std::move(b)}, stun::Message(parse_checked(raw)) {}
    Msg(Msg&&) = default;
    // A copy would leave its Message viewing the source object's bytes, so copying is disabled.
    Msg(const Msg&) = delete;
};

// A server that answers as a test tells it to; it keeps what the client sent.
struct Server {
    std::string realm = "qel.test";
    std::string nonce = "nonce-1";
    // Must match what the client derives from its credentials and the realm it learns from
    // challenge(); otherwise success() would fail its integrity check.
    stun::Key key = stun::long_term_key("alice", "qel.test", "secret");
    std::deque<Bytes> sent;  // by the client, oldest first
    // What the client passed up as peer data, in arrival order.
    std::vector<std::pair<SocketAddr, Bytes>> delivered;
    // Every state the client reported, so a test can check the exact sequence.
    std::vector<Client::State> states;

    // The callbacks capture this, so the Server must outlive the Client; the fixture declares
    // server before client for exactly that reason.
    Client::Hooks hooks() {
        return {[this](ByteView d) { sent.emplace_back(d.begin(), d.end()); },
                [this](const SocketAddr& peer, ByteView d) {
                    delivered.emplace_back(peer, Bytes(d.begin(), d.end()));
                },
                [this](Client::State s) { states.push_back(s); }};
    }

    Bytes take() {
        EXPECT_FALSE(sent.empty()) << "the client sent nothing";
        // Returning empty bytes turns a missing datagram into a failed expectation rather than a
        // crash.
        if (sent.empty()) return {};
        Bytes b = std::move(sent.front());
        sent.pop_front();
        return b;
    }

    // The client's oldest datagram not looked at yet, as a message.
    Msg next() { return Msg(take()); }

    // Unsigned, because the client has no nonce for its first request; also serves 438 replies
    // that hand out a new nonce.
    Bytes challenge(const stun::Message& req, int code = 401, const char* reason = "Unauthorized") const {
        return stun::Builder(req.method(), stun::Class::Error, req.transaction())
            .add_error_code(code, reason)
            .add_text(stun::attr::REALM, realm)
            .add_text(stun::attr::NONCE, nonce)
            .finish();
    }
    // Signed but without realm or nonce, for a final refusal the client must believe.
    Bytes refuse(const stun::Message& req, int code, const char* reason) const {
        return stun::Builder(req.method(), stun::Class::Error, req.transaction())
            .add_error_code(code, reason)
            .add_integrity(key)
            .finish();
    }
    // Allocate answers always carry relayed and mapped addresses and a lifetime (600 unless
    // given); other methods carry a lifetime only when one is passed. Each answer is signed and
    // fingerprinted.
    Bytes success(const stun::Message& req, std::optional<std::uint32_t> lifetime = std::nullopt) const {
        stun::Builder b(req.method(), stun::Class::Success, req.transaction());
        if (req.method() == stun::method::ALLOCATE) {
            b.add_xor_address(stun::attr::XOR_RELAYED_ADDRESS, RELAYED);
            b.add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, MAPPED);
            b.add_u32(stun::attr::LIFETIME, lifetime.value_or(600));
        } else if (lifetime) {
            b.add_u32(stun::attr::LIFETIME, *lifetime);
        }
        return b.add_integrity(key).finish(true);
    }
    // The request is signed by the right user with the current nonce.
    void expect_signed(const stun::Message& req) const {
        EXPECT_EQ(req.text(stun::attr::USERNAME), "alice");
        EXPECT_EQ(req.text(stun::attr::REALM), realm);
        // Checks against the server's current nonce, so changing nonce before a retry verifies
        // that the client adopted the new one.
        EXPECT_EQ(req.text(stun::attr::NONCE), nonce);
        EXPECT_TRUE(req.check_integrity(key));
    }
};

// The keep-alive has a test of its own; the others would find its indications among the requests.
Timing without_keepalive() {
    Timing t;
    // A zero interval turns the keep-alive off.
    t.keepalive = 0s;
    return t;
}

class TurnClientTest : public ::testing::Test {
  protected:
    explicit TurnClientTest(Timing timing = without_keepalive())
        : client({"alice", "secret"}, server.hooks(), timing) {}

    // All times are measured from this starting point; deadlines are checked as now plus an
    // offset.
    TimePoint now = TimePoint{} + 1000s;
    Server server;
    Client client;

    void feed(const Bytes& d) { client.on_datagram(d, now); }
    // Moves the clock and fires the timer once, so everything due by the new time is handled in
    // that single call.
    void advance(std::chrono::milliseconds by) {
        now += by;
        client.on_timer(now);
    }

    // Start, the 401 challenge, the signed retry, the success.
    void allocate() {
        client.start(now);
        auto first = server.next();
        EXPECT_EQ(first.method(), stun::method::ALLOCATE);
        EXPECT_FALSE(first.has_integrity());
        // The transport sits in the top byte of the value; 17 is UDP's IP protocol number.
        EXPECT_EQ(first.u32(stun::attr::REQUESTED_TRANSPORT), std::uint32_t{17} << 24);
        feed(server.challenge(first));
        auto second = server.next();
        EXPECT_EQ(second.method(), stun::method::ALLOCATE);
        // The signed retry is a new transaction, not a retransmission of the first.
        EXPECT_NE(second.transaction(), first.transaction());
        server.expect_signed(second);
        feed(server.success(second));
        ASSERT_EQ(client.state(), Client::State::Allocated) << client.error();
    }

    // Answers the one request the client has out (a ChannelBind or CreatePermission) with success.
    Msg answer_next(std::uint16_t expected_method) {
        auto req = server.next();
        EXPECT_EQ(req.method(), expected_method);
        server.expect_signed(req);
        feed(server.success(req));
        return req;
    }
};

TEST_F(TurnClientTest, AllocatesWithLongTermCredentialsAfterTheChallenge) {
    allocate();
    EXPECT_EQ(client.relayed_addr(), RELAYED);
    EXPECT_EQ(client.mapped_addr(), MAPPED);
    EXPECT_EQ(server.states, (std::vector{Client::State::Allocating, Client::State::Allocated}));
    // No keep-alive, refresh or other request is pending right after allocating.
    EXPECT_TRUE(server.sent.empty());
}

TEST_F(TurnClientTest, WrongPasswordFailsWithTheServersWords) {
    client.start(now);
    feed(server.challenge(server.next()));
    auto signed_req = server.next();
    // A 401 for the already-signed retry is final: the client fails instead of retrying again.
    feed(server.challenge(signed_req));
    EXPECT_EQ(client.state(), Client::State::Failed);
    EXPECT_EQ(client.error(), "TURN allocate refused: credentials not accepted (401 Unauthorized)");
}

TEST_F(TurnClientTest, OtherRefusalsAndTimeoutsFailTheAllocation) {
    client.start(now);
    feed(server.challenge(server.next()));
    feed(server.refuse(server.next(), 486, "Allocation Quota Reached"));
    EXPECT_EQ(client.state(), Client::State::Failed);
    EXPECT_EQ(client.error(), "TURN allocate refused: 486 Allocation Quota Reached");

    // A server that never answers: seven sends, 0.5 s apart and doubling, then 8 s more.
    Server silent;
    // Uses the default Timing, which holds the retransmission schedule checked below.
    Client lonely({"alice", "secret"}, silent.hooks());
    lonely.start(now);
    const std::chrono::milliseconds expected_sends[] = {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 16000ms};
    TimePoint t = now;
    // At each gap the timer fires 1 ms early, when nothing may go out, then on time, when one
    // resend goes out. Sends land at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, so seven in all.
    for (auto gap : expected_sends) {
        EXPECT_EQ(lonely.next_deadline(), t + gap);
        t += gap - 1ms;
        lonely.on_timer(t);
        t += 1ms;
        lonely.on_timer(t);
    }
    EXPECT_EQ(silent.sent.size(), 7u);
    const Bytes first = silent.sent.front();
    // Retransmissions repeat the bytes exactly, the transaction id included.
    for (const auto& again : silent.sent) EXPECT_EQ(again, first) << "a retransmission is the same request";
    EXPECT_EQ(lonely.state(), Client::State::Allocating);
    lonely.on_timer(t + 8000ms - 1ms);
    EXPECT_EQ(lonely.state(), Client::State::Allocating);
    // The last send was at 31.5 s, so giving up comes at 39.5 s, not a millisecond before.
    lonely.on_timer(t + 8000ms);
    EXPECT_EQ(lonely.state(), Client::State::Failed);
    EXPECT_EQ(lonely.error(), "TURN server did not answer the allocation");
    // A failed client schedules nothing more.
    EXPECT_EQ(lonely.next_deadline(), std::nullopt);
}

TEST_F(TurnClientTest, ForgedOrStrayAnswersAreIgnored) {
    client.start(now);
    feed(server.challenge(server.next()));
    auto req = server.next();
    const Bytes req_bytes = req.raw;

    Server forger;
    forger.key = stun::long_term_key("alice", "qel.test", "guessed");
    // A success signed with a key from another password must be ignored, as must the same answer
    // without any integrity below.
    feed(forger.success(req));  // not signed with the shared key
    Bytes unsigned_success = stun::Builder(req.method(), stun::Class::Success, req.transaction())
                                 .add_xor_address(stun::attr::XOR_RELAYED_ADDRESS, OTHER_PEER)
                                 .finish();
    feed(unsigned_success);
    const Msg other(
        stun::Builder(stun::method::ALLOCATE, stun::Class::Request, stun::random_transaction_id()).finish());
    feed(server.success(other));
    feed(bytes({0x00, 0x01, 0x02}));
    // ChannelData with no channel bound is dropped without affecting the allocation.
    feed(bytes({0x40, 0x00, 0x00, 0x01, 0xFF}));  // ChannelData before any channel
    EXPECT_EQ(client.state(), Client::State::Allocating);

    advance(500ms);
    // None of the ignored datagrams stopped the retransmission timer or changed the request.
    EXPECT_EQ(server.take(), req_bytes) << "the request goes on as if nothing had come";
    feed(server.success(req));
    EXPECT_EQ(client.state(), Client::State::Allocated);
    EXPECT_EQ(client.relayed_addr(), RELAYED);
}

TEST_F(TurnClientTest, StaleNonceIsRenewedOncePerRequest) {
    allocate();
    ASSERT_TRUE(client.permit(PEER, now));
    auto first = server.next();
    EXPECT_EQ(first.method(), stun::method::CREATE_PERMISSION);
    server.nonce = "nonce-2";
    // A 438 makes the client adopt the new nonce and resend the request once, signed with it.
    feed(server.challenge(first, 438, "Stale Nonce"));
    auto retry = server.next();
    EXPECT_EQ(retry.method(), stun::method::CREATE_PERMISSION);
    server.expect_signed(retry);  // with the new nonce

    server.nonce = "nonce-3";
    feed(server.challenge(retry, 438, "Stale Nonce"));
    // A second 438 on the same request is not retried, and the allocation itself stays up.
    EXPECT_TRUE(server.sent.empty()) << "a second stale nonce for one request is not chased";
    EXPECT_EQ(client.state(), Client::State::Allocated);

    // The next request carries the newest nonce the server gave.
    ASSERT_TRUE(client.send(OTHER_PEER, bytes({1}), now));
    // The later request is signed with nonce-3, so the nonce from the unanswered 438 was kept.
    server.expect_signed(server.next());
}

TEST_F(TurnClientTest, AllocationIsRefreshedBeforeItExpires) {
    allocate();
    // The refresh is due 60 s before the lifetime ends: 600 - 60 = 540.
    EXPECT_EQ(client.next_deadline(), now + 540s);
    advance(539s);
    EXPECT_TRUE(server.sent.empty());
    advance(1s);
    auto refresh = server.next();
    EXPECT_EQ(refresh.method(), stun::method::REFRESH);
    EXPECT_EQ(refresh.u32(stun::attr::LIFETIME), 600u);
    server.expect_signed(refresh);
    feed(server.success(refresh, 120));  // the server may grant less
    // A granted lifetime of 120 moves the next refresh to 120 - 60 = 60 s from now.
    EXPECT_EQ(client.next_deadline(), now + 60s);

    advance(60s);
    auto second = server.next();
    server.nonce = "nonce-2";
    feed(server.challenge(second, 438, "Stale Nonce"));
    auto third = server.next();
    EXPECT_EQ(third.method(), stun::method::REFRESH);
    // After a stale-nonce retry, a signed 437 refusal ends the allocation, and its code and reason
    // go into the error text.
    feed(server.refuse(third, 437, "Allocation Mismatch"));
    EXPECT_EQ(client.state(), Client::State::Failed);
    EXPECT_EQ(client.error(), "TURN refresh refused: 437 Allocation Mismatch");
}

class TurnKeepaliveTest : public TurnClientTest {
  protected:
    // The default Timing, with the keep-alive on.
    TurnKeepaliveTest() : TurnClientTest(Timing{}) {}
};

// Whatever else it sends, so that the NAT on the way keeps its mapping to the server.
TEST_F(TurnKeepaliveTest, AnAllocatedClientSendsABindingIndicationEveryFifteenSeconds) {
    allocate();
    EXPECT_EQ(client.next_deadline(), now + 15s);
    advance(14s);
    EXPECT_TRUE(server.sent.empty());
    for (int i = 0; i < 2; ++i) {
        // The first keep-alive comes at 15 s (14 + 1), the next 15 s after it.
        advance(i == 0 ? 1s : 15s);
        auto alive = server.next();
        EXPECT_EQ(alive.method(), stun::method::BINDING);
        EXPECT_EQ(alive.cls(), stun::Class::Indication);
        // Only the indication goes out, and it waits for no answer.
        EXPECT_TRUE(server.sent.empty());
        EXPECT_EQ(client.next_deadline(), now + 15s);
    }
    client.close(now);
    // Discards the deallocating Refresh that close sent.
    server.sent.clear();
    advance(60s);
    EXPECT_TRUE(server.sent.empty()) << "a keep-alive after the allocation was given back";
}

TEST_F(TurnClientTest, ChannelsCarryDataBothWaysAndAreRefreshedWhileUsed) {
    allocate();
    // Both sends wait while the first triggers a ChannelBind.
    ASSERT_TRUE(client.send(PEER, bytes({0xC0, 1}), now));
    ASSERT_TRUE(client.send(PEER, bytes({0xC0, 2}), now));
    auto bind = answer_next(stun::method::CHANNEL_BIND);
    ASSERT_TRUE(bind.channel_number());
    const std::uint16_t channel = *bind.channel_number();
    EXPECT_EQ(bind.xor_address(stun::attr::XOR_PEER_ADDRESS), PEER);
    EXPECT_TRUE(client.channel_bound(PEER));
    // The held datagrams go out over the channel, in order.
    EXPECT_EQ(server.take(), stun::channel_data(channel, bytes({0xC0, 1})));
    EXPECT_EQ(server.take(), stun::channel_data(channel, bytes({0xC0, 2})));
    ASSERT_TRUE(client.send(PEER, bytes({0x40, 3}), now));
    EXPECT_EQ(server.take(), stun::channel_data(channel, bytes({0x40, 3})));

    // From the peer: over the channel, or in a Data indication.
    feed(stun::channel_data(channel, bytes({7, 7})));
    feed(stun::Builder(stun::method::DATA, stun::Class::Indication, stun::random_transaction_id())
             .add_xor_address(stun::attr::XOR_PEER_ADDRESS, OTHER_PEER)
             .add(stun::attr::DATA, bytes({8}))
             .finish());
    ASSERT_EQ(server.delivered.size(), 2u);
    EXPECT_EQ(server.delivered[0], std::make_pair(PEER, bytes({7, 7})));
    EXPECT_EQ(server.delivered[1], std::make_pair(OTHER_PEER, bytes({8})));

    // Used within its 540 s: bound again with the same number. Idle for the next 540 s: it lapses,
    // and the next datagram binds it anew, still with its number.
    advance(540s);
    std::optional<std::uint16_t> rebound;
    while (!server.sent.empty()) {
        auto req = server.next();
        if (req.method() == stun::method::CHANNEL_BIND) rebound = req.channel_number();
        feed(server.success(
            req, req.method() == stun::method::REFRESH ? std::optional<std::uint32_t>(600) : std::nullopt));
    }
    EXPECT_EQ(rebound, channel);
    advance(540s);
    for (const auto& b : server.sent) {
        auto req = parse_checked(b);
        EXPECT_NE(req.method(), stun::method::CHANNEL_BIND) << "an idle channel is not kept";
    }
    server.sent.clear();
    EXPECT_FALSE(client.channel_bound(PEER));
    ASSERT_TRUE(client.send(PEER, bytes({9}), now));
    // A new bind after the lapse reuses the peer's old number.
    EXPECT_EQ(server.next().channel_number(), channel);
}

TEST_F(TurnClientTest, PermittedAddressesAreKeptAndServeSendIndications) {
    // Accepted before allocating and asked for once the allocation exists.
    ASSERT_TRUE(client.permit(PEER, now));  // before the allocation: asked for once it exists
    allocate();
    auto perm = answer_next(stun::method::CREATE_PERMISSION);
    // The permission names the peer's IP with port 0, since permissions cover an IP, not a port.
    EXPECT_EQ(perm.xor_address(stun::attr::XOR_PEER_ADDRESS), SocketAddr::v4({203, 0, 113, 1}, 0));

    // Another port on the permitted IP: a Send indication at once while its channel is bound.
    const SocketAddr same_ip = SocketAddr::v4({203, 0, 113, 1}, 61000);
    ASSERT_TRUE(client.send(same_ip, bytes({0xC1}), now));
    auto bind = server.next();
    EXPECT_EQ(bind.method(), stun::method::CHANNEL_BIND);
    // The IP is already permitted, so the datagram goes out at once in a Send indication rather
    // than waiting for the bind.
    auto indication = server.next();
    EXPECT_EQ(indication.cls(), stun::Class::Indication);
    EXPECT_EQ(indication.method(), stun::method::SEND);
    EXPECT_EQ(indication.xor_address(stun::attr::XOR_PEER_ADDRESS), same_ip);
    EXPECT_EQ(Bytes(indication.find(stun::attr::DATA)->begin(), indication.find(stun::attr::DATA)->end()),
              bytes({0xC1}));

    // Kept without traffic: refreshed every 240 s.
    feed(server.success(bind));
    // The first request at 240 s is the permission refresh, even with no traffic.
    advance(240s);
    auto refresh = server.next();
    EXPECT_EQ(refresh.method(), stun::method::CREATE_PERMISSION);
    EXPECT_EQ(refresh.xor_address(stun::attr::XOR_PEER_ADDRESS), SocketAddr::v4({203, 0, 113, 1}, 0));
}

TEST_F(TurnClientTest, WhatItRelaysAndHoldsIsBounded) {
    EXPECT_FALSE(client.send(PEER, bytes({1}), now)) << "nothing is relayed before the allocation";
    allocate();
    // One byte over the relay payload limit is refused.
    EXPECT_FALSE(client.send(PEER, Bytes(MAX_RELAYED_PAYLOAD + 1, 0), now));
    EXPECT_FALSE(client.send(SocketAddr::v6({0x20, 0x01, 0x0d, 0xb8}, 1), bytes({1}), now))
        << "an IPv4 relay reaches IPv4 peers only";
    // Each datagram is held while the peer's ChannelBind is pending, up to MAX_QUEUED_PER_PEER.
    for (std::size_t i = 0; i < MAX_QUEUED_PER_PEER; ++i)
        EXPECT_TRUE(client.send(PEER, Bytes(MAX_RELAYED_PAYLOAD, 0), now));
    EXPECT_FALSE(client.send(PEER, bytes({1}), now)) << "the hold for a peer being bound is full";
    server.sent.clear();

    // A channel bind that times out: the held datagrams are dropped, there being no permission.
    for (int i = 0; i < 7; ++i) advance(20s);
    EXPECT_FALSE(client.channel_bound(PEER));
    EXPECT_EQ(client.state(), Client::State::Allocated);
    // Everything the client sent parses as STUN, so no held datagram went out as ChannelData.
    for (const auto& b : server.sent) {
        auto m = stun::Message::parse(b);
        ASSERT_TRUE(m) << "no ChannelData went out without a channel";
    }
}

TEST_F(TurnClientTest, CloseGivesTheAllocationBack) {
    allocate();
    client.close(now);
    auto refresh = server.next();
    EXPECT_EQ(refresh.method(), stun::method::REFRESH);
    // A Refresh with a lifetime of 0 releases the allocation on the server.
    EXPECT_EQ(refresh.u32(stun::attr::LIFETIME), 0u);
    server.expect_signed(refresh);
    EXPECT_EQ(client.state(), Client::State::Closed);
    EXPECT_FALSE(client.send(PEER, bytes({1}), now));
    // Once closed, the client sets no timer and so never resends the release.
    EXPECT_EQ(client.next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace qel::quic::turn
