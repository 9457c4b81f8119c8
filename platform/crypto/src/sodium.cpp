/*
 * Wraps libsodium for constant-time comparison, wiping, random bytes and Base64. Each routine that
 * needs the library calls detail::ensure_sodium first, which runs sodium_init once per process and
 * stops the process if that fails.
 */
#include <sodium.h>

#include "qel/crypto/crypto.hpp"
#include "qel/os/os.hpp"
#include "sodium_init.hpp"

namespace qel::crypto {

void detail::ensure_sodium() {
    // A function-local static is initialised exactly once even when several threads race here.
    static const bool ready = [] {
        if (sodium_init() < 0) os::fatal("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal without a library call, so sodium_memcmp never receives a zero
    // length.
    if (a.empty()) return true;
    detail::ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) noexcept {
    if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

bool secret_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    return constant_time_equal(a, b);
}

void random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    detail::ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

std::string base64_encode(ByteView data) {
    detail::ensure_sodium();
    // The macro's length counts a terminating NUL. For 3 input bytes it is 4 characters plus 1, so
    // cap is 5 and the resize below leaves 4. For empty input cap is 1, which leaves an empty
    // string.
    const std::size_t cap = sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(cap, '\0');
    static const std::uint8_t dummy = 0;
    sodium_bin2base64(out.data(), cap, data.empty() ? &dummy : data.data(), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(cap - 1);  // drop the terminating NUL
    return out;
}

}  // namespace qel::crypto
