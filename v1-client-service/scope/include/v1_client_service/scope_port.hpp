#pragma once

// What the host and the UDP wing ask of the scope wing about the scopes it runs: the native
// status of an owner's application families, a scope's UDP sample taken fresh, the endpoint
// permits a scope's TCP connections ask of their owner's backend, and a page of a scope's
// diagnostics. The wing's own implementation
// is `scope_wing_port()`; a test puts `ScopePortDouble` (scope_port_double.hpp) in its place.
// The records the port trades in come with it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/scope_native_status.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

struct ApplicationEnrollment;  // scope_enrollment.hpp
struct Gen2AccountBackend;     // initial_route_plan.hpp
struct LockedAccountSession;   // account_session.hpp
class Gen2Controller;          // gen2_controller.hpp

// One application family as a sample read it: its digest, and its native status, none when the
// family could not be read (its application is then reported unavailable).
struct FamilySample {
  ApplicationDigest digest{};
  std::optional<FamilyNativeStatus> status;
};

// One page of a scope's diagnostics, and the scope it read as the acknowledgement's finishing
// looks at it.
struct ScopeDiagnosticRead {
  api_types::V1Gen2DiagnosticPage page;
  std::shared_ptr<const DiagnosticScopeView> scope;
};

class ScopePort {
 public:
  virtual ~ScopePort() = default;

  // Every application `owner` enrolled, in digest order, its family's native status read through
  // `reader`; all families are read at once, so one slow driver answer delays the others by
  // nothing.
  virtual boost::asio::awaitable<std::vector<FamilySample>> sample_families(
      ApplicationEnrollment& enrollment, std::shared_ptr<LockedAccountSession> owner,
      ScopeStatusReader reader) = 0;
  // The driver's UDP status of `scope` read again into its route journal, at once when forced.
  // Blocking: run it on the blocking pool.
  virtual void refresh_udp_sample(Gen2Scope& scope, bool force) = 0;
  // The relay permits a scope's TCP endpoints are opened and renewed with, asked of `account`.
  virtual v1_gen2_tcp::PermitSource endpoint_permits(const Gen2AccountBackend& account) = 0;
  // The page `request` asks of the scope it names among `owner`'s own ("diagnostic application
  // not owned" without one or without a controller), the scope within its stop grace before and
  // after ("diagnostic scope expired", "account/scope retired during diagnostic read"): the
  // driver's records read through `device` under an observation permit, on `spawn`'s pool within
  // the read's bound ("service stopping" when the pool took no more work).
  virtual boost::asio::awaitable<base::Result<ScopeDiagnosticRead>> read_diagnostics(
      Gen2Controller* controller, const api_types::V1Gen2DiagnosticRequest& request,
      std::shared_ptr<LockedAccountSession> owner,
      std::shared_ptr<v1_gen2_control::NativeDevice> device, BlockingSpawner spawn) = 0;
};

// The scope wing's port. It keeps no state of its own: each caller may hold its own.
std::shared_ptr<ScopePort> scope_wing_port();

}  // namespace quorvan::v1_client_service
