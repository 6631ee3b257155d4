#pragma once

// Distinct 16-byte identifiers for test records: bytes seed, seed+1, ..., seed+15, so two seeds
// far enough apart never give the same identifier and a mismatch is easy to read in a dump.

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvan::testing {

inline std::array<std::uint8_t, 16> id16(std::uint8_t seed) {
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

}  // namespace quorvan::testing
