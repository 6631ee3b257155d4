#pragma once

// A live account session and the HTTPS client of a fixture backend, for tests of backend
// exchanges on the real clock.

#include <chrono>
#include <memory>

#include "backend_client/backend_client.hpp"
#include "testing/fixtures/fixture_backend.hpp"
#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service::testing_support {

inline std::shared_ptr<const backend_client::Client> client_of(
    const quorvan::testing::FixtureBackend& backend) {
  return std::make_shared<const backend_client::Client>(
      backend_client::Endpoint{backend.host(), backend.port(), backend.ca_pem()});
}

inline std::shared_ptr<LockedAccountSession> live_session(
    std::chrono::nanoseconds proof = std::chrono::seconds(30)) {
  auto locked = std::make_shared<LockedAccountSession>();
  locked->session.bearer_credential = "bearer-1";
  locked->session.set_proof_deadline(std::chrono::steady_clock::now() + proof);
  return locked;
}

}  // namespace quorvan::v1_client_service::testing_support
