#pragma once

// What a scope asks of the host about the account session it runs under: the session's proof
// deadline while the session may still route, that proof's changes, and the session's stop. The
// host opens and refreshes the sessions; the scopes only ask. The host hands its implementation
// to the scopes it publishes and the Direct leases it starts; a test puts `HostPortDouble`
// (host_port_double.hpp) in its place.

#include <memory>
#include <mutex>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {

class HostPort {
 public:
  virtual ~HostPort() = default;

  // The session's proof deadline while its proof lets it route, else the reason it does not
  // ("account session stopped" without a session). Takes the session's lock: blocking.
  virtual base::Result<MonotonicInstant> proof_deadline(
      const std::shared_ptr<LockedAccountSession>& session) = 0;
  // The changes of the session's proof deadline from now on; none without a session.
  virtual base::Broadcast<ProofWatchState>::Receiver proof_changes(
      const std::shared_ptr<LockedAccountSession>& session) = 0;
  // The session's stop, true once it stopped; none without a session.
  virtual base::StopFlag::Receiver account_stop(
      const std::shared_ptr<LockedAccountSession>& session) = 0;
};

// The proof check as the session itself answers it, under its lock.
inline base::Result<MonotonicInstant> session_proof_deadline(LockedAccountSession* session) {
  if (!session) return base::fail("account session stopped");
  std::lock_guard lock(session->lock);
  auto remaining = account_session_proof_remaining(session->session);
  if (!remaining) return base::fail(remaining.error());
  return session->session.proof_deadline();
}

}  // namespace quorvan::v1_client_service
