/*
 * Derives a mesh key for each subnet and epoch from a seed, computes and checks HMAC proofs over
 * both peers' keys and nonces, and serializes the four seed-proof messages. verify_proof
 * recomputes the tag through compute_proof and compares it in constant time. A leading tag byte (0
 * nonce, 1 proof, 2 offer, 3 proof list) frames each message; encode writes it, and decode
 * dispatches on it and rejects unknown tags.
 */
#include "qel/net/mesh/seedproof.hpp"

#include <algorithm>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"

namespace qel::net::mesh {
namespace {

constexpr std::string_view MK_LABEL = "qel-core/mesh/mk/v1";
constexpr std::string_view PROOF_LABEL = "qel-core/mesh/seedproof/v1";
constexpr std::size_t RESERVE_NAMES_MAX = 64;

std::optional<SeedProofMsg> decode_offer(os::ByteReader r) {
    SeedProofMsg::Offer offer;
    // The offer is a 32-byte nonce, a 32-bit count and one field per name; 36 bytes covers the
    // nonce and count, so both dereferences below have data behind them.
    if (r.remaining() < 36) return std::nullopt;
    offer.nonce = *r.array<32>();
    const std::uint32_t count = *r.u32();
    // The reservation is capped at 64, so a forged count such as 4,000,000,000 cannot force a huge
    // allocation; the loop stops at the first missing field instead.
    offer.subnet_names.reserve(std::min<std::size_t>(count, RESERVE_NAMES_MAX));
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto name = r.field();
        if (!name) return std::nullopt;
        const std::string_view text = os::as_text(*name);
        if (!os::is_utf8(text)) return std::nullopt;
        offer.subnet_names.emplace_back(text);
    }
    if (!r.at_end()) return std::nullopt;
    return SeedProofMsg{std::move(offer)};
}

std::optional<SeedProofMsg> decode_proofs(os::ByteReader r) {
    const auto count = r.u32();
    // A missing count or one above MAX_PROOFS is refused; a count of zero passes and yields an
    // empty list.
    if (!count || *count > SeedProofMsg::MAX_PROOFS) return std::nullopt;
    SeedProofMsg::Proofs proofs;
    proofs.entries.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Each entry is a 64-bit epoch plus a 32-byte proof, 40 bytes, checked before either read.
        if (r.remaining() < 40) return std::nullopt;
        const std::uint64_t epoch = *r.u64();
        proofs.entries.push_back({epoch, *r.array<32>()});
    }
    if (!r.at_end()) return std::nullopt;
    return SeedProofMsg{std::move(proofs)};
}

}  // namespace

MeshKey derive_mesh_key(ByteView seed, std::string_view subnet, std::uint64_t epoch) {
    Bytes info;
    info.reserve(MK_LABEL.size() + 4 + subnet.size() + 8);
    // Subnet and epoch go into HKDF's info with an empty salt, so each (subnet, epoch) pair gets
    // its own key from the same seed.
    os::ByteWriter(info).raw(MK_LABEL).field(subnet).u64(epoch);
    const crypto::SecretBuffer okm(crypto::hkdf_sha256({}, seed, info, MK_LEN));
    MeshKey key;
    std::copy(okm.begin(), okm.end(), key.begin());
    return key;
}

Bytes32 compute_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role) {
    Bytes input;
    input.reserve(PROOF_LABEL.size() + 8 + 4 + ctx.subnet.size() + 8 + 4 * 32);
    // verify_proof recomputes through this same sequence, so both peers must fill ProofContext
    // identically, including which key and nonce count as the dialer's.
    os::ByteWriter(input)
        .raw(PROOF_LABEL)
        .raw(role.label())
        .field(ctx.subnet)
        .u64(ctx.epoch)
        .raw(ctx.dialer_key.to_bytes())
        .raw(ctx.acceptor_key.to_bytes())
        .raw(ctx.dialer_nonce)
        .raw(ctx.acceptor_nonce);
    return crypto::hmac_sha256(mesh_key, input);
}

bool verify_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role, ByteView tag) {
    return crypto::constant_time_equal(compute_proof(ctx, mesh_key, role), tag);
}

Bytes SeedProofMsg::encode() const {
    Bytes out;
    os::ByteWriter w(out);
    std::visit(
        [&w](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Nonce>) {
                w.u8(0).raw(m.nonce);
            } else if constexpr (std::is_same_v<M, Proof>) {
                w.u8(1).raw(m.proof);
            } else if constexpr (std::is_same_v<M, Offer>) {
                w.u8(2).raw(m.nonce).count(m.subnet_names.size());
                for (const auto& name : m.subnet_names) w.field(name);
            } else {
                w.u8(3).count(m.entries.size());
                for (const auto& e : m.entries) w.u64(e.epoch).raw(e.proof);
            }
        },
        body);
    return out;
}

std::optional<SeedProofMsg> SeedProofMsg::decode(ByteView bytes) {
    if (bytes.empty()) return std::nullopt;
    const ByteView body = bytes.subspan(1);
    switch (bytes[0]) {
        case 0:
        case 1: {
            // For tags 0 and 1 the body must be exactly 32 bytes, so the whole input is 33; any
            // other length is refused.
            if (body.size() != 32) return std::nullopt;
            Bytes32 v;
            std::copy(body.begin(), body.end(), v.begin());
            if (bytes[0] == 0) return SeedProofMsg{Nonce{v}};
            return SeedProofMsg{Proof{v}};
        }
        case 2:
            return decode_offer(os::ByteReader(body));
        case 3:
            return decode_proofs(os::ByteReader(body));
        default:
            return std::nullopt;
    }
}

}  // namespace qel::net::mesh
