#include "platform/clock.hpp"

#include <chrono>

namespace quorvan::platform {

base::Result<std::uint64_t> unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return base::fail("system clock is before 1970");
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace quorvan::platform
