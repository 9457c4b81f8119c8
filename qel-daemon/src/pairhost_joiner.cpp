#include <cstddef>
#include <string>
#include <utility>

#include "qel/daemon/machineid.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/os/os.hpp"
#include "qel/store/perch.hpp"

namespace qel::daemon {

using net::pairing::Intro;
using net::pairing::RateLimitError;
using net::pairing::WireError;
using store::CommitError;

std::string to_string(const PairError& e) {
    switch (e.kind) {
        case PairError::Kind::NoSeedHolder:
            return "no seed holder reachable: " + e.text;
        case PairError::Kind::WrongCode:
            return "wrong pairing code";
        case PairError::Kind::RateLimited:
            if (!e.wait_secs) return "pairing refused: the responder is busy with another ceremony";
            return "pairing rate-limited \u2014 retry in " + std::to_string(*e.wait_secs) + "s";
        case PairError::Kind::UnknownSubnet:
            return "the responder does not serve subnet " + e.text;
        case PairError::Kind::ClockSkew:
            return "clock skew: the time step is outside the responder's window";
        case PairError::Kind::Other:
            return e.text;
    }
    os::fatal("PairError kind out of range");
}

std::string debug_string(const PairError& e) {
    switch (e.kind) {
        case PairError::Kind::NoSeedHolder:
            return "NoSeedHolder(" + os::debug_quote(e.text) + ")";
        case PairError::Kind::WrongCode:
            return "WrongCode";
        case PairError::Kind::RateLimited:
            if (!e.wait_secs) return "RateLimited(None)";
            return "RateLimited(Some(" + std::to_string(*e.wait_secs) + "))";
        case PairError::Kind::UnknownSubnet:
            return "UnknownSubnet(" + os::debug_quote(e.text) + ")";
        case PairError::Kind::ClockSkew:
            return "ClockSkew";
        case PairError::Kind::Other:
            return "Other(" + os::debug_quote(e.text) + ")";
    }
    os::fatal("PairError kind out of range");
}

std::string debug_string(const JoinResult& result) {
    if (result) return "Ok(" + os::debug_quote(*result) + ")";
    return "Err(" + debug_string(result.error()) + ")";
}

namespace {

// The responder's own close of the connection, when that is what ended the ceremony.
const quic::CloseReason* responder_close(const WireError& e) {
    if (e.kind != WireError::Kind::Io || !e.io_cause) return nullptr;
    const auto& cause = *e.io_cause;
    if (cause.kind != quic::Error::Kind::ConnectionLost || !cause.close) return nullptr;
    if (cause.close->kind != quic::CloseReason::Kind::PeerApplication) return nullptr;
    return &*cause.close;
}

}  // namespace

PairError pair_error_from(const WireError& e) {
    if (const quic::CloseReason* close = responder_close(e)) {
        // Its pairing slot is taken by another ceremony: whichever read or write saw the close.
        if (close->code == PAIRING_BUSY_CODE) return PairError::rate_limited(std::nullopt);
        if (close->code == net::pairing::RESPONDER_FAULT_CODE) {
            return PairError::other("the responder cannot pair: " + close->reason);
        }
    }
    switch (e.kind) {
        case WireError::Kind::Io:
        case WireError::Kind::Protocol:
            return PairError::other(e.text);
        case WireError::Kind::Refused:
            if (e.refusal.kind == RateLimitError::Kind::Busy) return PairError::rate_limited(std::nullopt);
            return PairError::rate_limited(e.refusal.secs);
        case WireError::Kind::TotpWindow:
            return PairError::clock_skew();
        case WireError::Kind::UnknownSubnet:
            return PairError::unknown_subnet(e.text);
        case WireError::Kind::Spake:
            return PairError::wrong_code();
    }
    os::fatal("WireError kind out of range");
}

std::string remote_public_key_hex(const quic::Connection& connection) {
    auto key = net::pairing::remote_identity(connection);
    // The handshake authenticated the peer by this key, so it always decodes.
    if (!key) os::fatal("remote endpoint identifier is not an ed25519 public key");
    return key->to_hex();
}

void record_responder_in_roster(store::RosterStore& roster, std::string_view subnet,
                                const quic::Connection& connection, const CeremonyClock& clock) {
    const std::string key = remote_public_key_hex(connection);
    auto address = remote_addr_json(connection);
    if (!address) return;
    for (auto& member : roster.members) {
        if (member.subnet == subnet && member.pubkey_hex == key) {
            member.address = std::move(address);
            return;
        }
    }
    store::RosterEntry entry;
    entry.pubkey_hex = key;
    entry.subnet = subnet;
    entry.address = std::move(address);
    entry.last_seen = std::to_string(clock());
    entry.lease_epoch = 0;
    roster.merge(std::move(entry));
}

rt::Task<std::expected<quic::Connection, PairError>> connect_to_responder(
    net::NetEndpoint endpoint, std::string subnet, std::optional<net::PeerAddress> hint) {
    return connect_to_responder(std::move(endpoint), std::move(subnet), std::move(hint), JoinOptions{});
}

rt::Task<std::expected<quic::Connection, PairError>> connect_to_responder(
    net::NetEndpoint endpoint, std::string subnet, std::optional<net::PeerAddress> hint,
    JoinOptions options) {
    if (!hint) {
        co_return co_await connect_through_meet(std::move(endpoint), std::move(subnet), std::move(options));
    }
    auto connection = co_await net::connect(std::move(endpoint), std::move(*hint), std::string(PAIR_ALPN));
    if (!connection) co_return std::unexpected(PairError::no_seed_holder(net::to_string(connection.error())));
    co_return std::move(*connection);
}

namespace {

std::optional<Intro> own_intro() {
    auto label = store::host_label();
    auto machine_id = local_machine_id();
    if (!label || !machine_id) return std::nullopt;
    return Intro{std::move(*label), std::move(*machine_id)};
}

// What one bounded attempt gives: the ceremony's own outcome, or the expiry of the limit.
using Attempt = std::expected<std::expected<void, WireError>, rt::Elapsed>;

struct JoinState {
    proto::PublicKey own_key;
    std::string subnet;
    std::string code;
    std::optional<Intro> intro;
    store::SubnetStore subnets;
    // What the ceremony merges from Seed; merged again into the roster on disk when saving.
    store::RosterStore roster;
};

// The subnet's record as the ceremony left it, when the ceremony changed it: the joiner's own change to
// subnet.json, applied to the file as it is when saving.
std::optional<store::SubnetRecord> changed_record(const store::SubnetStore& subnets, std::string_view subnet,
                                                  const std::optional<store::SubnetRecord>& before) {
    const store::SubnetRecord* after = subnets.find(subnet);
    if (after == nullptr || (before && *after == *before)) return std::nullopt;
    return *after;
}

// Adds or replaces the subnet's record in the store, as it is on disk now.
void put_record(store::SubnetStore& now, store::SubnetRecord record) {
    for (auto& present : now.subnets) {
        if (present.name == record.name) {
            present = std::move(record);
            return;
        }
    }
    now.subnets.push_back(std::move(record));
}

// Replays a ceremony's merge (into an empty roster) onto the roster as it is on disk now: merging is
// the same whether the received entries meet the stored ones at once or after meeting each other.
void merge_received(store::RosterStore& now, const store::RosterStore& received) {
    for (const auto& member : received.members) now.merge(member);
    for (const auto& t : received.tombstones) now.add_tombstone(t.subnet, t.pubkey_hex, t.stamp);
}

// The commit's steps in the order their renames leave coherent prefixes: the subnet (the seed is what
// makes this machine a member), then the roster entries that go with it, then the peer address, a hint
// for reaching the responder again.
enum JoinStep : std::size_t { SUBNET_STEP, ROSTER_STEP, PEER_ADDR_STEP };

rt::Task<Attempt> run_attempt(quic::Connection& connection, JoinState& state, const JoinOptions& options,
                              std::uint64_t step_back) {
    co_return co_await rt::timeout(
        options.ceremony_limit,
        net::pairing::run_joiner_ceremony(connection, state.own_key, state.subnet, state.code, state.subnets,
                                          state.roster, options.clock(), step_back, state.intro));
}

}  // namespace

rt::Task<JoinResult> join_subnet(net::NetEndpoint endpoint, std::string subnet, std::string code,
                                 std::optional<net::PeerAddress> hint) {
    return join_subnet(std::move(endpoint), std::move(subnet), std::move(code), std::move(hint),
                       JoinOptions{});
}

rt::Task<JoinResult> join_subnet(net::NetEndpoint endpoint, std::string subnet, std::string code,
                                 std::optional<net::PeerAddress> hint, JoinOptions options) {
    // The host label may need the machine-id file, created on first use: file work, off the workers.
    const auto load = [] { return std::pair{own_intro(), store::SubnetStore::load()}; };
    auto loaded = co_await rt::run_blocking(load);
    JoinState state{net::endpoint_public_key(endpoint),
                    subnet,
                    std::move(code),
                    std::move(loaded.first),
                    std::move(loaded.second),
                    store::RosterStore{}};
    std::optional<store::SubnetRecord> held_before;
    if (const auto* held = state.subnets.find(subnet)) held_before = *held;

    std::optional<quic::Connection> connection;
    {
        auto connected = co_await connect_to_responder(endpoint, subnet, hint, options);
        if (!connected) co_return std::unexpected(connected.error());
        connection.emplace(std::move(*connected));
    }

    const auto limit_error = [&] { return PairError::other(ceremony_limit_text(options.ceremony_limit)); };
    Attempt first = co_await run_attempt(*connection, state, options, 0);
    if (!first) co_return std::unexpected(limit_error());
    if (!*first) {
        const WireError& error = first->error();
        if (error.kind != WireError::Kind::Spake) co_return std::unexpected(pair_error_from(error));

        // The code may have been read just before a step boundary: try once more on the step before. Only
        // a retry that fails the key exchange as well says the code is wrong; any other outcome of the
        // retry is its own (a refusal, a failed connect, the time limit).
        connection.reset();
        co_await options.sleep(options.rotation_pause);
        auto connected = co_await connect_to_responder(endpoint, subnet, hint, options);
        if (!connected) co_return std::unexpected(connected.error());
        connection.emplace(std::move(*connected));
        Attempt retry = co_await run_attempt(*connection, state, options, ROTATION_STEP_BACK);
        if (!retry) co_return std::unexpected(limit_error());
        if (!*retry) co_return std::unexpected(pair_error_from(retry->error()));
        os::write_stderr(ROTATION_NOTE);
    }

    // The stores were loaded before the ceremony; each step applies only this pairing's own change to the
    // file as it is now, under its lock, so that what another task or process saved meanwhile stays.
    const std::string responder_key = remote_public_key_hex(*connection);
    auto received = changed_record(state.subnets, subnet, held_before);
    store::SubnetStore subnets_now;
    store::StoreCommit commit;
    store::SubnetStore::update_in(commit, store::subnet_path(), [&](store::SubnetStore& now) {
        if (received) put_record(now, std::move(*received));
        subnets_now = now;
        return true;
    });
    store::RosterStore::update_in(commit, store::roster_path(), [&](store::RosterStore& now) {
        merge_received(now, state.roster);
        record_responder_in_roster(now, subnet, *connection, options.clock);
        refresh_own_roster_entries(now, subnets_now.subnets, state.own_key.to_hex(), options.clock);
        return true;
    });
    record_peer_addr_in(commit, *connection, responder_key);
    const auto save = [&] { return commit.run(options.commit_hooks); };
    auto committed = co_await rt::run_blocking(save);
    if (!committed) {
        const CommitError& failed = committed.error();
        const std::string cause = os::to_string(failed.error);
        switch (failed.step) {
            case SUBNET_STEP:
                co_return std::unexpected(
                    PairError::other("seed save: " + store::to_string(store::SubnetStoreError::io(cause))));
            case ROSTER_STEP:
                co_return std::unexpected(
                    PairError::other("roster save: " + store::to_string(store::RosterStoreError::io(cause))));
            default:
                print_peer_addr_fail(responder_key, failed.error);
        }
    }
    co_return "joined subnet '" + subnet + "'";
}

}  // namespace qel::daemon
