#pragma once

// What the host and the UDP wing ask of the scope wing about the scopes it runs: the native
// status of an owner's application families, a scope's UDP sample taken fresh, and the endpoint
// permits a scope's TCP connections ask of their owner's backend. The wing's own implementation
// is `scope_wing_port()`; a test puts `ScopePortDouble` (scope_port_double.hpp) in its place.
// The records the port trades in come with it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "v1_client_service/scope_native_status.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

struct ApplicationEnrollment;  // scope_enrollment.hpp
struct Gen2AccountBackend;     // initial_route_plan.hpp
struct LockedAccountSession;   // account_session.hpp

// One application family as a sample read it: its digest, and its native status, none when the
// family could not be read (its application is then reported unavailable).
struct FamilySample {
  ApplicationDigest digest{};
  std::optional<FamilyNativeStatus> status;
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
};

// The scope wing's port. It keeps no state of its own: each caller may hold its own.
std::shared_ptr<ScopePort> scope_wing_port();

}  // namespace quorvan::v1_client_service
