#pragma once

// A process's exit code is 32 bits wide on Windows; an exit status here keeps only its low 8
// bits. The codes the product's programs hand to one another are read back from what is left:
// 1602 (the user declined) and 3010 (a restart is required) arrive as their low bytes, 66 and
// 194, and no program of the product ends with those otherwise.

#include <cstdint>

namespace quorvan::platform {

inline constexpr std::uint32_t kExitUserDeclined = 1602;
inline constexpr std::uint32_t kExitRestartRequired = 3010;

// The exit code a program meant by the exit status `status` (0 to 255).
std::uint32_t exchanged_exit_code(std::uint32_t status);

}  // namespace quorvan::platform
