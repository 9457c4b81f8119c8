/*
 * Helpers shared by both sides of pairing. `refresh_own_roster_entries` writes this host's own
 * roster entry into every given subnet, `peer_addr_json` and `remote_addr_json` turn a peer's
 * address into its JSON form, and `record_peer_addr_in` queues that form as one step of a store
 * commit. The remaining two build the text for an exceeded ceremony limit and the status line for
 * a failed address save.
 */
#include <chrono>
#include <string>
#include <utility>

#include "qel/daemon/machineid.hpp"
#include "qel/daemon/pairhost.hpp"
#include "qel/net/pairing/ntp.hpp"
#include "qel/os/os.hpp"
#include "qel/store/peeraddrs.hpp"
#include "qel/store/perch.hpp"

namespace qel::daemon {

std::uint64_t ceremony_clock() { return net::pairing::ceremony_now(); }

void refresh_own_roster_entries(store::RosterStore& roster, std::span<const store::SubnetRecord> subnets,
                                std::string_view own_key_hex, const CeremonyClock& clock) {
    // A missing label or machine id is written as an empty string, and every subnet's entry gets
    // the same `last_seen` from a single clock reading.
    const std::string label = store::host_label().value_or("");
    const std::string machine_id = local_machine_id().value_or("");
    const std::uint64_t lease_epoch = store::LeaseEpochFile::load().value();
    const std::string last_seen = std::to_string(clock());
    for (const auto& record : subnets) {
        roster.upsert(record.name, own_key_hex, label, machine_id, std::nullopt, last_seen, lease_epoch);
    }
}

std::optional<json::Value> peer_addr_json(const net::PeerAddress& address) {
    // An identifier alone tells nothing the key does not already say.
    if (address.addrs.empty()) return std::nullopt;
    auto value = net::peer_address_to_json(address);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<json::Value> remote_addr_json(const quic::Connection& connection) {
    return peer_addr_json(net::remote_endpoint_addr(connection));
}

std::string ceremony_limit_text(rt::Duration limit) {
    // `duration_cast` truncates, so a limit of 1500 ms reads "ceremony exceeded 1s".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return "ceremony exceeded " + std::to_string(secs) + "s";
}

void record_peer_addr_in(store::StoreCommit& commit, const quic::Connection& connection,
                         std::string_view key_hex) {
    auto address = remote_addr_json(connection);
    // Without a usable address, no step is added to the commit, so its later steps keep their
    // indices.
    if (!address) return;
    store::PeerAddrStore::update_in(commit, store::peer_addrs_path(),
                                    [key = std::string(key_hex), value = std::move(*address)](
                                        store::PeerAddrStore& book) { return book.set(key, value); });
}

void print_peer_addr_fail(std::string_view key_hex, const os::IoError& e) {
    os::status_line("PEER_ADDR_SEED_FAIL:" + std::string(key_hex) + ": " + os::to_string(e));
}

}  // namespace qel::daemon
