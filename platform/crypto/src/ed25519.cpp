#include <gmp.h>
#include <sodium.h>

#include "qel/crypto/crypto.hpp"
#include "sodium_init.hpp"

namespace qel::crypto {
namespace {

// Field constants of edwards25519, made once; GMP allows concurrent reads of the same values.
struct Field {
    mpz_t p;  // 2^255 - 19
    mpz_t d;  // -121665 / 121666 mod p

    Field() {
        mpz_inits(p, d, nullptr);
        mpz_ui_pow_ui(p, 2, 255);
        mpz_sub_ui(p, p, 19);
        mpz_t inv;
        mpz_init_set_ui(inv, 121666);
        mpz_invert(inv, inv, p);
        mpz_set_si(d, -121665);
        mpz_mul(d, d, inv);
        mpz_mod(d, d, p);
        mpz_clear(inv);
    }
    ~Field() { mpz_clears(p, d, nullptr); }
};

const Field& field() {
    static const Field f;
    return f;
}

}  // namespace

Ed25519Public ed25519_public_from_secret(const Ed25519Secret& secret) {
    detail::ensure_sodium();
    Ed25519Public pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
    sodium_memzero(sk.data(), sk.size());
    return pk;
}

Ed25519Signature ed25519_sign(const Ed25519Secret& secret, ByteView message) {
    detail::ensure_sodium();
    Ed25519Public pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
    Ed25519Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    sodium_memzero(sk.data(), sk.size());
    return sig;
}

bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature) {
    detail::ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

// Decompression as RFC 8032 section 5.1.3 describes it. An encoding whose y is not below p is refused,
// as the RFC asks; the system never produces one.
bool ed25519_point_decodes(const Ed25519Public& encoding) {
    const Field& f = field();
    std::array<std::uint8_t, 32> y_bytes = encoding;
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    mpz_t y, u, v, w;
    mpz_inits(y, u, v, w, nullptr);
    mpz_import(y, y_bytes.size(), -1, 1, 0, 0, y_bytes.data());

    bool ok = false;
    if (mpz_cmp(y, f.p) < 0) {
        // x^2 = (y^2 - 1) / (d y^2 + 1); the denominator never vanishes because d is not a square.
        mpz_mul(u, y, y);
        mpz_mod(u, u, f.p);
        mpz_mul(v, u, f.d);
        mpz_add_ui(v, v, 1);
        mpz_mod(v, v, f.p);
        mpz_sub_ui(u, u, 1);
        mpz_mod(u, u, f.p);
        if (mpz_sgn(u) == 0) {
            ok = !x_sign;  // x = 0 has no negative form
        } else {
            mpz_invert(w, v, f.p);
            mpz_mul(w, w, u);
            mpz_mod(w, w, f.p);
            ok = mpz_legendre(w, f.p) == 1;
        }
    }
    mpz_clears(y, u, v, w, nullptr);
    return ok;
}

}  // namespace qel::crypto
