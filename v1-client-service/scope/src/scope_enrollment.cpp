#include "v1_client_service/scope_enrollment.hpp"

#include <algorithm>

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace {

// The scope has stopped once its stop channel turned true.
bool has_stopped(const RegisteredScope& entry) {
  return entry.retired && entry.retired.borrow();
}

ServiceError failure(const char* text) {
  return ServiceError::message(text);
}

}  // namespace

EnrollmentKey enrollment_key(const ApplicationDigest& digest, std::uint8_t family_kind) {
  EnrollmentKey key{};
  std::copy(digest.begin(), digest.end(), key.begin());
  key.back() = family_kind;
  return key;
}

namespace {

// On the enrollment's lane.
base::Result<void, ServiceError> reserve_start(ApplicationEnrollment& enrollment,
                                               const ApplicationDigest& digest,
                                               const EnrollmentKey& key) {
  std::shared_ptr<Gen2Scope> live_owner;
  auto found = enrollment.scope_table.find(key);
  if (found != enrollment.scope_table.end() && !has_stopped(found->second)) {
    live_owner = found->second.scope;
  }
  if (enrollment.closing || enrollment.pending_starts.size() >= kPendingStartCapacity ||
      enrollment.pending_starts.contains(digest)) {
    return base::fail(failure("application start pending/capacity"));
  }
  if (live_owner) {
    if (scope_stopping(*live_owner)) return base::fail(ServiceError::of(PreviousOwnerRetiring{}));
    return base::fail(failure("application family already enrolled"));
  }
  std::erase_if(enrollment.retiring_owners, has_stopped);
  bool any_match = false;
  bool bound_unreleased = false;
  for (const auto& owner : enrollment.retiring_owners) {
    if (!owner.scope) continue;
    const Gen2Scope& scope = *owner.scope;
    if (scope.application_digest != digest || scope.family_kind != key.back()) continue;
    any_match = true;
    if (scope.game_file_revoke_bound.borrow() && !scope.native_released.borrow()) {
      bound_unreleased = true;
    }
  }
  const bool tolerant = enrollment.retiring_owner_detail && enrollment.release_tolerant;
  if (tolerant ? bound_unreleased : any_match)
    return base::fail(ServiceError::of(PreviousOwnerRetiring{}));
  std::erase_if(enrollment.retiring_owners, has_stopped);
  if (enrollment.retiring_owners.size() >= kRetiringOwnerCapacity) {
    return base::fail(failure("retiring owner capacity"));
  }
  enrollment.pending_starts.insert(digest);
  return {};
}

// On the enrollment's lane.
base::Result<void, ServiceError> enroll_scope(ApplicationEnrollment& enrollment,
                                              const std::atomic<bool>& account_live,
                                              const EnrollmentKey& key, RegisteredScope scope) {
  if (enrollment.closing) return base::fail(failure("service manager closing"));
  if (!account_live.load()) {
    return base::fail(with_failure_step(failure("account incarnation retired"),
                                        Gen2FailureStep::account_session));
  }
  std::erase_if(enrollment.scope_table,
                [](const auto& entry) { return has_stopped(entry.second); });
  if (enrollment.scope_table.size() >= kEnrolledScopeCapacity ||
      enrollment.scope_table.contains(key)) {
    return base::fail(with_failure_step(failure("application already enrolled/capacity"),
                                        Gen2FailureStep::start_conflict));
  }
  enrollment.scope_table.emplace(key, std::move(scope));
  return {};
}

}  // namespace

base::Result<void, ServiceError> reserve_application_start(ApplicationEnrollment& enrollment,
                                                           const ApplicationDigest& digest,
                                                           const EnrollmentKey& key) {
  return enrollment.lane.call([&] { return reserve_start(enrollment, digest, key); });
}

void release_application_start(ApplicationEnrollment& enrollment, const ApplicationDigest& digest) {
  enrollment.lane.call([&] { enrollment.pending_starts.erase(digest); });
}

base::Result<void, ServiceError> enroll_application_scope(ApplicationEnrollment& enrollment,
                                                          const std::atomic<bool>& account_live,
                                                          const EnrollmentKey& key,
                                                          RegisteredScope scope) {
  return enrollment.lane.call(
      [&] { return enroll_scope(enrollment, account_live, key, std::move(scope)); });
}

void close_application_enrollment(ApplicationEnrollment& enrollment) {
  enrollment.lane.call([&] { enrollment.closing = true; });
}

}  // namespace quorvan::v1_client_service
