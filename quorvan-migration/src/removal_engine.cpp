#include "quorvan_migration/removal_engine.hpp"

#include <string>

#include "platform/machine_root.hpp"
#include "quorvan_migration/client_close.hpp"
#include "quorvan_migration/process_checks.hpp"
#include "quorvan_migration/removal_journal.hpp"
#include "quorvan_migration/service_install.hpp"
#include "quorvan_migration/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = platform::MigrationError::Variant;

platform::MigrationError engine_absent() {
  return platform::MigrationError::contract_absent(std::string(kRemovalEngineAbsent));
}

}  // namespace

base::Result<void, platform::MigrationError> verify_removal_caller(
    std::uint8_t origin, const platform::ProcessHandle& process) {
  if (origin != kPublicRemovalOrigin) {
    auto alive = live_process_creation_time(process);
    if (!alive.ok()) return fail(alive.error());
    return {};
  }
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return fail(boundary.error());
  return verify_process_image_path(process, boundary.value() / std::string(kRecoveryProgramName));
}

base::Result<void, platform::MigrationError> close_client_before_removal(
    std::uint8_t origin, bool public_flag, std::chrono::steady_clock::time_point start) {
  if (origin != kPublicRemovalOrigin || !public_flag) return {};
  if (close_client_windows(start) == ClientCloseResult::StillRunning) {
    set_current_failure_detail("games_running");
    return fail(platform::MigrationError::plain(Variant::RouteBusy));
  }
  return {};
}

base::Result<JournalPhase, platform::MigrationError> run_removal_engine(std::uint8_t origin,
                                                                        bool public_flag) {
  if (origin > kInstallerRemovalOrigin || (origin == kInstallerRemovalOrigin && public_flag)) {
    return fail(platform::MigrationError::Binding);
  }
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return fail(own.error());
  if (auto elevated = require_elevated_live_process(own.value()); !elevated.ok()) {
    return fail(elevated.error());
  }
  if (auto caller = verify_removal_caller(origin, own.value()); !caller.ok()) {
    return fail(caller.error());
  }
  // The installer's refusal of a leftover admission reclaim comes next for its origin.
  if (origin == kInstallerRemovalOrigin) return fail(engine_absent());
  auto store = open_protected_install_store();
  // A store that does not open fully is read through its anchor view.
  if (!store.ok()) return fail(engine_absent());
  if (auto closed =
          close_client_before_removal(origin, public_flag, std::chrono::steady_clock::now());
      !closed.ok()) {
    return fail(closed.error());
  }
  return fail(engine_absent());
}

base::Result<JournalPhase, platform::MigrationError> continue_public_removal(std::uint8_t, bool) {
  return base::fail(
      platform::MigrationError::contract_absent(std::string(kRemovalContinuationAbsent)));
}

}  // namespace quorvan::migration
