#pragma once

// Win32 error numbers of a service's dependencies, beside the common ones in win32_error.hpp;
// their system message texts are in the same table.

#include <cstdint>

namespace quorvan::platform::win32 {

inline constexpr std::uint32_t kCircularDependency = 1059;
inline constexpr std::uint32_t kServiceDependencyFail = 1068;
inline constexpr std::uint32_t kServiceDependencyDeleted = 1075;

}  // namespace quorvan::platform::win32
