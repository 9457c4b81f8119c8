// Keeps every test of the program off the public Internet, whatever addresses its host has: before
// each test the mainline DHT is switched off and the default relay map emptied, and after each one
// they are checked and put back. A test that wants a DHT or a relay brings its own: a private network
// of DHT nodes named by their IP addresses, and RelayMode::Custom with its own servers.
#include "qel/testing/offline.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/quic/quic.hpp"

namespace qel::test {

using namespace qel::quic;

namespace {

void stay_off_the_internet() {
    PublicDiscovery off;
    off.enabled = false;
    set_public_discovery(off);
    set_default_relay_map(nullptr);
}

}  // namespace

std::string beyond_the_lab() {
    const PublicDiscovery dht = public_discovery();
    if (dht.enabled) {
        if (!dht.private_network || dht.bootstrap.empty()) return "the public DHT is on";
        for (const auto& node : dht.bootstrap) {
            // A name would be looked up in the public DNS, and may well name a public node.
            if (!SocketAddr::parse(node)) return "the DHT bootstraps from the name " + node;
        }
    }
    const auto relays = default_relay_map();
    if (!relays->servers.empty() || !relays->urls.empty()) return "the default relay map is not empty";
    return {};
}

namespace {

class OfflineGuard final : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { stay_off_the_internet(); }
    void OnTestEnd(const testing::TestInfo& /*test*/) override {
        const std::string reach = beyond_the_lab();
        EXPECT_TRUE(reach.empty()) << "a test must not reach beyond its own network: " << reach;
        stay_off_the_internet();
    }
};

// Before main, so that nothing a test program sets up before its first test reaches out either.
const bool installed = [] {
    stay_off_the_internet();
    testing::UnitTest::GetInstance()->listeners().Append(new OfflineGuard);
    return true;
}();

}  // namespace
}  // namespace qel::test
