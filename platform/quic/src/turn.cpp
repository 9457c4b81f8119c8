/*
 * Drives a TURN allocation over UDP as a state machine with no socket of its own. start sends an
 * Allocate, on_datagram parses what the server sends back, and on_timer retransmits requests and
 * runs the refreshes, keepalives and permission and channel renewals at the times next_deadline
 * reports. Each request waits in pending_ under its transaction id until a matching success or
 * error removes it, or until its transmissions run out. The first request goes without
 * credentials, and a 401 supplies the realm and nonce for the long-term key. send uses a bound
 * channel, else a Send indication over an installed permission, else holds a few datagrams in
 * peers_ until a Permission or Channel success flushes them.
 */
#include "turn.hpp"

#include <algorithm>
#include <vector>

namespace qel::quic::turn {

namespace {

// kind is a Kind cast to int, so this table must follow the enum's order: Allocate, Refresh,
// Permission, Channel.
std::uint16_t method_of(int kind) {
    static constexpr std::uint16_t methods[] = {stun::method::ALLOCATE, stun::method::REFRESH,
                                                stun::method::CREATE_PERMISSION, stun::method::CHANNEL_BIND};
    return methods[kind];
}

// Indexed the same way as method_of, so it must follow the same order as the enum.
const char* name_of(int kind) {
    static constexpr const char* names[] = {"allocate", "refresh", "permission", "channel bind"};
    return names[kind];
}

// Gives the code followed by the reason, or the bare code when the reason is empty. For example,
// 401 with reason Unauthorized gives "401 Unauthorized".
std::string error_text(const stun::Message& msg) {
    const auto e = msg.error_code();
    if (!e) return "an error without a code";
    return e->reason.empty() ? std::to_string(e->code) : std::to_string(e->code) + " " + e->reason;
}

}  // namespace

std::string to_string(Client::State s) {
    switch (s) {
        case Client::State::Idle:
            return "idle";
        case Client::State::Allocating:
            return "allocating";
        case Client::State::Allocated:
            return "allocated";
        case Client::State::Failed:
            return "failed";
        case Client::State::Closed:
            return "closed";
    }
    // Reached only for a value outside the enum's named states.
    return "unknown";
}

Client::Client(Credentials credentials, Hooks hooks, Timing timing)
    : creds_(std::move(credentials)), hooks_(std::move(hooks)), timing_(timing) {}

SocketAddr Client::ip_of(const SocketAddr& a) {
    const ByteView b = a.addr_bytes();
    if (a.is_v4()) return SocketAddr::v4({b[0], b[1], b[2], b[3]}, 0);
    std::array<std::uint8_t, 16> v6{};
    std::copy(b.begin(), b.end(), v6.begin());
    return SocketAddr::v6(v6, 0);
}

// A state equal to the current one is not reported, so on_state fires once for each actual change.
void Client::set_state(State s) {
    if (s == state_) return;
    state_ = s;
    if (hooks_.on_state) hooks_.on_state(s);
}

// Clears outstanding transactions, timers and held datagrams. permissions_ and channels_ stay, but
// nothing uses them once the state is Failed.
void Client::fail(std::string why) {
    error_ = std::move(why);
    pending_.clear();
    refresh_at_.reset();
    keepalive_at_.reset();
    peers_.clear();
    set_state(State::Failed);
}

// Works only from Idle. The state is checked again because the on_state hook runs inside set_state
// and may already have moved the client on.
void Client::start(TimePoint now) {
    if (state_ != State::Idle) return;
    set_state(State::Allocating);
    if (state_ == State::Allocating) send_request(Kind::Allocate, timing_.lifetime, {}, now);
}

// ---- requests ------------------------------------------------------------------------------------

Bytes Client::build(Kind kind, const stun::TransactionId& tid, const SocketAddr& peer,
                    std::chrono::seconds lifetime) const {
    // Requests built before the first 401 carry no credentials. Later ones add the username, realm
    // and nonce, plus message integrity over the long-term key.
    stun::Builder b(method_of(static_cast<int>(kind)), stun::Class::Request, tid);
    switch (kind) {
        case Kind::Allocate:
            // REQUESTED-TRANSPORT holds the protocol number in its top byte, and the other three
            // bytes are zero.
            b.add_u32(stun::attr::REQUESTED_TRANSPORT, std::uint32_t{stun::PROTOCOL_UDP} << 24);
            b.add_u32(stun::attr::LIFETIME, static_cast<std::uint32_t>(lifetime.count()));
            break;
        case Kind::Refresh:
            b.add_u32(stun::attr::LIFETIME, static_cast<std::uint32_t>(lifetime.count()));
            break;
        case Kind::Permission:
            b.add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer);
            break;
        case Kind::Channel:
            // at() needs the peer's Channel entry, which send creates before the first Channel
            // request for that peer.
            b.add_channel_number(channels_.at(peer).number);
            b.add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer);
            break;
    }
    // key_ stays unset until a 401 has named the realm and a nonce.
    if (key_) {
        b.add_text(stun::attr::USERNAME, creds_.username);
        b.add_text(stun::attr::REALM, realm_);
        b.add_text(stun::attr::NONCE, nonce_);
        b.add_integrity(*key_);
    }
    return std::move(b).finish();
}

void Client::send_request(Kind kind, std::chrono::seconds lifetime, const SocketAddr& peer, TimePoint now,
                          bool nonce_retried) {
    // Every retransmission reuses these bytes and this transaction id, so an answer to any copy
    // matches the same entry.
    const auto tid = stun::random_transaction_id();
    // sent counts this first transmission as 1, and the first retransmission is due one RTO from
    // now.
    Transaction t{kind,
                  build(kind, tid, peer, lifetime),
                  1,
                  now + timing_.rto,
                  nonce_retried,
                  key_.has_value(),
                  peer,
                  lifetime};
    // Copied because t is moved into the map before the hook runs.
    const Bytes request = t.request;
    pending_.emplace(tid, std::move(t));
    hooks_.send_to_server(request);
}

// ---- input ---------------------------------------------------------------------------------------

void Client::on_datagram(ByteView d, TimePoint now) {
    // Input is accepted only while Allocating or Allocated.
    if (state_ == State::Idle || state_ == State::Closed || state_ == State::Failed || d.empty()) return;
    // ChannelData starts with the bits 01, giving a first byte of 0x40 to 0x7F. STUN messages
    // start with 00.
    if ((d[0] & 0xC0) == 0x40) {
        const auto cd = stun::parse_channel_data(d);
        if (!cd || state_ != State::Allocated) return;
        const auto it = by_number_.find(cd->channel);
        if (it == by_number_.end()) return;
        const SocketAddr peer = it->second;
        // The peer always has an entry here, because by_number_ only holds numbers that send also
        // put into channels_. Marking it used makes on_timer renew the binding instead of letting
        // it lapse.
        channels_[peer].used = true;
        hooks_.on_data(peer, cd->data);
        return;
    }
    const auto msg = stun::Message::parse(d);
    if (!msg) return;
    on_message(*msg, now);
}

void Client::on_message(const stun::Message& msg, TimePoint now) {
    // Data indications carry peer traffic that arrives without a channel.
    if (msg.cls() == stun::Class::Indication) {
        if (msg.method() != stun::method::DATA || state_ != State::Allocated) return;
        const auto peer = msg.xor_address(stun::attr::XOR_PEER_ADDRESS);
        const auto data = msg.find(stun::attr::DATA);
        if (!peer || !data) return;
        hooks_.on_data(*peer, *data);
        return;
    }
    // Requests from the server are ignored; only responses go on.
    if (msg.cls() == stun::Class::Request) return;
    const auto it = pending_.find(msg.transaction());
    // A response must match an outstanding transaction id and that request's method, or it is
    // dropped.
    if (it == pending_.end() || method_of(static_cast<int>(it->second.kind)) != msg.method()) return;
    // A success to a request with credentials proves itself with them; anything else is dropped
    // and the request goes on as if nothing had come.
    if (msg.cls() == stun::Class::Success && it->second.authenticated &&
        (!key_ || !msg.check_integrity(*key_)))
        return;
    // Removed before the handlers run, because on_error may send a replacement request under a new
    // transaction id.
    Transaction t = std::move(it->second);
    pending_.erase(it);
    if (msg.cls() == stun::Class::Success) {
        on_success(t, msg, now);
    } else {
        on_error(std::move(t), msg, now);
    }
}

// The refresh comes refresh_margin before expiry when the lifetime is more than twice the margin,
// else at half the lifetime. With a 60 s margin, a 600 s lifetime refreshes at 540 s and a 100 s
// lifetime at 50 s.
void Client::schedule_refresh(std::uint32_t lifetime_secs, TimePoint now) {
    const std::chrono::seconds life{lifetime_secs};
    refresh_at_ = now + (life > 2 * timing_.refresh_margin ? life - timing_.refresh_margin : life / 2);
}

void Client::on_success(const Transaction& t, const stun::Message& msg, TimePoint now) {
    switch (t.kind) {
        case Kind::Allocate: {
            // A late success that arrives after Allocated, Failed or Closed changes nothing.
            if (state_ != State::Allocating) return;
            relayed_ = msg.xor_address(stun::attr::XOR_RELAYED_ADDRESS);
            if (!relayed_) return fail("TURN allocation without a relayed address");
            mapped_ = msg.xor_address(stun::attr::XOR_MAPPED_ADDRESS);
            // When the server omits LIFETIME, 600 s is assumed.
            schedule_refresh(msg.u32(stun::attr::LIFETIME).value_or(600), now);
            if (timing_.keepalive.count() > 0) keepalive_at_ = now + timing_.keepalive;
            set_state(State::Allocated);
            // Permissions asked for while the allocation was being made.
            std::vector<SocketAddr> wanted;
            for (auto& [ip, p] : permissions_) {
                if (!p.installed && !p.pending) {
                    p.pending = true;
                    wanted.push_back(ip);
                }
            }
            // Each of these permissions was marked pending above, so permit or send will not
            // request it a second time while this request is outstanding.
            for (const auto& ip : wanted) send_request(Kind::Permission, {}, ip, now);
            return;
        }
        case Kind::Refresh: {
            // A zero or missing lifetime schedules no further refresh.
            const std::uint32_t life = msg.u32(stun::attr::LIFETIME).value_or(0);
            if (life != 0 && state_ == State::Allocated) schedule_refresh(life, now);
            return;
        }
        case Kind::Permission: {
            auto& p = permissions_[t.peer];
            p.installed = true;
            p.pending = false;
            p.refresh_at = now + timing_.permission_refresh;
            std::vector<SocketAddr> waiting;
            // Held datagrams for any port on this IP can now go out as Send indications. They are
            // collected first because flush_held erases from peers_.
            for (const auto& [peer, held] : peers_) {
                if (ip_of(peer) == t.peer) waiting.push_back(peer);
            }
            for (const auto& peer : waiting) flush_held(peer);
            return;
        }
        case Kind::Channel: {
            auto& c = channels_[t.peer];
            c.bound = true;
            c.pending = false;
            c.refresh_at = now + timing_.channel_refresh;
            // The binding installs (and refreshes) the permission for the peer's IP as well.
            auto& p = permissions_[ip_of(t.peer)];
            if (!p.installed) {
                p.installed = true;
                p.refresh_at = now + timing_.permission_refresh;
            }
            // The held datagrams now go over the new channel.
            flush_held(t.peer);
            return;
        }
    }
}

void Client::on_error(Transaction t, const stun::Message& msg, TimePoint now) {
    // The code is 0 when the error response carries none.
    const int code = msg.error_code() ? msg.error_code()->code : 0;
    const auto realm = msg.text(stun::attr::REALM);
    const auto nonce = msg.text(stun::attr::NONCE);
    // The first request goes without credentials: the server's 401 names the realm and a nonce.
    if (code == 401 && !t.authenticated && realm && nonce) {
        realm_ = std::string(*realm);
        nonce_ = std::string(*nonce);
        key_ = stun::long_term_key(creds_.username, realm_, creds_.password);
        // The retry keeps nonce_retried, so a 438 on it can still be retried once.
        return send_request(t.kind, t.lifetime, t.peer, now, t.nonce_retried);
    }
    // Nonces expire; the server hands out a fresh one, and the request goes again once with it.
    if (code == 438 && nonce && key_) {
        nonce_ = std::string(*nonce);
        if (realm && *realm != realm_) {
            realm_ = std::string(*realm);
            key_ = stun::long_term_key(creds_.username, realm_, creds_.password);
        }
        // A second 438 on the same request falls through and is reported like any other error.
        if (!t.nonce_retried) return send_request(t.kind, t.lifetime, t.peer, now, true);
    }
    // For example, a signed Allocate refused with 401 gives "TURN allocate refused: credentials
    // not accepted (401 Unauthorized)".
    const std::string what =
        std::string("TURN ") + name_of(static_cast<int>(t.kind)) + " refused: " +
        (code == 401 && t.authenticated ? "credentials not accepted (" + error_text(msg) + ")"
                                        : error_text(msg));
    switch (t.kind) {
        case Kind::Allocate:
            if (state_ == State::Allocating) fail(what);
            return;
        case Kind::Refresh:
            // A refused Refresh with lifetime 0 does not fail the client.
            if (t.lifetime.count() != 0 && state_ == State::Allocated) fail(what);
            return;
        case Kind::Permission:
        case Kind::Channel:
            // A refused Permission or Channel is handled like one that got no answer; only that
            // peer is affected.
            return on_given_up(t);
    }
}

// Runs when a request has used up its transmissions, and also for refused Permission and Channel
// requests.
void Client::on_given_up(const Transaction& t) {
    switch (t.kind) {
        case Kind::Allocate:
            if (state_ == State::Allocating) fail("TURN server did not answer the allocation");
            return;
        case Kind::Refresh:
            if (state_ == State::Allocated) fail("TURN server did not answer a refresh");
            return;
        case Kind::Permission: {
            auto it = permissions_.find(t.peer);
            if (it != permissions_.end()) it->second.pending = false;
            // Held datagrams for that IP with no channel coming are dropped.
            std::erase_if(peers_, [&](const auto& e) {
                const auto c = channels_.find(e.first);
                return ip_of(e.first) == t.peer && (c == channels_.end() || !c->second.pending);
            });
            return;
        }
        case Kind::Channel: {
            auto it = channels_.find(t.peer);
            if (it != channels_.end()) {
                it->second.pending = false;
                // With pending and bound both cleared, the next send to this peer asks for the
                // binding again under the same number.
                it->second.bound = false;
            }
            // Where a permission exists the datagrams can still go as Send indications.
            flush_held(t.peer);
            return;
        }
    }
}

// ---- timers --------------------------------------------------------------------------------------

void Client::on_timer(TimePoint now) {
    if (state_ != State::Allocating && state_ != State::Allocated) return;
    std::vector<stun::TransactionId> due;
    for (const auto& [tid, t] : pending_) {
        if (t.next <= now) due.push_back(tid);
    }
    // Due ids are gathered first and each is looked up again, because on_given_up and the hooks
    // can change pending_ while the loop runs.
    for (const auto& tid : due) {
        const auto it = pending_.find(tid);
        if (it == pending_.end()) continue;
        Transaction& t = it->second;
        // With rto 500 ms and 7 transmissions, the sends go at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and
        // 31.5 s. The request is given up 16 RTOs (8 s) after the last send, at 39.5 s.
        if (t.sent < timing_.transmissions) {
            ++t.sent;
            t.next = now + (t.sent < timing_.transmissions ? timing_.rto * (1 << (t.sent - 1))
                                                           : timing_.rto * timing_.last_wait_rtos);
            const Bytes request = t.request;
            hooks_.send_to_server(request);
        } else {
            const Transaction gone = std::move(t);
            pending_.erase(it);
            on_given_up(gone);
        }
        // A give-up may have failed the client, which has already cleared pending_ and every
        // timer.
        if (state_ != State::Allocating && state_ != State::Allocated) return;
    }
    if (state_ != State::Allocated) return;
    // The Binding indication gets no answer and is not tracked; it only keeps the NAT mapping to
    // the server alive.
    if (keepalive_at_ && *keepalive_at_ <= now) {
        keepalive_at_ = now + timing_.keepalive;
        hooks_.send_to_server(
            stun::Builder(stun::method::BINDING, stun::Class::Indication, stun::random_transaction_id())
                .finish());
    }
    // refresh_at_ is cleared until a Refresh success sets it again. If the Refresh is refused or
    // unanswered, the client fails.
    if (refresh_at_ && *refresh_at_ <= now) {
        refresh_at_.reset();
        send_request(Kind::Refresh, timing_.lifetime, {}, now);
    }
    std::vector<SocketAddr> refresh_permissions;
    for (auto it = permissions_.begin(); it != permissions_.end();) {
        Permission& p = it->second;
        if (p.installed && !p.pending && p.refresh_at <= now) {
            if (!p.wanted && !p.used) {
                it = permissions_.erase(it);  // unused: let it lapse on the server too
                continue;
            }
            p.used = false;
            // pending stops a second request and keeps this permission out of next_deadline until
            // its transaction ends.
            p.pending = true;
            refresh_permissions.push_back(it->first);
        }
        ++it;
    }
    for (const auto& ip : refresh_permissions) send_request(Kind::Permission, {}, ip, now);
    std::vector<SocketAddr> refresh_channels;
    for (auto& [peer, c] : channels_) {
        if (c.bound && !c.pending && c.refresh_at <= now) {
            if (!c.used) {
                c.bound = false;  // idle: it lapses; the number stays this peer's
                continue;
            }
            c.used = false;
            // Marked pending so that no duplicate binding request goes until this one is answered
            // or given up.
            c.pending = true;
            refresh_channels.push_back(peer);
        }
    }
    for (const auto& peer : refresh_channels) send_request(Kind::Channel, {}, peer, now);
}

// Returns the earliest of the allocation refresh, the keepalive, every transaction's
// retransmission time, and the refreshes of permissions and channels that are not pending. Pending
// ones are covered by their transaction's next.
std::optional<TimePoint> Client::next_deadline() const {
    if (state_ != State::Allocating && state_ != State::Allocated) return std::nullopt;
    std::optional<TimePoint> next = refresh_at_;
    const auto take = [&](TimePoint t) {
        if (!next || t < *next) next = t;
    };
    if (state_ == State::Allocated && keepalive_at_) take(*keepalive_at_);
    for (const auto& [tid, t] : pending_) take(t.next);
    for (const auto& [ip, p] : permissions_) {
        if (p.installed && !p.pending) take(p.refresh_at);
    }
    for (const auto& [peer, c] : channels_) {
        if (c.bound && !c.pending) take(c.refresh_at);
    }
    return next;
}

// ---- relaying ------------------------------------------------------------------------------------

bool Client::permit(const SocketAddr& peer, TimePoint now) {
    // Also works while Idle or Allocating: the permission is only recorded then, and the Allocate
    // success requests it.
    if (state_ == State::Failed || state_ == State::Closed) return false;
    const SocketAddr ip = ip_of(peer);
    auto it = permissions_.find(ip);
    if (it == permissions_.end()) {
        // An IP that is already present is still accepted at the limit; only new IPs are refused.
        if (permissions_.size() >= MAX_PERMISSIONS) return false;
        it = permissions_.emplace(ip, Permission{}).first;
    }
    it->second.wanted = true;
    if (state_ == State::Allocated && !it->second.installed && !it->second.pending) {
        it->second.pending = true;
        send_request(Kind::Permission, {}, ip, now);
    }
    return true;
}

bool Client::channel_bound(const SocketAddr& peer) const {
    const auto it = channels_.find(peer);
    return it != channels_.end() && it->second.bound;
}

void Client::relay(const SocketAddr& peer, ByteView data) {
    const auto c = channels_.find(peer);
    if (c != channels_.end() && c->second.bound) {
        c->second.used = true;
        hooks_.send_to_server(stun::channel_data(c->second.number, data));
        return;
    }
    const auto p = permissions_.find(ip_of(peer));
    if (p == permissions_.end() || !p->second.installed) return;
    p->second.used = true;
    // An indication is never answered: its transaction id only has to be well formed.
    stun::TransactionId tid{};
    const auto n = ++indications_;
    // The counter fills bytes 4 to 11, low byte first, so successive indications get distinct ids.
    // Bytes 0 to 3 stay zero.
    for (std::size_t i = 0; i < 8; ++i) tid[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    hooks_.send_to_server(stun::Builder(stun::method::SEND, stun::Class::Indication, tid)
                              .add_xor_address(stun::attr::XOR_PEER_ADDRESS, peer)
                              .add(stun::attr::DATA, data)
                              .finish());
}

// Each held datagram goes over the bound channel if there is one, else as a Send indication if a
// permission is installed, else it is dropped.
void Client::flush_held(const SocketAddr& peer) {
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    std::deque<Bytes> held = std::move(it->second.held);
    peers_.erase(it);
    for (const auto& d : held) relay(peer, d);
}

bool Client::send(const SocketAddr& peer, ByteView data, TimePoint now) {
    if (state_ != State::Allocated || data.size() > MAX_RELAYED_PAYLOAD) return false;
    // A relayed address of one address family cannot reach a peer of the other.
    if (relayed_ && relayed_->is_v6() != peer.is_v6()) return false;
    auto c = channels_.find(peer);
    if (c != channels_.end() && c->second.bound) {
        relay(peer, data);
        return true;
    }
    // A channel costs 4 bytes a datagram where a Send indication costs 36: bind one for every peer.
    if (c == channels_.end() && channels_.size() < MAX_CHANNELS && next_channel_ <= stun::LAST_CHANNEL) {
        // Channel numbers are never reused. Once MAX_CHANNELS peers have entries or next_channel_
        // passes LAST_CHANNEL, new peers get permissions and Send indications instead.
        c = channels_.emplace(peer, Channel{next_channel_, false, false, false, {}}).first;
        by_number_.emplace(next_channel_, peer);
        ++next_channel_;
    }
    const bool binding = c != channels_.end();
    if (binding && !c->second.pending) {
        c->second.pending = true;
        send_request(Kind::Channel, {}, peer, now);
    }
    const SocketAddr ip = ip_of(peer);
    auto p = permissions_.find(ip);
    // With a permission already installed, the data goes at once as a Send indication while the
    // channel is being bound.
    if (p != permissions_.end() && p->second.installed) {
        relay(peer, data);
        return true;
    }
    // A Channel success installs the permission too, so a separate Permission request is sent only
    // for peers that got no channel.
    if (!binding) {
        if (p == permissions_.end()) {
            if (permissions_.size() >= MAX_PERMISSIONS) return false;
            p = permissions_.emplace(ip, Permission{}).first;
        }
        if (!p->second.pending) {
            p->second.pending = true;
            send_request(Kind::Permission, {}, ip, now);
        }
    }
    auto& held = peers_[peer].held;
    // A full hold drops this datagram, but the Channel or Permission request sent above stays.
    if (held.size() >= MAX_QUEUED_PER_PEER) return false;
    held.emplace_back(data.begin(), data.end());
    return true;
}

// The zero-lifetime Refresh is not added to pending_, so its answer is dropped and it is never
// retransmitted. permissions_ and channels_ are left as they are.
void Client::close(TimePoint) {
    if (state_ == State::Allocated) {
        const auto tid = stun::random_transaction_id();
        hooks_.send_to_server(build(Kind::Refresh, tid, {}, std::chrono::seconds(0)));
    }
    pending_.clear();
    peers_.clear();
    refresh_at_.reset();
    keepalive_at_.reset();
    set_state(State::Closed);
}

}  // namespace qel::quic::turn
