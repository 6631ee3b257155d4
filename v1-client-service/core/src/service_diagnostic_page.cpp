#include "v1_client_service/service_diagnostic_page.hpp"

#include <algorithm>
#include <limits>

namespace quorvan::v1_client_service {

namespace {

constexpr std::uint64_t kMostSequence = 0xFFFF'FFFF'FFFF'FFFEull;

void saturating_add(std::uint64_t& counter, std::uint64_t n) {
  counter = counter > std::numeric_limits<std::uint64_t>::max() - n
                ? std::numeric_limits<std::uint64_t>::max()
                : counter + n;
}

}  // namespace

void expire_service_events(ServiceEventBuffer& buffer, std::chrono::steady_clock::time_point now) {
  while (!buffer.events.empty() && now > buffer.events.front().at &&
         now - buffer.events.front().at >= kServiceEventLifetime) {
    buffer.events.pop_front();
    saturating_add(buffer.expired, 1);
  }
}

void discard_service_events(ServiceEventBuffer& buffer) {
  saturating_add(buffer.expired, buffer.events.size());
  buffer.events.clear();
}

void append_service_event(ServiceEventBuffer& buffer, api_types::V1Gen2ServiceDiagnosticEvent event,
                          std::chrono::steady_clock::time_point now) {
  expire_service_events(buffer, now);
  if (buffer.newest >= kMostSequence) {
    buffer.saturated = true;
    return;
  }
  event.sequence = ++buffer.newest;
  const auto elapsed =
      now > buffer.base
          ? std::chrono::duration_cast<std::chrono::milliseconds>(now - buffer.base).count()
          : 0;
  event.elapsed_ms = static_cast<std::uint64_t>(elapsed);
  if (buffer.events.size() >= kMostServiceEvents) {
    buffer.events.pop_front();
    saturating_add(buffer.overwritten, 1);
  }
  buffer.events.push_back({std::move(event), now});
}

base::Result<api_types::V1Gen2ServiceDiagnosticPage> read_service_diagnostic_page(
    ServiceEventBuffer& buffer, std::uint64_t cursor, std::uint32_t limit,
    std::chrono::steady_clock::time_point now) {
  if (limit < 1 || limit > kMostDiagnosticPageEvents ||
      cursor == std::numeric_limits<std::uint64_t>::max() || cursor > buffer.newest) {
    return base::fail("diagnostic cursor/bound");
  }
  expire_service_events(buffer, now);
  api_types::V1Gen2ServiceDiagnosticPage page;
  page.after = cursor;
  for (const auto& entry : buffer.events) {
    if (page.events.size() >= limit) break;
    if (entry.event.sequence > cursor) page.events.push_back(entry.event);
  }
  page.next = page.events.empty() ? std::max(cursor, buffer.newest) : page.events.back().sequence;
  page.oldest = buffer.events.empty() ? (buffer.newest == std::numeric_limits<std::uint64_t>::max()
                                             ? buffer.newest
                                             : buffer.newest + 1)
                                      : buffer.events.front().event.sequence;
  page.newest = buffer.newest;
  page.more = page.next < page.newest;
  page.gap = cursor + 1 < page.oldest;  // the cursor is never 2^64-1 here
  page.overwritten = buffer.overwritten;
  page.expired = buffer.expired;
  page.saturated = buffer.saturated;
  return page;
}

}  // namespace quorvan::v1_client_service
