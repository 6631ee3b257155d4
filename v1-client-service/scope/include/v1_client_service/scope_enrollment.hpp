#pragma once

// Which application starts may proceed: at most one live scope per application and family, at
// most 64 starts pending at once, and no new start while a previous owner of the same application
// is still retiring. The enrollment's tables belong to its lane: each call below is one job there.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kPendingStartCapacity = 64;
inline constexpr std::size_t kEnrolledScopeCapacity = 64;

// The application digest followed by the family kind byte.
using EnrollmentKey = std::array<std::uint8_t, 33>;

EnrollmentKey enrollment_key(const ApplicationDigest& digest, std::uint8_t family_kind);

struct ApplicationEnrollment {
  // Both read from the driver's information flags at service start (bits 16 and 19); with both
  // set only a retiring owner whose revoke bound elapsed before its native release blocks.
  bool retiring_owner_detail = false;
  bool release_tolerant = false;

  // Owns the fields below: they are read and changed only in its jobs.
  ScopeLane lane;
  std::set<ApplicationDigest> pending_starts;
  bool closing = false;
  std::map<EnrollmentKey, RegisteredScope> scope_table;
  std::vector<RegisteredScope> retiring_owners;
};

// The digest reserved for one start, or "application start pending/capacity", "application
// family already enrolled", `PreviousOwnerRetiring` or "retiring owner capacity".
base::Result<void, ServiceError> reserve_application_start(ApplicationEnrollment& enrollment,
                                                           const ApplicationDigest& digest,
                                                           const EnrollmentKey& key);
// The start that reserved `digest` ended, whatever its outcome.
void release_application_start(ApplicationEnrollment& enrollment, const ApplicationDigest& digest);

// The scope entered under `key` once stopped entries are pruned, or "service manager closing",
// "account incarnation retired" (account_session), "application already enrolled/capacity"
// (start_conflict).
base::Result<void, ServiceError> enroll_application_scope(ApplicationEnrollment& enrollment,
                                                          const std::atomic<bool>& account_live,
                                                          const EnrollmentKey& key,
                                                          RegisteredScope scope);

// Marks the service stopping: no start is reserved and no scope enrolled from now on.
void close_application_enrollment(ApplicationEnrollment& enrollment);

}  // namespace quorvan::v1_client_service
