// The guard that keeps test programs off the public Internet (src/offline.cpp).
#pragma once

#include <string>

namespace qel::test {

// What the facility's process-wide settings would reach beyond a test's own network: the public DHT
// (or a DHT joined through a name), or a default relay map. Empty when nothing.
std::string beyond_the_lab();

}  // namespace qel::test
