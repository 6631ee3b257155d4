#pragma once

// The system's cryptographic random source.

#include <cstdint>
#include <span>

namespace quorvan::platform {

// Fills `out`; false when the source cannot give the bytes.
bool fill_random(std::span<std::uint8_t> out);

}  // namespace quorvan::platform
