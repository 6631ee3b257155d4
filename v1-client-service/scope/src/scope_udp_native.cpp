#include "scope_udp_native.hpp"

#include "v1_client_service/gen2_scope_diagnostics.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

std::optional<DriverFenceRecord> query_native_udp_scope_status(Gen2Scope& scope) {
  const auto channel = scope.udp_channel.current();
  // The driver is asked without holding the channel, so the scope's exchanges go on meanwhile.
  if (!channel || !channel->device()) return std::nullopt;
  auto sample = sample_scope_drain(*channel->device(), scope.number);
  if (!sample || !*sample) return std::nullopt;
  // A drain slot's detail carries the scope's first fence reason in its upper half.
  return DriverFenceRecord{(*sample)->detail_high};
}

void refresh_native_udp_sample(Gen2Scope& scope, bool force) {
  if (!force && !driver_fence_sample_due(scope.journal, std::chrono::steady_clock::now())) return;
  auto record = query_native_udp_scope_status(scope);
  record_driver_fence_sample(scope.journal, record, std::chrono::steady_clock::now());
}

}  // namespace quorvan::v1_client_service
