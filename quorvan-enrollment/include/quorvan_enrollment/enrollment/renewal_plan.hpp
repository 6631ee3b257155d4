#pragma once

// When the installed identity must be renewed and when it expires, as monotonic instants, so the
// schedule survives wall-clock changes made after planning. Renewal is due two thirds of the way
// through the identity's lifetime.

#include <array>
#include <chrono>
#include <cstdint>

#include "quorvan_enrollment/enrollment/installed_identity.hpp"

namespace quorvan::quorvan_enrollment {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct RenewalPlan {
  MonotonicInstant renew_at;
  MonotonicInstant expires;
  MonotonicInstant planned;
  Digest32 leaf_sha256{};
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
  std::uint64_t renewal_point = 0;
  // Set to zero by the planner; carried for the service that receives the plan.
  std::uint32_t reserved0 = 0;
  std::uint32_t reserved1 = 0;
};

Outcome<RenewalPlan> plan_identity_renewal(const VerifiedIdentity& identity);

// `seconds` and `nanoseconds` since 1970 of the wall clock, `monotonic` read just before.
Outcome<RenewalPlan> plan_identity_renewal_at(const Issued& issued, std::uint64_t seconds,
                                              std::uint32_t nanoseconds,
                                              MonotonicInstant monotonic);

}  // namespace quorvan::quorvan_enrollment
