#include "platform/processes/performance_counter.hpp"

#include <time.h>

namespace quorvan::platform {

std::optional<std::int64_t> read_performance_counter() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace quorvan::platform
