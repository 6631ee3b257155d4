#include "udp_worker_upkeep.hpp"

#include <chrono>

#include "api_types/status/relay_metrics.hpp"
#include "v1_client_service/udp_capture_worker.hpp"

namespace quorvan::v1_client_service {

void UdpWorkerUpkeep::note_session(const api_types::V1MultipathStatus& status) {
  for (const auto& path : status.paths) {
    auto quality = api_types::relay_metrics_from_path(path);
    if (!quality) continue;
    if (!best_ || quality->ping_ms < best_->ping_ms) best_ = quality;
    return;
  }
}

void UdpWorkerUpkeep::end_pass(Gen2Scope& scope, UdpInstant now) {
  if (!due_) return;
  record_scope_udp_quality(scope, best_, std::chrono::system_clock::now());
  remotes_.poll_pings(now);
  publish_scope_udp_remotes(scope, remotes_.summarize(now));
  next_ = now + kUdpUpkeepPeriod;
}

}  // namespace quorvan::v1_client_service
