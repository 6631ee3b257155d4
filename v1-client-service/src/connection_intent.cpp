#include "v1_client_service/connection_intent.hpp"

#include <limits>

#include "platform/performance_counter.hpp"

namespace quorvan::v1_client_service {

base::Result<std::int64_t> next_connection_intent_number(PerformanceCounter counter) {
  const auto reading = counter ? counter() : platform::read_performance_counter();
  if (!reading) return base::fail(std::string(kIntentCounterUnavailable));
  // The largest readings would overflow the offset; they are as unusable as a non-positive one.
  if (*reading <= 0 || *reading > std::numeric_limits<std::int64_t>::max() - 2) {
    return base::fail(std::string(kInvalidIntentCounter));
  }
  return *reading + 2;
}

bool is_short_lowercase_key(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace quorvan::v1_client_service
