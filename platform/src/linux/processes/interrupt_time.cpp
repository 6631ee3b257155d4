#include <time.h>

#include "platform/clock.hpp"

namespace quorvan::platform {

std::optional<std::int64_t> interrupt_time_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  const std::int64_t ms = static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  if (ms == 0) return std::nullopt;
  return ms;
}

}  // namespace quorvan::platform
