#pragma once

// The Windows version the machine runs, as RtlGetVersion reports it. The model keeps the build
// number under the machine root as "Windows/build-number" (decimal), laid down by a test.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace quorvan::platform {

// The build number; none when the machine root holds none or it is not a number.
std::optional<std::uint32_t> read_windows_build_number();
base::Status set_windows_build_number(const std::filesystem::path& root, std::uint32_t build);

}  // namespace quorvan::platform
