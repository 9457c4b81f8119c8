// Proof that two members hold the same subnet seed without showing it: the mesh key, the proof MAC
// and the messages of the exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/crypto/secret.hpp"
#include "qel/os/bytes.hpp"
#include "qel/proto/identity.hpp"

namespace qel::net::mesh {

using os::Bytes;
using os::ByteView;

inline constexpr std::size_t MK_LEN = 32;
// Wiped when it goes, like the seed it comes from.
using MeshKey = crypto::SecretBytes<MK_LEN>;
using Bytes32 = std::array<std::uint8_t, 32>;

// Everything a proof is bound to besides the mesh key; both sides build the same one.
struct ProofContext {
    std::string subnet;
    std::uint64_t epoch = 0;
    proto::PublicKey dialer_key;    // the side that opened the connection
    proto::PublicKey acceptor_key;  // the side that accepted it
    Bytes32 dialer_nonce{};
    Bytes32 acceptor_nonce{};
};

// Whose proof is computed or checked.
class ProofRole {
  public:
    enum Value : std::uint8_t { Dialer, Acceptor };

    constexpr ProofRole(Value v) : value_(v) {}
    constexpr operator Value() const { return value_; }
    // "dialer" or "acceptor"
    constexpr std::string_view label() const { return value_ == Dialer ? "dialer" : "acceptor"; }

  private:
    Value value_;
};

// HKDF-SHA-256, no salt, the seed as input keying material,
// info "qel-core/mesh/mk/v1" || u32 len(subnet) || subnet || u64 epoch.
MeshKey derive_mesh_key(ByteView seed, std::string_view subnet, std::uint64_t epoch);

// HMAC-SHA-256 under the mesh key over "qel-core/mesh/seedproof/v1" || role label || u32 len(subnet)
//   || subnet || u64 epoch || dialer_key || acceptor_key || dialer_nonce || acceptor_nonce.
Bytes32 compute_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role);

// Constant-time; a tag of any length but 32 is false.
bool verify_proof(const ProofContext& ctx, const MeshKey& mesh_key, ProofRole role, ByteView tag);

// A message of the exchange; the first byte of its encoding is the tag of its case.
struct SeedProofMsg {
    struct Nonce {  // tag 0
        Bytes32 nonce{};
        bool operator==(const Nonce&) const = default;
    };
    struct Proof {  // tag 1
        Bytes32 proof{};
        bool operator==(const Proof&) const = default;
    };
    struct Offer {  // tag 2
        Bytes32 nonce{};
        std::vector<std::string> subnet_names;
        bool operator==(const Offer&) const = default;
    };
    struct ProofEntry {
        std::uint64_t epoch = 0;
        Bytes32 proof{};
        bool operator==(const ProofEntry&) const = default;
    };
    struct Proofs {  // tag 3; at most MAX_PROOFS entries decode
        std::vector<ProofEntry> entries;
        bool operator==(const Proofs&) const = default;
    };
    static constexpr std::uint32_t MAX_PROOFS = 2;

    std::variant<Nonce, Proof, Offer, Proofs> body;

    // Counts and lengths as their low 32 bits; no limit is checked here.
    Bytes encode() const;
    // None for every malformed input. Safe on any bytes: a peer's count never sizes an allocation
    // beyond 64 names, and every length is checked against the bytes present before copying.
    static std::optional<SeedProofMsg> decode(ByteView bytes);

    bool operator==(const SeedProofMsg&) const = default;
};

}  // namespace qel::net::mesh
