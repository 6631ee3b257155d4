#pragma once

// The service's own diagnostic events of one scope and the page a diagnostics read takes of
// them: at most 256 kept (the oldest overwritten), events 120 s old dropped (counted as
// expired), at most 16 a page, with the cursors the client carries forward.

#include <chrono>
#include <cstdint>
#include <deque>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "base/result.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kServiceEventLifetime{120};
inline constexpr std::uint32_t kMostDiagnosticPageEvents = 16;
inline constexpr std::size_t kMostServiceEvents = 256;

struct ServiceEventBuffer {
  // Where each event's elapsed milliseconds are counted from.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  struct Entry {
    api_types::V1Gen2ServiceDiagnosticEvent event;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Entry> events;  // ascending sequence numbers
  std::uint64_t newest = 0;  // the newest sequence number ever recorded
  std::uint64_t overwritten = 0;
  std::uint64_t expired = 0;
  bool saturated = false;
};

// Numbers `event` and keeps it with `now`, after dropping the events 120 s old; once the
// sequence numbers are spent nothing more is kept and the buffer says it is saturated.
void append_service_event(
    ServiceEventBuffer& buffer, api_types::V1Gen2ServiceDiagnosticEvent event,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Drops the events 120 s old, counting them as expired.
void expire_service_events(ServiceEventBuffer& buffer,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Empties the buffer, its events counted as expired (the scope's diagnostics have ended).
void discard_service_events(ServiceEventBuffer& buffer);

// The page after `cursor`, or "diagnostic cursor/bound" when the limit is outside 1 to 16, the
// cursor is 2^64-1 or beyond the newest sequence number.
base::Result<api_types::V1Gen2ServiceDiagnosticPage> read_service_diagnostic_page(
    ServiceEventBuffer& buffer, std::uint64_t cursor, std::uint32_t limit,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace quorvan::v1_client_service
