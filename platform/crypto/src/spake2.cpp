// SPAKE2 over the prime-order subgroup of edwards25519.
//
//   w = (SHA-512("qel-core/spake2/pw/v1" || password)) mod L
//   side A: x random, T = x·G + w·M, sends 'A' || T;  K = x·(S − w·N)
//   side B: y random, S = y·G + w·N, sends 'B' || S;  K = y·(T − w·M)
//   key = SHA-256("qel-core/spake2/key/v1" || lp(SHA-256(password)) || lp(id_a) || lp(id_b)
//                 || lp(msg_a) || lp(msg_b) || lp(K))
//
// M and N are hashed to the curve from fixed labels, so nobody knows their discrete logarithms.
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"
#include "sodium_init.hpp"

namespace qel::crypto {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
// A point that gives away a scalar or the password: x·G, w·M, the unblinded peer element, K.
using SecretPoint = SecretBytes<crypto_core_ed25519_BYTES>;
using Scalar = SecretBytes<crypto_core_ed25519_SCALARBYTES>;

constexpr std::size_t MESSAGE_LEN = 1 + crypto_core_ed25519_BYTES;

Point point_from_label(std::string_view label) {
    const Digest32 uniform = sha256(os::as_bytes(label));
    Point p{};
    if (crypto_core_ed25519_from_uniform(p.data(), uniform.data()) != 0 ||
        crypto_core_ed25519_is_valid_point(p.data()) != 1) {
        os::fatal("SPAKE2: a fixed group element is not a valid point");
    }
    return p;
}

struct Constants {
    Point m = point_from_label("qel-core/spake2/M/v1");
    Point n = point_from_label("qel-core/spake2/N/v1");
};

const Constants& constants() {
    detail::ensure_sodium();
    static const Constants c;
    return c;
}

Scalar password_scalar(ByteView password) {
    static constexpr std::string_view label = "qel-core/spake2/pw/v1";
    SecretBytes<crypto_hash_sha512_BYTES> wide;
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    if (!password.empty()) crypto_hash_sha512_update(&st, password.data(), password.size());
    crypto_hash_sha512_final(&st, wide.data());
    Scalar w{};
    crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
    sodium_memzero(&st, sizeof st);
    return w;
}

// What a password decides for one side: w, the password's hash for the transcript, and the blinding
// point w·M (side A) or w·N (side B).
struct Blinding {
    Spake2::Side side = Spake2::Side::A;
    SecretBytes<32> pw_hash;
    Scalar w;
    SecretPoint point;
};

Blinding make_blinding(Spake2::Side side, ByteView password, const SecretBytes<32>& pw_hash) {
    const Constants& c = constants();
    Blinding b{side, pw_hash, password_scalar(password), {}};
    const Point& mask = side == Spake2::Side::A ? c.m : c.n;
    if (crypto_scalarmult_ed25519_noclamp(b.point.data(), b.w.data(), mask.data()) != 0) {
        os::fatal("SPAKE2: blinding with the password failed");
    }
    return b;
}

// A responder answers every joiner of a time step with the same code, and the blinding point is a
// variable-base multiplication, a third of one side's work: the last few are kept rather than made again.
// They are found by the password's hash and are as secret as the password.
class BlindingMemo {
  public:
    Blinding get(Spake2::Side side, ByteView password) {
        Digest32 digest = sha256(password);
        const SecretBytes<32> pw_hash(digest);
        wipe(digest);
        {
            const std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < used_; ++i) {
                if (kept_[i].side == side && kept_[i].pw_hash == pw_hash) return kept_[i];
            }
        }
        Blinding made = make_blinding(side, password, pw_hash);
        const std::lock_guard lock(mutex_);
        kept_[next_] = made;
        next_ = (next_ + 1) % kept_.size();
        used_ = std::max(used_, next_ == 0 ? kept_.size() : next_);
        return made;
    }

  private:
    std::mutex mutex_;
    // Both sides of the current, previous and next time step, for a subnet or two.
    std::array<Blinding, 12> kept_{};
    std::size_t next_ = 0;
    std::size_t used_ = 0;
};

BlindingMemo& blinding_memo() {
    static BlindingMemo memo;
    return memo;
}

}  // namespace

struct Spake2::Impl {
    Side side = Side::A;
    Scalar secret;  // x or y
    Scalar w;       // the password scalar
    SecretBytes<32> pw_hash;
    Bytes id_a;
    Bytes id_b;
    Bytes own_message;

    static std::pair<std::unique_ptr<Impl>, Bytes> start(Side side, ByteView password, ByteView id_a,
                                                         ByteView id_b) {
        detail::ensure_sodium();
        Blinding blinding = blinding_memo().get(side, password);
        auto impl = std::make_unique<Impl>();
        impl->side = side;
        impl->w = blinding.w;
        impl->pw_hash = blinding.pw_hash;
        impl->id_a.assign(id_a.begin(), id_a.end());
        impl->id_b.assign(id_b.begin(), id_b.end());

        crypto_core_ed25519_scalar_random(impl->secret.data());
        SecretPoint pub;
        Point elem{};
        if (crypto_scalarmult_ed25519_base_noclamp(pub.data(), impl->secret.data()) != 0 ||
            crypto_core_ed25519_add(elem.data(), pub.data(), blinding.point.data()) != 0) {
            os::fatal("SPAKE2: computing the outgoing element failed");
        }
        impl->own_message.reserve(MESSAGE_LEN);
        impl->own_message.push_back(static_cast<std::uint8_t>(side));
        os::append(impl->own_message, elem);
        Bytes msg = impl->own_message;
        return {std::move(impl), std::move(msg)};
    }

    std::expected<SharedKey, Error> finish(ByteView peer) const {
        if (peer.size() != MESSAGE_LEN) return std::unexpected(Error{Error::Kind::InvalidLength});
        const Side peer_side = side == Side::A ? Side::B : Side::A;
        if (peer[0] != static_cast<std::uint8_t>(peer_side))
            return std::unexpected(Error{Error::Kind::BadSide});

        const Constants& c = constants();
        Point peer_elem{};
        std::copy(peer.begin() + 1, peer.end(), peer_elem.begin());
        // K = x·(S − w·N) is computed as x·S − (x·w)·N, so that the multiplication by the secret scalar
        // sees the peer's element itself: it refuses what does not decode or is not canonical, small
        // order (the identity included) and torsion components, at no cost beyond the multiplication.
        SecretPoint own_part, blind, shared;
        if (crypto_scalarmult_ed25519_noclamp(own_part.data(), secret.data(), peer_elem.data()) != 0) {
            return std::unexpected(Error{Error::Kind::CorruptMessage});
        }
        const Point& peer_mask = peer_side == Side::A ? c.m : c.n;
        Scalar secret_w;
        crypto_core_ed25519_scalar_mul(secret_w.data(), secret.data(), w.data());
        if (crypto_scalarmult_ed25519_noclamp(blind.data(), secret_w.data(), peer_mask.data()) != 0 ||
            crypto_core_ed25519_sub(shared.data(), own_part.data(), blind.data()) != 0) {
            os::fatal("SPAKE2: blinding the peer's element failed");
        }
        // The peer's element was exactly w·N (or w·M): K would be the identity, as the peer chose it.
        static constexpr Point IDENTITY = {1};
        if (shared == IDENTITY) {
            return std::unexpected(Error{Error::Kind::CorruptMessage});
        }

        const ByteView msg_a = side == Side::A ? ByteView(own_message) : peer;
        const ByteView msg_b = side == Side::A ? peer : ByteView(own_message);
        static constexpr std::string_view label = "qel-core/spake2/key/v1";
        Bytes transcript;
        transcript.reserve(label.size() + 6 * 4 + pw_hash.size() + id_a.size() + id_b.size() +
                           2 * MESSAGE_LEN + shared.size());
        os::ByteWriter(transcript)
            .raw(label)
            .field(pw_hash)
            .field(id_a)
            .field(id_b)
            .field(msg_a)
            .field(msg_b)
            .field(shared);
        Digest32 digest = sha256(transcript);
        wipe(transcript);
        SharedKey key(digest);
        wipe(digest);
        return key;
    }
};

Spake2::Spake2(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Spake2::Spake2(Spake2&&) noexcept = default;
Spake2& Spake2::operator=(Spake2&&) noexcept = default;
Spake2::~Spake2() = default;

std::pair<Spake2, Bytes> Spake2::start_a(ByteView password, ByteView id_a, ByteView id_b) {
    auto [impl, msg] = Impl::start(Side::A, password, id_a, id_b);
    return {Spake2(std::move(impl)), std::move(msg)};
}

std::pair<Spake2, Bytes> Spake2::start_b(ByteView password, ByteView id_a, ByteView id_b) {
    auto [impl, msg] = Impl::start(Side::B, password, id_a, id_b);
    return {Spake2(std::move(impl)), std::move(msg)};
}

std::string to_string(const Error& e) {
    switch (e.kind) {
        case Error::Kind::InvalidLength:
            return "invalid length";
        case Error::Kind::BadSide:
            return "bad side";
        case Error::Kind::CorruptMessage:
            return "corrupt message";
    }
    os::fatal("crypto error kind out of range");
}

std::expected<SharedKey, Error> Spake2::finish(ByteView peer_message) && {
    if (!impl_) os::fatal("SPAKE2 state used twice");
    auto impl = std::move(impl_);  // consumed whatever the outcome
    return impl->finish(peer_message);
}

}  // namespace qel::crypto
