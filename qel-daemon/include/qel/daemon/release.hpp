// Text forms of bytes shared by the daemon's modules.
#pragma once

#include <string>

#include "qel/os/bytes.hpp"

namespace qel::daemon {

// Two lowercase hex digits per byte.
using os::hex_lower;

// The SHA-256 digest of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(os::ByteView bytes);

}  // namespace qel::daemon
