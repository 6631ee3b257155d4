#include "client_core/gen2_stop_requests.hpp"

namespace quorvan::client_core {

bool gen2_stop_pending(const Gen2Controller& c) {
  return c.phase == ControllerPhase::Stopping || (!c.routing_active && !c.stop_confirmed);
}

void force_stop(Gen2Controller& c) {
  if (!gen2_stop_pending(c) || c.force_stop_requested || c.close_deadline) return;
  c.force_stop_count += 1;
  c.force_stop_requested = true;
  // The worker reads the count as the nudge to give up waiting for the confirmation.
  if (c.worker_channel) c.worker_channel->send(desired_routing_state(c));
}

}  // namespace quorvan::client_core
