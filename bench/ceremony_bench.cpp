// One whole pairing ceremony, joiner and responder, on an open loopback connection: a new stream per
// ceremony, so the figure is the ceremony's own (four round trips on the stream, the key exchange on
// both sides and the store work), without the connection's handshake.
#include <benchmark/benchmark.h>

#include <string>

#include "qel/net/pairing/wire.hpp"
#include "qel/testing/scripted_peer.hpp"  // the loopback connection the ceremony tests use

namespace {

using namespace qel;
using net::pairing::RateLimiter;

constexpr std::uint64_t NOW = 3000;
const std::string SUBNET = "duetlink";

struct Responder {
    store::SubnetStore subnets;
    store::RosterStore roster;
    RateLimiter limiter;
};

Responder responder_with_roster() {
    Responder r;
    store::Seed seed;
    seed.fill(0x5a);
    (void)r.subnets.add(SUBNET, seed, 1);
    for (char digit : {'a', 'b', 'c'}) {
        r.roster.members.push_back(
            {std::string(64, digit), SUBNET, "host", "mid", std::nullopt, "1700000000", 1});
    }
    return r;
}

// The iterations run inside one task, so that the figure holds no hand-over to the runtime's threads.
rt::Task<void> ceremonies(benchmark::State& state, test::LoopbackPair& pair, Responder& responder,
                          std::string code) {
    for (auto _ : state) {
        store::SubnetStore subnets;
        store::RosterStore roster;
        auto [joined, paired] = co_await test::both(
            net::pairing::run_joiner_ceremony(*pair.joiner, pair.joiner_key(), SUBNET, code, subnets, roster,
                                              NOW, 0, std::nullopt),
            net::pairing::run_responder_ceremony(*pair.responder, pair.responder_key(), responder.subnets,
                                                 responder.roster, responder.limiter, NOW));
        if (!joined || !paired) {
            state.SkipWithError("the ceremony failed");
            break;
        }
        benchmark::DoNotOptimize(roster);
    }
}

void BM_WholeCeremonyOnAnOpenConnection(benchmark::State& state) {
    test::LoopbackPair pair;
    Responder responder = responder_with_roster();
    const std::string code = net::pairing::code_for_step(*responder.subnets.subnets[0].seed(), NOW / 30);
    pair.run(ceremonies(state, pair, responder, code));
}
BENCHMARK(BM_WholeCeremonyOnAnOpenConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
