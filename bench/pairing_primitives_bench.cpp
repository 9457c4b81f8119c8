// The cost of one side of the pairing key exchange, next to the bare group operations it is made of,
// and of one pairing code.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "qel/crypto/crypto.hpp"
#include "qel/net/pairing/spake.hpp"
#include "qel/net/pairing/totp.hpp"
#include "qel/proto/identity.hpp"
#include "qel/testing/identities.hpp"

namespace {

using qel::os::Bytes;

const Bytes ID_A(135 + 8, 'a');
const Bytes ID_B(135 + 8, 'b');
const std::string_view CODE = "123456";

// Side A: its message and the key from side B's message, with a code already used, as a responder
// answers every joiner of a time step.
void BM_Spake2SideStartAndFinish(benchmark::State& state) {
    const auto [unused, msg_b] = qel::crypto::Spake2::start_b(qel::os::as_bytes(CODE), ID_A, ID_B);
    for (auto _ : state) {
        auto [a, msg_a] = qel::crypto::Spake2::start_a(qel::os::as_bytes(CODE), ID_A, ID_B);
        benchmark::DoNotOptimize(msg_a);
        auto key = std::move(a).finish(msg_b);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Spake2SideStartAndFinish);

// The same with a code the process has not used before, as a joiner's one exchange.
void BM_Spake2SideStartAndFinishNewCode(benchmark::State& state) {
    const auto [unused, msg_b] = qel::crypto::Spake2::start_b(qel::os::as_bytes(CODE), ID_A, ID_B);
    std::uint64_t n = 0;
    for (auto _ : state) {
        const std::string code = std::to_string(1'000'000 + n++);
        auto [a, msg_a] = qel::crypto::Spake2::start_a(qel::os::as_bytes(code), ID_A, ID_B);
        benchmark::DoNotOptimize(msg_a);
        auto key = std::move(a).finish(msg_b);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_Spake2SideStartAndFinishNewCode);

void BM_Spake2SideStart(benchmark::State& state) {
    for (auto _ : state) {
        auto started = qel::crypto::Spake2::start_a(qel::os::as_bytes(CODE), ID_A, ID_B);
        benchmark::DoNotOptimize(started.second);
    }
}
BENCHMARK(BM_Spake2SideStart);

std::array<unsigned char, 32> random_scalar() {
    std::array<unsigned char, 32> s;
    crypto_core_ed25519_scalar_random(s.data());
    return s;
}

void BM_SodiumScalarmultBaseNoclamp(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const auto n = random_scalar();
    std::array<unsigned char, 32> q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult_ed25519_base_noclamp(q.data(), n.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SodiumScalarmultBaseNoclamp);

void BM_SodiumScalarmultNoclamp(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    const auto n = random_scalar();
    std::array<unsigned char, 32> p;
    if (crypto_scalarmult_ed25519_base_noclamp(p.data(), random_scalar().data()) != 0) {
        state.SkipWithError("base point multiple");
    }
    std::array<unsigned char, 32> q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(q.data(), n.data(), p.data()));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SodiumScalarmultNoclamp);

qel::net::pairing::PairingContext pairing_context() {
    return {"duetlink", 1, 58000000, qel::test::fixed_key(1), qel::test::fixed_key(2)};
}

// Both sides of the exchange with both confirmation tags, as one ceremony runs it.
void BM_PairingExchangeBothSides(benchmark::State& state) {
    const auto ctx = pairing_context();
    for (auto _ : state) {
        auto [joiner, msg_a] = qel::net::pairing::start_initiator(ctx, CODE);
        auto reply = qel::net::pairing::respond(ctx, CODE, msg_a);
        auto finished = std::move(joiner).finish(reply->msg_b, reply->tag_b);
        auto verified = std::move(reply->state).verify(finished->tag_a);
        benchmark::DoNotOptimize(verified);
    }
}
BENCHMARK(BM_PairingExchangeBothSides);

void BM_TotpCode(benchmark::State& state) {
    std::array<std::uint8_t, qel::net::pairing::TOTP_SEED_LEN> seed;
    seed.fill(0x42);
    std::uint64_t secs = 1'700'000'000;
    for (auto _ : state) {
        auto code = qel::net::pairing::totp_code(seed, secs);
        benchmark::DoNotOptimize(code);
        secs += 30;
    }
}
BENCHMARK(BM_TotpCode);

}  // namespace
