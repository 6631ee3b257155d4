/*
 * Builds a session with fixed credentials and bindings whose clock closure reads a shared instant,
 * so a test moves the session's time by changing `now`.
 */
#pragma once

// An account session on a clock the test moves by hand.

#include <memory>

#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service::testing_support {

struct ManualClock {
  // Starting 100 hours in leaves room to step back without going below the epoch.
  MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(100);
};

inline std::unique_ptr<AccountSession> make_session(std::shared_ptr<ManualClock> clock) {
  auto session = std::make_unique<AccountSession>();
  session->local_credential = "local-cred";
  session->principal_text = "S-1-5-21-1";
  session->local_generation = 4;
  session->bearer_credential = "bearer-0";
  session->backend_binding.account = "acct_" + std::string(32, 'a');
  session->backend_binding.device = std::string(64, 'b');
  session->backend_binding.generation = 7;
  session->installation_id[0] = 1;
  session->account_id[0] = 0xaa;
  session->generation = 7;
  // The closure shares ownership, so the clock lives as long as the session needs it.
  session->clock = [clock] { return clock->now; };
  session->set_proof_deadline(clock->now + std::chrono::seconds(10));
  return session;
}

}  // namespace quorvan::v1_client_service::testing_support
