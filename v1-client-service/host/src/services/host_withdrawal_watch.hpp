#pragma once

// The installation withdrawal watch of the run phase: every 250 ms it proves again that the
// protected install store the service opened is unchanged on disk, and ends the run when the
// store stays broken. Short sharing and lock violations (an installer or a backup reading the
// files) are tolerated for a little while, so a passing reader never stops the service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

using migration::MigrationError;

inline constexpr std::chrono::milliseconds kWithdrawalCheckPeriod{250};

// Consecutive transient failures of one store or program check.
struct StoreDebounce {
  std::optional<base::Clock::time_point> first_failure;
  std::uint32_t failures = 0;
};

enum class StoreCheck : std::uint8_t { passed, tolerated };

// Feeds one check's result: passed (and the state reset), tolerated (a transient failure that
// has not lasted yet), or the failure that ends the caller's work.
base::Result<StoreCheck, MigrationError> debounce_store_failure(
    StoreDebounce& state, const base::Result<void, MigrationError>& checked,
    base::Clock::time_point now);

class InstallationWithdrawalWatch {
 public:
  using Verify = std::function<base::Result<void, MigrationError>()>;

  // The first check comes one period after `started`.
  InstallationWithdrawalWatch(Verify verify, base::Clock::time_point started);

  // Runs the check when it is due; the failure (a service failure of the installation stage)
  // once the watch has ended, none while it goes on.
  std::optional<ServiceError> poll(base::Clock::time_point now);
  // When the next check is due.
  base::Clock::time_point next_check() const { return next_check_; }

 private:
  Verify verify_;
  base::Clock::time_point next_check_;
  StoreDebounce debounce_;
  std::optional<ServiceError> ended_;
};

}  // namespace quorvan::v1_client_service
