/*
 * Computes HOTP codes from a seed and a counter, TOTP codes by using the time step as the counter,
 * and zero-padded text for a code.
 */
#include "qel/net/pairing/totp.hpp"

#include <chrono>

#include "qel/crypto/crypto.hpp"
#include "qel/os/bytes.hpp"
#include "qel/os/os.hpp"

namespace qel::net::pairing {

std::uint32_t hotp(SeedView seed, std::uint64_t counter, std::uint32_t digits) {
    os::Bytes message;
    message.reserve(8);
    os::put_u64_be(message, counter);
    const auto mac = crypto::hmac_sha1(seed, message);
    // The low four bits of the last MAC byte pick a four-byte window: a final byte 0x5a gives
    // offset 10, so bytes 10 to 13 are read and their top bit is cleared.
    const std::size_t offset = mac[19] & 0x0f;
    const std::uint32_t word = os::get_u32_be(os::ByteView(mac).subspan(offset, 4)) & 0x7fffffff;
    std::uint32_t modulus = 1;
    for (std::uint32_t i = 0; i < digits; ++i) modulus *= 10;
    return word % modulus;
}

std::string format_code(std::uint32_t code) {
    if (code >= 1000000) os::fatal("pairing code value has more than six digits");
    std::string text(TOTP_DIGITS, '0');
    // Digits are written from the right, so unused leading places keep '0': with six places, 4217
    // becomes 004217.
    for (auto it = text.rbegin(); code != 0; ++it, code /= 10) *it = static_cast<char>('0' + code % 10);
    return text;
}

std::string totp_code(SeedView seed, std::uint64_t unix_secs) {
    return format_code(hotp(seed, unix_secs / TOTP_STEP_SECS, TOTP_DIGITS));
}

std::pair<std::uint64_t, std::uint64_t> totp_step(std::uint64_t unix_secs) {
    return {unix_secs / TOTP_STEP_SECS, unix_secs % TOTP_STEP_SECS};
}

std::uint64_t system_unix_secs() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before the epoch gives 0.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace qel::net::pairing
