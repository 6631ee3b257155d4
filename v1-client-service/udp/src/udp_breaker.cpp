#include "v1_client_service/udp_breaker.hpp"

#include "v1_client_service/udp_flow_events.hpp"

namespace quorvan::v1_client_service {

namespace {

// Whole seconds of the monotonic clock, saturating at zero.
std::int64_t whole_seconds(UdpInstant from, UdpInstant to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

}  // namespace

void record_udp_drop(Gen2Scope& scope, UdpBreaker& breaker, const UdpCapture* capture,
                     std::string_view reason, bool breaker_exempt, UdpInstant now) {
  if (capture == nullptr) return;
  post_scope_flow_event(scope, reason, true, capture, std::nullopt, 0);
  if (breaker_exempt) return;
  const auto key = capture->flow.key_b;
  auto& streaks = breaker.streaks;
  if (streaks.size() >= kBreakerKeys && !streaks.contains(key)) {
    std::erase_if(streaks, [&](const auto& entry) {
      return whole_seconds(entry.second.last_failure, now) >= kBreakerPause.count();
    });
    if (streaks.size() >= kBreakerKeys) return;
  }
  auto [entry, added] = streaks.try_emplace(key, UdpBreakerStreak{now, now});
  auto& streak = entry->second;
  if (!added) {
    if (whole_seconds(streak.last_failure, now) >= kBreakerPause.count()) streak.streak_start = now;
    streak.last_failure = now;
  }
  if (whole_seconds(streak.streak_start, now) >= kBreakerStreak.count()) {
    post_scope_flow_event(scope, "udp_breaker_open", true, capture, std::nullopt, 0);
    ScopeEndRecord record;
    record.origin = ScopeStopOrigin::udp_breaker;
    record.operation = ScopeStopOp::udp_transport;
    record.stopped_at = now;
    stop_scope_with_status(scope, record);
  }
}

}  // namespace quorvan::v1_client_service
