/*
 * Decides when a failing store check ends the run: poll runs the verify callback once it is due,
 * passes the result through the debounce, and keeps the first failure that is not tolerated. Once
 * that failure is kept, poll returns it again without another check.
 */
#include "host_withdrawal_watch.hpp"

#include <limits>

#include "service_failure.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::uint32_t kSharingViolation = 32;
constexpr std::uint32_t kLockViolation = 33;
constexpr std::uint32_t kToleratedFailures = 3;
constexpr auto kToleratedSpan = std::chrono::seconds(2);

bool transient(const MigrationError& failure) {
  if (failure.variant() == MigrationError::Variant::Persistence) return true;
  return failure.is_native() &&
         (failure.code() == kSharingViolation || failure.code() == kLockViolation);
}

}  // namespace

base::Result<StoreCheck, MigrationError> debounce_store_failure(
    StoreDebounce& state, const base::Result<void, MigrationError>& checked,
    base::Clock::time_point now) {
  if (checked.ok()) {
    state = StoreDebounce{};
    return StoreCheck::passed;
  }
  const MigrationError& failure = checked.error();
  // A failure of another kind returns at once and leaves the state untouched.
  if (!transient(failure)) return base::fail(failure);
  if (!state.first_failure) state.first_failure = now;
  // Saturates, since a wrap to 0 would make a long failure tolerated again.
  if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
  // Whole seconds since the run's first failure.
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - *state.first_failure);
  // Both limits must be reached: with failures every 250 ms from 0 ms, the third at 500 ms is
  // still tolerated and the ninth at 2000 ms is returned. Whole seconds round down, so 1999 ms
  // counts as 1.
  if (state.failures < kToleratedFailures || lasted < kToleratedSpan) return StoreCheck::tolerated;
  return base::fail(failure);
}

InstallationWithdrawalWatch::InstallationWithdrawalWatch(Verify verify,
                                                         base::Clock::time_point started)
    : verify_(std::move(verify)), next_check_(started + kWithdrawalCheckPeriod) {}

std::optional<ServiceError> InstallationWithdrawalWatch::poll(base::Clock::time_point now) {
  if (ended_) return ended_;
  if (now < next_check_) return std::nullopt;
  auto judged = debounce_store_failure(debounce_, verify_(), now);
  // A new period after each check, so checks stay at least one period apart.
  next_check_ = now + kWithdrawalCheckPeriod;
  if (judged.ok()) return std::nullopt;
  ended_ = wrap_service_failure(stage::kHostInstallation, ServiceError::of(judged.error()));
  return ended_;
}

}  // namespace quorvan::v1_client_service
