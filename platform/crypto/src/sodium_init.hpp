// Every libsodium entry point of this layer runs after the library is initialised once.
#pragma once

namespace qel::crypto::detail {

void ensure_sodium();

}  // namespace qel::crypto::detail
