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

// Records a paired joiner and saves the roster; prints the outcome. The roster was loaded before the
// ceremony: the save applies this run's own changes (own entries, repair, joiner) to the file as it is
// now, under its lock, so that what another task or process saved meanwhile stays.
void record_paired_joiner(const PairedJoiner& joiner, const RunChanges& run,
                          const quic::Connection& connection, const CeremonyClock& clock) {
    record_peer_addr(connection, joiner.pubkey_hex);
    auto saved = store::RosterStore::update([&](store::RosterStore& roster) {
        refresh_own_roster_entries(roster, run.subnets, run.own_key_hex, run.refreshed_at);
        if (joiner.intro) {
            repair_machine_rekey(roster, joiner.subnet, joiner.pubkey_hex, *joiner.intro,
                                 store::identity_dir() / "registry");
        }
        roster.clear_tombstone(joiner.subnet, joiner.pubkey_hex);
        record_joiner_in_roster(roster, joiner.subnet, joiner.pubkey_hex, joiner.intro, connection, clock);
        return true;
    });
    if (!saved) {
        os::status_line(roster_save_fail_line(saved.error()));
        return;
    }
    os::status_line(paired_line(joiner.pubkey_hex, joiner.subnet));
}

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

    auto subnets = store::SubnetStore::load();
    store::AttachmentStore::load().retain_attached(subnets.subnets);
    auto roster = store::RosterStore::load();
    const std::uint64_t refreshed_at = options.clock();
    const RunChanges changes{subnets.subnets, own_key.to_hex(), [refreshed_at] { return refreshed_at; }};
    refresh_own_roster_entries(roster, changes.subnets, changes.own_key_hex, changes.refreshed_at);

    const std::uint64_t now = options.clock();
    auto outcome = co_await rt::timeout(
        options.ceremony_limit,
        net::pairing::run_responder_ceremony(connection, own_key, subnets, roster, **held, now));
    if (!outcome) {
        os::status_line(timeout_line(options.ceremony_limit));
    } else if (!*outcome) {
        os::status_line(attempt_fail_line(outcome->error()));
    } else {
        record_paired_joiner(**outcome, changes, connection, options.clock);
    }
    held.reset();

    // The joiner closes once it has read Done and Seed; closing first would race their delivery.
    (void)co_await rt::timeout(options.close_wait, connection.closed());
}

}  // namespace qel::daemon
