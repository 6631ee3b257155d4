/*
 * Answers a scope's questions about a session by passing on the session's own deadline, proof
 * watch and stop signal, so changes made there reach the scope through the receivers.
 */
#include "route_service_host_port.hpp"

namespace quorvan::v1_client_service {

namespace {

class RouteServiceHostPort final : public HostPort {
 public:
  base::Result<MonotonicInstant> proof_deadline(
      const std::shared_ptr<LockedAccountSession>& session) override {
    return session_proof_deadline(session.get());
  }
  base::Broadcast<ProofWatchState>::Receiver proof_changes(
      const std::shared_ptr<LockedAccountSession>& session) override {
    // Without a session the caller gets a default-made receiver instead of a subscription.
    if (!session) return {};
    return session->session.proof_watch.subscribe();
  }
  base::StopFlag::Receiver account_stop(
      const std::shared_ptr<LockedAccountSession>& session) override {
    if (!session) return {};
    return session->session.stop_signal.subscribe();
  }
};

}  // namespace

std::shared_ptr<HostPort> route_service_host_port() {
  return std::make_shared<RouteServiceHostPort>();
}

}  // namespace quorvan::v1_client_service
