#pragma once

// A diagnostic read: the principal's request checked (its shape, its session, its proof, its
// selection revision and the read limiter), the scope it names found among the session's own,
// and one page of the driver's native records read under an observation permit within its
// bound. It keeps no state of its own.

#include <memory>
#include <utility>

#include "gen2_principal_tables.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

class DiagnosticRead {
 public:
  explicit DiagnosticRead(PrincipalTables& tables,
                          std::shared_ptr<ScopePort> port = scope_wing_port())
      : tables_(tables), port_(std::move(port)) {}

  boost::asio::awaitable<CommandResult> run_diagnostics(
      const CallerIdentity& caller, const api_types::V1Gen2DiagnosticRequest& request);

 private:
  PrincipalTables& tables_;
  std::shared_ptr<ScopePort> port_;
};

}  // namespace quorvan::v1_client_service
