#include <string>
#include <utility>

#include "qel/daemon/pairhost.hpp"
#include "qel/daemon/registryhost.hpp"
#include "qel/os/os.hpp"
#include "qel/store/attachment.hpp"
#include "qel/store/perch.hpp"

namespace qel::daemon {

using net::pairing::PairedJoiner;
using net::pairing::WireError;

std::shared_ptr<PairingSlot> make_pairing_slot() { return std::make_shared<PairingSlot>(); }

std::string paired_line(std::string_view joiner_key_hex, std::string_view subnet) {
    return "PAIRED: joiner " + std::string(joiner_key_hex) + " recorded in subnet '" + std::string(subnet) +
           "'";
}

std::string roster_save_fail_line(const store::RosterStoreError& e) {
    return "PAIRING_ROSTER_SAVE_FAIL: " + store::to_string(e);
}

std::string attempt_fail_line(const WireError& e) {
    return "PAIRING_ATTEMPT_FAIL: " + net::pairing::to_string(e);
}

std::string timeout_line(rt::Duration limit) { return "PAIRING_TIMEOUT: " + ceremony_limit_text(limit); }

void record_joiner_in_roster(store::RosterStore& roster, std::string_view subnet, std::string_view key_hex,
                             const std::optional<net::pairing::Intro>& intro,
                             const quic::Connection& connection, const CeremonyClock& clock) {
    store::RosterEntry entry;
    entry.pubkey_hex = key_hex;
    entry.subnet = subnet;
    if (intro) {
        entry.label = intro->label;
        entry.machine_id = intro->machine_id;
    }
    entry.address = remote_addr_json(connection);
    entry.last_seen = std::to_string(clock());
    entry.lease_epoch = 0;
    // Epoch 0 never replaces a member already present: a known joiner keeps its stored entry.
    roster.merge(std::move(entry));
}

namespace {

// The roster changes of one run, made again on the roster as it is on disk when saving.
struct RunChanges {
    const std::vector<store::SubnetRecord>& subnets;  // the attached ones
    std::string own_key_hex;
    CeremonyClock refreshed_at;  // the one reading of the own entries' refresh
};

// The commit's steps: the roster (the joiner's membership), then the peer address, a hint for reaching it.
enum ResponderStep : std::size_t { ROSTER_STEP, PEER_ADDR_STEP };

// Records a paired joiner and saves the roster and its address in one commit, off the workers; prints
// the outcome. The roster was loaded before the ceremony: the save applies this run's own changes (own
// entries, repair, joiner) to the file as it is now, under its lock, so that what another task or
// process saved meanwhile stays.
rt::Task<void> record_paired_joiner(const PairedJoiner& joiner, const RunChanges& run,
                                    const quic::Connection& connection, const ResponderOptions& options) {
    store::StoreCommit commit;
    store::RosterStore::update_in(commit, store::roster_path(), [&](store::RosterStore& roster) {
        refresh_own_roster_entries(roster, run.subnets, run.own_key_hex, run.refreshed_at);
        if (joiner.intro) {
            repair_machine_rekey(roster, joiner.subnet, joiner.pubkey_hex, *joiner.intro,
                                 store::identity_dir() / "registry");
        }
        roster.clear_tombstone(joiner.subnet, joiner.pubkey_hex);
        record_joiner_in_roster(roster, joiner.subnet, joiner.pubkey_hex, joiner.intro, connection,
                                options.clock);
        return true;
    });
    record_peer_addr_in(commit, connection, joiner.pubkey_hex);
    const auto save = [&] { return commit.run(options.commit_hooks); };
    auto committed = co_await rt::run_blocking(save);
    if (!committed && committed.error().step == ROSTER_STEP) {
        os::status_line(
            roster_save_fail_line(store::RosterStoreError::io(os::to_string(committed.error().error))));
        co_return;
    }
    if (!committed) print_peer_addr_fail(joiner.pubkey_hex, committed.error().error);
    os::status_line(paired_line(joiner.pubkey_hex, joiner.subnet));
}

// The stores as the service loads them before a ceremony, its own entries refreshed.
struct Loaded {
    store::SubnetStore subnets;  // the attached ones
    store::RosterStore roster;
    std::uint64_t refreshed_at = 0;
};

}  // namespace

rt::Task<void> serve_pairing_connection(quic::Connection connection, proto::PublicKey own_key,
                                        std::shared_ptr<PairingSlot> slot) {
    return serve_pairing_connection(std::move(connection), own_key, std::move(slot), ResponderOptions{});
}

rt::Task<void> serve_pairing_connection(quic::Connection connection, proto::PublicKey own_key,
                                        std::shared_ptr<PairingSlot> slot, ResponderOptions options) {
    auto held = slot->try_lock();
    if (!held) {
        connection.close(PAIRING_BUSY_CODE, PAIRING_BUSY_REASON);
        co_return;
    }

    const std::string own_key_hex = own_key.to_hex();
    const auto load = [&] {
        Loaded loaded{store::SubnetStore::load(), {}, 0};
        store::AttachmentStore::load().retain_attached(loaded.subnets.subnets);
        loaded.roster = store::RosterStore::load();
        loaded.refreshed_at = options.clock();
        const std::uint64_t at = loaded.refreshed_at;
        refresh_own_roster_entries(loaded.roster, loaded.subnets.subnets, own_key_hex, [at] { return at; });
        return loaded;
    };
    Loaded loaded = co_await rt::run_blocking(load);
    auto& subnets = loaded.subnets;
    auto& roster = loaded.roster;
    const std::uint64_t refreshed_at = loaded.refreshed_at;
    const RunChanges changes{subnets.subnets, own_key_hex, [refreshed_at] { return refreshed_at; }};

    const std::uint64_t now = options.clock();
    auto outcome = co_await rt::timeout(
        options.ceremony_limit,
        net::pairing::run_responder_ceremony(connection, own_key, subnets, roster, **held, now));
    if (!outcome) {
        os::status_line(timeout_line(options.ceremony_limit));
    } else if (!*outcome) {
        os::status_line(attempt_fail_line(outcome->error()));
    } else {
        co_await record_paired_joiner(**outcome, changes, connection, options);
    }
    held.reset();

    // The joiner closes once it has read Done and Seed; closing first would race their delivery.
    (void)co_await rt::timeout(options.close_wait, connection.closed());
}

}  // namespace qel::daemon
