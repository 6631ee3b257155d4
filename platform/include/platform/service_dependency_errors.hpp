#pragma once

// The Win32 codes of a service start that first starts the services it depends on.

#include <cstdint>

namespace quorvan::platform::win32 {

inline constexpr std::uint32_t kCircularDependency = 1059;
inline constexpr std::uint32_t kServiceDependencyFail = 1068;
inline constexpr std::uint32_t kServiceDependencyDeleted = 1075;

}  // namespace quorvan::platform::win32
