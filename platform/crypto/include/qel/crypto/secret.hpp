// Bytes that must not outlive their use in memory: keys, scalars, seeds.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qel::crypto {

// Overwrites `bytes` with zeros in a way the compiler may not drop (sodium_memzero).
void wipe(std::span<std::uint8_t> bytes) noexcept;
// Equal contents, in time independent of where they differ.
bool secret_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// N bytes that are wiped when they go: on destruction and when moved from. Otherwise used like a
// std::array of bytes, and viewed as a span wherever one is taken.
template <std::size_t N>
class SecretBytes {
  public:
    SecretBytes() = default;  // N zero bytes
    explicit SecretBytes(std::span<const std::uint8_t, N> bytes) {
        std::copy(bytes.begin(), bytes.end(), data());
    }
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }
    static constexpr bool empty() noexcept { return N == 0; }
    std::uint8_t* begin() noexcept { return data(); }
    std::uint8_t* end() noexcept { return data() + N; }
    const std::uint8_t* begin() const noexcept { return data(); }
    const std::uint8_t* end() const noexcept { return data() + N; }
    std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
    void fill(std::uint8_t value) noexcept { bytes_.fill(value); }

    // For an interface that takes the plain array; the caller keeps no copy.
    const std::array<std::uint8_t, N>& array() const noexcept { return bytes_; }
    operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }

    void wipe() noexcept { crypto::wipe(bytes_); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return secret_equal(a.bytes_, b.bytes_);
    }
    friend bool operator==(const SecretBytes& a, const std::array<std::uint8_t, N>& b) noexcept {
        return secret_equal(a.bytes_, b);
    }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

// A byte vector of any length that is wiped when it goes: on destruction, when assigned over and when
// moved from. It takes over the vector it is made from, so no copy is left behind.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    const std::uint8_t* begin() const noexcept { return bytes_.data(); }
    const std::uint8_t* end() const noexcept { return bytes_.data() + bytes_.size(); }

    void wipe() noexcept { crypto::wipe(bytes_); }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace qel::crypto
