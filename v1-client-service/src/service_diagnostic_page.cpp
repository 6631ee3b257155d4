/*
 * Drops expired events from the front of the buffer, then copies those after the caller's cursor
 * into one bounded page.
 */
#include "v1_client_service/service_diagnostic_page.hpp"

#include <algorithm>
#include <limits>

namespace quorvan::v1_client_service {

base::Result<api_types::V1Gen2ServiceDiagnosticPage> read_service_diagnostic_page(
    ServiceEventBuffer& buffer, std::uint64_t cursor, std::uint32_t limit,
    std::chrono::steady_clock::time_point now) {
  // The largest cursor value is refused because the gap test below adds one to it, which would
  // wrap to 0.
  if (limit < 1 || limit > kMostDiagnosticPageEvents ||
      cursor == std::numeric_limits<std::uint64_t>::max() || cursor > buffer.newest) {
    return base::fail("diagnostic cursor/bound");
  }
  while (!buffer.events.empty() && now > buffer.events.front().at &&
         now - buffer.events.front().at >= kServiceEventLifetime) {
    buffer.events.pop_front();
    ++buffer.expired;
  }
  api_types::V1Gen2ServiceDiagnosticPage page;
  page.after = cursor;
  for (const auto& entry : buffer.events) {
    if (page.events.size() >= limit) break;
    if (entry.event.sequence > cursor) page.events.push_back(entry.event);
  }
  // An empty page moves the cursor to the newest sequence, so more becomes false.
  page.next = page.events.empty() ? std::max(cursor, buffer.newest) : page.events.back().sequence;
  page.oldest = buffer.events.empty() ? buffer.newest + 1 : buffer.events.front().event.sequence;
  page.newest = buffer.newest;
  page.more = page.next < page.newest;
  // With events 5, 6 and 7 held, cursor 2 and limit 2, the page holds 5 and 6, next is 6, more is
  // true, and gap is true because 3 is below 5.
  page.gap = cursor + 1 < page.oldest;
  page.overwritten = buffer.overwritten;
  page.expired = buffer.expired;
  page.saturated = buffer.saturated;
  return page;
}

}  // namespace quorvan::v1_client_service
