#pragma once

// A stand-in for the host in the tests of the wings that ask it: it opens live account sessions
// and backend clients as the host would, answers the scopes' asks from the session itself unless
// the test says otherwise, and counts what it was asked.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "backend_client/backend_client.hpp"
#include "v1_client_service/host_port.hpp"

namespace quorvan::v1_client_service {

class HostPortDouble final : public HostPort {
 public:
  // What every proof check answers in place of the session's own proof, when set.
  std::optional<base::Error> refused_proof;
  // Counts only, no state of a scope's: asked from the blocking pool as well as the scope's
  // strand, so counted on whichever thread asks.
  std::atomic<std::size_t> proofs_checked{0};
  std::atomic<std::size_t> stops_asked{0};

  base::Result<MonotonicInstant> proof_deadline(
      const std::shared_ptr<LockedAccountSession>& session) override {
    ++proofs_checked;
    if (refused_proof) return base::fail(*refused_proof);
    return session_proof_deadline(session.get());
  }
  base::Broadcast<ProofWatchState>::Receiver proof_changes(
      const std::shared_ptr<LockedAccountSession>& session) override {
    if (!session) return {};
    return session->session.proof_watch.subscribe();
  }
  base::StopFlag::Receiver account_stop(
      const std::shared_ptr<LockedAccountSession>& session) override {
    ++stops_asked;
    if (!session) return {};
    return session->session.stop_signal.subscribe();
  }

  // A live account session, as the host opens one: its bearer set and its proof good for `proof`.
  static std::shared_ptr<LockedAccountSession> open_session(
      std::chrono::nanoseconds proof = std::chrono::seconds(30)) {
    auto locked = std::make_shared<LockedAccountSession>();
    locked->session.bearer_credential = "bearer-1";
    locked->session.set_proof_deadline(std::chrono::steady_clock::now() + proof);
    return locked;
  }
  // The host's HTTPS client of a backend at `host`:`port` whose certificate `ca_pem` signs.
  static std::shared_ptr<const backend_client::Client> backend_at(std::string host,
                                                                  std::uint16_t port,
                                                                  std::string ca_pem) {
    return std::make_shared<const backend_client::Client>(
        backend_client::Endpoint{std::move(host), port, std::move(ca_pem)});
  }
};

}  // namespace quorvan::v1_client_service
