/*
 * Wraps GnuTLS hashing, HMAC and HKDF so that each call returns a fixed-size digest or byte
 * vector. Every library call goes through `check`, so a failure ends the process and no function
 * here returns an error. Empty inputs reach GnuTLS as a non-null address with length zero.
 * HmacSha256 keeps its GnuTLS handle behind a pimpl: it takes any number of updates, then one
 * finish, which writes the tag and frees the handle.
 */
#include <gnutls/crypto.h>

#include <string>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"

namespace qel::crypto {
namespace {

// GnuTLS may be handed a null pointer for an empty input; give it a real address instead.
const void* ptr_or_dummy(ByteView data) {
    static const std::uint8_t dummy = 0;
    return data.empty() ? &dummy : data.data();
}

// GnuTLS reports failure with a negative code; any such code stops the process, labelled with
// `what` and the library's own message.
void check(int rc, const char* what) {
    if (rc < 0) os::fatal(std::string(what) + ": " + gnutls_strerror(rc));
}

// HKDF takes pointer-and-length datums whose data field is non-const, so the const of the view is
// cast away here; the size is narrowed to unsigned int.
gnutls_datum_t datum(ByteView data) {
    return {const_cast<unsigned char*>(static_cast<const unsigned char*>(ptr_or_dummy(data))),
            static_cast<unsigned int>(data.size())};
}

}  // namespace

Digest32 sha256(ByteView data) {
    Digest32 out{};
    check(gnutls_hash_fast(GNUTLS_DIG_SHA256, ptr_or_dummy(data), data.size(), out.data()), "sha256");
    return out;
}

Digest32 hmac_sha256(ByteView key, ByteView data) {
    Digest32 out{};
    check(gnutls_hmac_fast(GNUTLS_MAC_SHA256, ptr_or_dummy(key), key.size(), ptr_or_dummy(data), data.size(),
                           out.data()),
          "hmac-sha256");
    return out;
}

// The output is 20 bytes, the SHA-1 tag length, against 32 for the SHA-256 functions.
std::array<std::uint8_t, 20> hmac_sha1(ByteView key, ByteView data) {
    std::array<std::uint8_t, 20> out{};
    check(gnutls_hmac_fast(GNUTLS_MAC_SHA1, ptr_or_dummy(key), key.size(), ptr_or_dummy(data), data.size(),
                           out.data()),
          "hmac-sha1");
    return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) {
    std::array<std::uint8_t, 16> out{};
    check(gnutls_hash_fast(GNUTLS_DIG_MD5, ptr_or_dummy(data), data.size(), out.data()), "md5");
    return out;
}

// A null handle means finished; the destructor frees only a live handle, so an object dropped
// before finish still releases it.
struct HmacSha256::Impl {
    gnutls_hmac_hd_t handle = nullptr;
    ~Impl() {
        if (handle != nullptr) gnutls_hmac_deinit(handle, nullptr);
    }
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>()) {
    check(gnutls_hmac_init(&impl_->handle, GNUTLS_MAC_SHA256, ptr_or_dummy(key), key.size()),
          "hmac-sha256 init");
}
// A moved-from object has a null impl_, which update and finish reject just as they reject a
// finished one.
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::update(ByteView data) {
    if (!impl_ || impl_->handle == nullptr) os::fatal("HmacSha256 used after finish");
    // An empty update returns before GnuTLS, so a null data pointer never reaches gnutls_hmac.
    if (data.empty()) return;
    check(gnutls_hmac(impl_->handle, data.data(), data.size()), "hmac-sha256 update");
}

Digest32 HmacSha256::finish() {
    if (!impl_ || impl_->handle == nullptr) os::fatal("HmacSha256 finished twice");
    Digest32 out{};
    // Passing an output buffer to deinit writes the tag and frees the handle in one call. Nulling
    // the handle afterwards makes a second finish fatal and stops the destructor from freeing it
    // twice.
    gnutls_hmac_deinit(impl_->handle, out.data());
    impl_->handle = nullptr;
    return out;
}

Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
    // 255 * 32 = 8160 bytes, the most that 255 SHA-256 blocks of expansion can give.
    if (length > 255 * 32) os::fatal("hkdf-sha256: output length above 255 * 32");
    if (length == 0) return {};
    // An absent salt is HashLen zero bytes; say so explicitly rather than rely on the library.
    static const Digest32 zero_salt{};
    gnutls_datum_t salt_d = datum(salt.empty() ? ByteView(zero_salt) : salt);
    gnutls_datum_t ikm_d = datum(ikm);
    Digest32 prk{};
    // Extract condenses salt and ikm into the 32-byte pseudorandom key that expand then stretches
    // to `length`.
    check(gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm_d, &salt_d, prk.data()), "hkdf-sha256 extract");
    gnutls_datum_t prk_d = datum(prk);
    gnutls_datum_t info_d = datum(info);
    Bytes out(length);
    check(gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size()),
          "hkdf-sha256 expand");
    // The pseudorandom key is zeroed once expand has used it, so it does not remain on the stack.
    gnutls_memset(prk.data(), 0, prk.size());
    return out;
}

}  // namespace qel::crypto
