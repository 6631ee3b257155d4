#pragma once

// The namespace definition texts built into the library, in their fixed order (generated at
// build time from the driver's and the inventory's sources).

#include <span>

namespace quorvan::migration {

std::span<const std::span<const unsigned char>> removal_namespace_texts();

}  // namespace quorvan::migration
