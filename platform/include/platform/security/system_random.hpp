#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace quorvan::platform {

// Fills `out` from the operating system's random generator.
base::Status fill_system_random(std::span<std::uint8_t> out);

}  // namespace quorvan::platform
