#include "v1_client_service/udp_capture_retry.hpp"

#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/udp_flow_events.hpp"

namespace quorvan::v1_client_service {

std::optional<UdpInstant> gate_capture_read(UdpReadRetryState& state, UdpInstant now,
                                            const ServiceError* error) {
  if (error == nullptr) {
    state.first_refusal.reset();
    return std::nullopt;
  }
  const auto* read = error->find_in_chain<NativeUdpReadFailure>();
  if (read == nullptr || read->error() != NativeUdpReadError::LiveReadRefused) return std::nullopt;
  const auto start = state.first_refusal.value_or(now);
  if (now > start && now - start >= kCaptureRetryRun) return std::nullopt;
  state.first_refusal = start;
  state.retry_deadline = now + kCaptureRetryDelay;
  return state.retry_deadline;
}

void expire_pending_queue(PendingQueue& queue, Gen2Scope& scope, UdpInstant now) {
  for (auto item = queue.items.begin(); item != queue.items.end();) {
    const auto& capture = item->capture;
    if (capture.native_record && capture.capture_bound > now) {
      ++item;
      continue;
    }
    queue.bytes -= item->payload.size();
    if (capture.native_record) {
      post_scope_flow_event(scope, "pending_expired_drop", true, &capture, std::nullopt, 0);
    }
    item = queue.items.erase(item);
  }
}

void expire_pending_datagrams(PendingQueues& queues, Gen2Scope& scope, UdpInstant now) {
  for (auto& [key, queue] : queues) expire_pending_queue(queue, scope, now);
  std::erase_if(queues, [](const auto& entry) { return entry.second.items.empty(); });
}

}  // namespace quorvan::v1_client_service
