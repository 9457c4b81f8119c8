#include "qel/net/mesh/seedproof.hpp"

#include <algorithm>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"

namespace qel::net::mesh {
namespace {

constexpr std::string_view MK_LABEL = "qel-core/mesh/mk/v1";
constexpr std::string_view PROOF_LABEL = "qel-core/mesh/seedproof/v1";
constexpr std::size_t RESERVE_NAMES_MAX = 64;

void put_text_lp(Bytes& out, std::string_view text) {
    os::put_u32_be(out, static_cast<std::uint32_t>(text.size()));
    os::append(out, os::as_bytes(text));
}

// Walks a body front to back; every read checks the bytes left first.
class Reader {
  public:
    explicit Reader(ByteView body) : body_(body) {}
    std::size_t left() const { return body_.size() - pos_; }
    bool done() const { return pos_ == body_.size(); }

    std::optional<std::uint32_t> u32() {
        if (left() < 4) return std::nullopt;
        const std::uint32_t v = os::get_u32_be(body_.subspan(pos_));
        pos_ += 4;
        return v;
    }
    std::optional<std::uint64_t> u64() {
        if (left() < 8) return std::nullopt;
        const std::uint64_t v = os::get_u64_be(body_.subspan(pos_));
        pos_ += 8;
        return v;
    }
    std::optional<ByteView> take(std::size_t n) {
        if (left() < n) return std::nullopt;
        const ByteView v = body_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    std::optional<Bytes32> bytes32() {
        const auto v = take(32);
        if (!v) return std::nullopt;
        Bytes32 out;
        std::copy(v->begin(), v->end(), out.begin());
        return out;
    }

  private:
    ByteView body_;
    std::size_t pos_ = 0;
};

std::optional<SeedProofMsg> decode_offer(Reader r) {
    SeedProofMsg::Offer offer;
    if (r.left() < 36) return std::nullopt;
    offer.nonce = *r.bytes32();
    const std::uint32_t count = *r.u32();
    offer.subnet_names.reserve(std::min<std::size_t>(count, RESERVE_NAMES_MAX));
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto len = r.u32();
        if (!len) return std::nullopt;
        const auto name = r.take(*len);
        if (!name) return std::nullopt;
        const std::string_view text = os::as_text(*name);
        if (!os::is_utf8(text)) return std::nullopt;
        offer.subnet_names.emplace_back(text);
    }
    if (!r.done()) return std::nullopt;
    return SeedProofMsg{std::move(offer)};
}

std::optional<SeedProofMsg> decode_proofs(Reader r) {
    const auto count = r.u32();
    if (!count || *count > SeedProofMsg::MAX_PROOFS) return std::nullopt;
    SeedProofMsg::Proofs proofs;
    proofs.entries.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (r.left() < 40) return std::nullopt;
        const std::uint64_t epoch = *r.u64();
        proofs.entries.push_back({epoch, *r.bytes32()});
    }
    if (!r.done()) return std::nullopt;
    return SeedProofMsg{std::move(proofs)};
}

}  // namespace

MeshKey derive_mesh_key(ByteView seed, std::string_view subnet, std::uint64_t epoch) {
    Bytes info;
    info.reserve(MK_LABEL.size() + 4 + subnet.size() + 8);
    os::append(info, os::as_bytes(MK_LABEL));
    put_text_lp(info, subnet);
    os::put_u64_be(info, epoch);
    const crypto::SecretBuffer okm(crypto::hkdf_sha256({}, seed, info, MK_LEN));
    MeshKey key;
    std::copy(okm.begin(), okm.end(), key.begin());
    return key;
}

Bytes32 compute_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role) {
    Bytes input;
    input.reserve(PROOF_LABEL.size() + 8 + 4 + ctx.subnet.size() + 8 + 4 * 32);
    os::append(input, os::as_bytes(PROOF_LABEL));
    os::append(input, os::as_bytes(role.label()));
    put_text_lp(input, ctx.subnet);
    os::put_u64_be(input, ctx.epoch);
    os::append(input, ctx.dialer_key.to_bytes());
    os::append(input, ctx.acceptor_key.to_bytes());
    os::append(input, ctx.dialer_nonce);
    os::append(input, ctx.acceptor_nonce);
    return crypto::hmac_sha256(mesh_key, input);
}

bool verify_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role, ByteView tag) {
    return crypto::constant_time_equal(compute_proof(ctx, mesh_key, role), tag);
}

Bytes SeedProofMsg::encode() const {
    Bytes out;
    std::visit(
        [&out](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Nonce>) {
                out.push_back(0);
                os::append(out, m.nonce);
            } else if constexpr (std::is_same_v<M, Proof>) {
                out.push_back(1);
                os::append(out, m.proof);
            } else if constexpr (std::is_same_v<M, Offer>) {
                out.push_back(2);
                os::append(out, m.nonce);
                os::put_u32_be(out, static_cast<std::uint32_t>(m.subnet_names.size()));
                for (const auto& name : m.subnet_names) put_text_lp(out, name);
            } else {
                out.push_back(3);
                os::put_u32_be(out, static_cast<std::uint32_t>(m.entries.size()));
                for (const auto& e : m.entries) {
                    os::put_u64_be(out, e.epoch);
                    os::append(out, e.proof);
                }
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
            if (body.size() != 32) return std::nullopt;
            Bytes32 v;
            std::copy(body.begin(), body.end(), v.begin());
            if (bytes[0] == 0) return SeedProofMsg{Nonce{v}};
            return SeedProofMsg{Proof{v}};
        }
        case 2:
            return decode_offer(Reader(body));
        case 3:
            return decode_proofs(Reader(body));
        default:
            return std::nullopt;
    }
}

}  // namespace qel::net::mesh
