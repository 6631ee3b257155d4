#include "v1_client_service/scope_udp_native.hpp"

#include "v1_gen2_control/native_udp_status.hpp"

namespace quorvan::v1_client_service {

void refresh_native_udp_sample(Gen2Scope& scope, bool force) {
  if (!force && !driver_fence_sample_due(scope.journal, std::chrono::steady_clock::now())) return;
  std::shared_ptr<v1_gen2_control::NativeUdpScope> channel;
  {
    std::lock_guard lock(scope.udp_native_mutex);
    channel = scope.udp_channel;
  }
  // The driver is asked without the lock, so the scope's exchanges go on meanwhile; a failed
  // query, like a scope without a channel, leaves the sample without a record.
  std::optional<DriverFenceRecord> record;
  if (channel) {
    auto status = v1_gen2_control::query_native_udp_scope_status(*channel, scope.number);
    if (status && *status) record = DriverFenceRecord{(*status)->fence_reason};
  }
  record_driver_fence_sample(scope.journal, record, std::chrono::steady_clock::now());
}

}  // namespace quorvan::v1_client_service
