// Building expected byte strings in tests.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "qel/os/bytes.hpp"

namespace qel::test {

// Returns v as four big-endian bytes, e.g. 258 gives 00 00 01 02.
inline os::Bytes u32_be(std::uint32_t v) {
    os::Bytes b;
    os::put_u32_be(b, v);
    return b;
}

// Returns v as eight big-endian bytes.
inline os::Bytes u64_be(std::uint64_t v) {
    os::Bytes b;
    os::put_u64_be(b, v);
    return b;
}

// Joins the parts in the order given; an empty list gives empty bytes.
inline os::Bytes cat(std::initializer_list<os::Bytes> parts) {
    os::Bytes out;
    for (const os::Bytes& p : parts) os::append(out, p);
    return out;
}

}  // namespace qel::test
