// TLS 1.3 identities: each side presents its Ed25519 key as a raw public key.
#include "tls.hpp"

#include <gnutls/abstract.h>

#include <cstring>

namespace qel::quic::detail {

namespace {

// X25519 only: a client offering a second group computes a second key share for nothing.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519";

// SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): this prefix, then the 32 key bytes.
constexpr std::array<std::uint8_t, 12> ED25519_SPKI_PREFIX{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                           0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// Turns a negative GnuTLS return code into an InvalidConfig error whose text is the step's name, a
// colon, and GnuTLS's message for that code.
Error tls_error(const char* what, int rv) {
    return Error(Error::Kind::InvalidConfig, std::string(what) + ": " + gnutls_strerror(rv));
}

}  // namespace

// Set-up runs in this order: allocate the credentials, parse the priorities, import the private
// key, wrap the public key as a raw-public-key certificate, and hand both to the credentials. On
// an early return the unique_ptr runs the destructor, which frees only the handles that are
// non-null.
std::expected<std::unique_ptr<TlsContext>, Error> TlsContext::create(
    const std::array<std::uint8_t, 32>& secret, const EndpointId& id) {
    std::unique_ptr<TlsContext> ctx(new TlsContext);
    if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv < 0) {
        return std::unexpected(tls_error("TLS credentials", rv));
    }
    const char* err_pos = nullptr;
    if (int rv = gnutls_priority_init(&ctx->priority_, PRIORITY, &err_pos); rv < 0) {
        // Cleared so that the destructor does not deinit a priority handle after the init failed.
        ctx->priority_ = nullptr;
        return std::unexpected(tls_error("TLS priorities", rv));
    }

    gnutls_privkey_t key = nullptr;
    if (int rv = gnutls_privkey_init(&key); rv < 0) return std::unexpected(tls_error("TLS key", rv));
    // x is the public point (id.bytes) and k is the 32-byte secret. The casts exist only because
    // gnutls_datum_t has a non-const data pointer.
    gnutls_datum_t x{const_cast<std::uint8_t*>(id.bytes.data()), 32};
    gnutls_datum_t k{const_cast<std::uint8_t*>(secret.data()), 32};
    if (int rv = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
        gnutls_privkey_deinit(key);
        return std::unexpected(tls_error("TLS key", rv));
    }

    // The 12 prefix bytes plus the 32 key bytes make up the 44-byte DER SubjectPublicKeyInfo that
    // the raw-public-key import expects.
    std::array<std::uint8_t, 44> spki{};
    std::memcpy(spki.data(), ED25519_SPKI_PREFIX.data(), ED25519_SPKI_PREFIX.size());
    std::memcpy(spki.data() + ED25519_SPKI_PREFIX.size(), id.bytes.data(), 32);
    gnutls_datum_t spki_datum{spki.data(), static_cast<unsigned>(spki.size())};
    gnutls_pcert_st pcert{};
    if (int rv = gnutls_pcert_import_rawpk_raw(&pcert, &spki_datum, GNUTLS_X509_FMT_DER, 0, 0); rv < 0) {
        gnutls_privkey_deinit(key);
        return std::unexpected(tls_error("TLS public key", rv));
    }
    // The credentials take over the certificate and the key.
    if (int rv = gnutls_certificate_set_key(ctx->cred_, nullptr, 0, &pcert, 1, key); rv < 0) {
        // On failure the certificate and the key are both still released here.
        gnutls_pcert_deinit(&pcert);
        gnutls_privkey_deinit(key);
        return std::unexpected(tls_error("TLS credentials", rv));
    }
    return ctx;
}

TlsContext::~TlsContext() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

// A key is returned only when the peer negotiated raw public keys, sent exactly one, and that one
// parses as a DER SubjectPublicKeyInfo for Ed25519 with a 32-byte point. Every other case,
// including a failed init, gives nullopt.
std::optional<EndpointId> peer_raw_key(gnutls_session_t session) {
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    if (certs == nullptr || count != 1) return std::nullopt;

    gnutls_pubkey_t pk = nullptr;
    if (gnutls_pubkey_init(&pk) < 0) return std::nullopt;
    std::optional<EndpointId> out;
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    if (gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_pubkey_get_pk_algorithm(pk, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
        gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, nullptr, 0) >= 0) {
        if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
            EndpointId id;
            std::memcpy(id.bytes.data(), x.data, 32);
            out = id;
        }
        // The export allocated x.data, so it is freed whenever the export succeeded, whether or
        // not the key was accepted.
        gnutls_free(x.data);
    }
    gnutls_pubkey_deinit(pk);
    return out;
}

}  // namespace qel::quic::detail
