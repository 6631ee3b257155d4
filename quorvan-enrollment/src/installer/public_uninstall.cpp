#include "quorvan_enrollment/installer/public_uninstall.hpp"

#include <array>
#include <cstdio>
#include <functional>
#include <utility>

#include "base/json/optional_text.hpp"
#include "base/json/writer.hpp"
#include "platform/processes/exit_codes.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using migration::JournalPhase;
using migration::MigrationError;
using Variant = MigrationError::Variant;

constexpr std::string_view kAfterRestart = "--after-restart";
constexpr std::string_view kRecoveryProgram = "QuorvanRecovery.exe";

constexpr std::string_view kAskFirst =
    "Remove Quorvan from this PC?\n\nQuorvan will be closed, and Quorvan game routing and its "
    "driver will be removed. Your games connect directly from then on.";
constexpr std::string_view kAskAfterRestart =
    "Continue removing Quorvan from this PC?\n\nQuorvan will be closed. Save anything you need in "
    "your games first.";
constexpr std::string_view kRemoved = "Quorvan has been removed from this PC.";
constexpr std::string_view kFilesInUse =
    "Quorvan game routing has been removed, but some Quorvan files are still in use. Close "
    "Quorvan, then choose Uninstall again.";
constexpr std::string_view kCleanupIncomplete =
    "Quorvan game routing has been removed. Windows could not finish removing the application. "
    "Send the code below to Quorvan support.";
constexpr std::string_view kRestartRequired =
    "Restart Windows to continue removing Quorvan. After you sign in again, Quorvan will ask to "
    "continue. If it does not, choose Uninstall for Quorvan in Settings > Apps.";
constexpr std::string_view kGamesRunning =
    "Quorvan is still open, so its driver was not removed. Close Quorvan (also from the system "
    "tray), then choose Uninstall for Quorvan in Settings > Apps again.";
constexpr std::string_view kStillStopping =
    "Quorvan is still stopping game routing. Your games connect directly in the meantime. Close "
    "your games, wait a minute, then choose Uninstall for Quorvan in Settings > Apps again.";
constexpr std::string_view kRefused =
    "Quorvan stopped before it could finish removing this installation. Its recovery records were "
    "kept. Send the code below to Quorvan support.";

// The phase names of support codes.
constexpr std::array<std::string_view, 14> kPhaseCodes = {
    "Quiesce",       "InstallDriver",      "AwaitRestart",    "VerifyDriver", "InstallComponents",
    "VerifyPair",    "MigratePreferences", "ReconcilePolicy", "Committed",    "CleanGen2",
    "RestoreLegacy", "VerifyLegacy",       "RolledBack",      "Removed"};

int show(std::string_view text, std::uint32_t flags) {
  return platform::show_message_box(kUninstallCaption, text, flags | platform::kMbSetForeground);
}

// The code a removal refused with Evidence leaves for support; "recovery_Evidence" when the
// store cannot say.
std::string support_code_or_fallback() {
  auto code = migration::removal_support_code();
  return code.ok() ? code.value() : std::string("recovery_Evidence");
}

struct UninstallReport {
  std::optional<std::string> cleanup_error;
  std::optional<std::string> client_floor_error;
  std::uint32_t code = 0;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  std::string_view launcher_removal = "kept";
  std::optional<std::string> staged_setup_error;
  std::string_view status;
};

// Compact, keys in ascending byte order, then a line feed.
std::string write_uninstall_report(const UninstallReport& r) {
  std::string out = "{\"cleanup_error\":";
  base::json::append_json_string_or_null(out, r.cleanup_error);
  out += ",\"client_floor_error\":";
  base::json::append_json_string_or_null(out, r.client_floor_error);
  out += ",\"code\":" + std::to_string(r.code) + ",\"detail\":";
  base::json::append_json_string_or_null(out, r.detail);
  out += ",\"error\":";
  base::json::append_json_string_or_null(out, r.error);
  out += ",\"launcher_removal\":";
  base::json::append_json_string(out, r.launcher_removal);
  out += ",\"recovery_state_retained\":true,\"routing_ready\":false,\"schema\":";
  base::json::append_json_string(out, kUninstallReportSchema);
  out += ",\"staged_setup_error\":";
  base::json::append_json_string_or_null(out, r.staged_setup_error);
  out += ",\"status\":";
  base::json::append_json_string(out, r.status);
  out += "}\n";
  return out;
}

}  // namespace

std::optional<UninstallCommand> parse_uninstall_arguments(std::span<const std::string> arguments) {
  if (arguments.empty() || arguments.size() > 2) return std::nullopt;
  UninstallCommand command;
  if (arguments[0] == "--uninstall") {
    command.mode = UninstallMode::Uninstall;
  } else if (arguments[0] == "--uninstall-elevated") {
    command.mode = UninstallMode::Elevated;
  } else if (arguments[0] == "--uninstall-launched") {
    command.mode = UninstallMode::Launched;
  } else {
    return std::nullopt;
  }
  if (arguments.size() == 2) {
    if (arguments[1] != kAfterRestart) return std::nullopt;
    command.after_restart = true;
  }
  return command;
}

UninstallOutcome uninstall_outcome(const base::Result<JournalPhase, MigrationError>& removal,
                                   const std::optional<MigrationError>& cleanup_error,
                                   std::string_view detail) {
  if (removal.ok()) {
    const JournalPhase phase = removal.value();
    if (phase == JournalPhase::removed) {
      if (!cleanup_error) return {"removed", 0, std::string(kRemoved)};
      if (cleanup_error->variant() == Variant::PendingOperation) {
        return {"files_in_use", 4, std::string(kFilesInUse)};
      }
      return {
          "cleanup_incomplete", 4,
          std::string(kCleanupIncomplete) + "\n\nUninstall/cleanup/" + cleanup_error->display()};
    }
    if (phase == JournalPhase::await_restart) {
      return {"restart_required", kUninstallRestartRequired, std::string(kRestartRequired)};
    }
    const auto index = static_cast<std::size_t>(phase);
    const std::string_view name = index < kPhaseCodes.size() ? kPhaseCodes[index] : "Unknown";
    return {"refused", 4, std::string(kRefused) + "\n\nUninstall/" + std::string(name)};
  }
  const MigrationError& error = removal.error();
  if (error.variant() == Variant::RouteBusy)
    return {"games_running", 23, std::string(kGamesRunning)};
  if (error.variant() == Variant::PendingOperation &&
      (detail == "recovery_drain_running" || detail == "route_stop_pending")) {
    return {"still_stopping", 25, std::string(kStillStopping)};
  }
  const std::string code =
      error.variant() == Variant::Evidence ? support_code_or_fallback() : error.display();
  return {"refused", 4, std::string(kRefused) + "\n\nUninstall/" + code};
}

std::uint32_t perform_public_uninstall(UninstallMode mode, bool after_restart,
                                       std::ostream& report_out) {
  const int answer = show(after_restart ? kAskAfterRestart : kAskFirst,
                          platform::kMbYesNo | platform::kMbIconQuestion);
  if (answer != platform::kIdYes) return kUninstallDeclined;

  migration::set_current_failure_detail({});
  auto removal = migration::run_removal_engine(migration::RemovalOrigin{}, true);
  UninstallReport report;
  if (const std::string& detail = migration::current_failure_detail(); !detail.empty()) {
    report.detail = detail;
  }
  if (!removal.ok()) report.error = removal.error().display();

  std::optional<MigrationError> cleanup_error;
  bool deferred = false;
  if (removal.ok() && removal.value() == JournalPhase::removed) {
    auto launcher = remove_program_files_install(mode == UninstallMode::Launched);
    if (!launcher.ok()) {
      cleanup_error = launcher.error();
    } else {
      deferred = launcher.value();
      if (auto link = migration::check_uninstall_key_not_link(); !link.ok()) {
        cleanup_error = link.error();
      } else if (auto key = migration::delete_uninstall_key(); !key.ok()) {
        cleanup_error = key.error();
      }
    }
    if (!cleanup_error) {
      if (auto floor = migration::supersede_updater_client_state(); !floor.ok()) {
        report.client_floor_error = floor.error().display();
      }
      if (auto staged = remove_setup_copy(); !staged.ok()) {
        report.staged_setup_error = staged.error().display();
      }
      report.launcher_removal = deferred ? "deferred" : "removed";
    } else if (deferred) {
      report.launcher_removal = "deferred";
    }
  }
  if (cleanup_error) report.cleanup_error = cleanup_error->display();
  const UninstallOutcome outcome =
      uninstall_outcome(removal, cleanup_error, report.detail.value_or(""));
  report.code = outcome.code;
  report.status = outcome.status;
  report_out << write_uninstall_report(report);
  report_out.flush();

  // The uninstaller this run was started by still holds its file: it is removed once it lets
  // go, while the user reads the outcome; the entry does not end before that has finished.
  std::optional<UninstallerRemoval> remaining;
  if (deferred) {
    auto started = UninstallerRemoval::start();
    if (!started.ok()) {
      std::fputs("failed to spawn thread\n", stderr);
      return 4;
    }
    remaining.emplace(std::move(started.value()));
  }
  show(outcome.message,
       outcome.code == 0 ? platform::kMbIconInformation : platform::kMbIconWarning);
  if (remaining) remaining->join();
  return outcome.code;
}

bool running_elevated() {
  auto own = migration::open_checked_process(platform::current_process_id());
  return own.ok() && migration::require_elevated_live_process(own.value()).ok();
}

std::uint32_t run_uninstall_attempt(bool after_restart,
                                    const std::function<std::uint32_t()>& attempt) {
  if (after_restart && migration::uninstall_key_absent()) {
    // An earlier run finished the removal.
    migration::remove_client_autostart();
    return 0;
  }
  const bool had_continuation = migration::uninstall_continuation_present();
  (void)migration::write_uninstall_continuation();
  const std::uint32_t code = attempt();
  switch (code) {
    case 0:
      migration::delete_uninstall_continuation();
      migration::remove_client_autostart();
      return 0;
    case kUninstallRestartRequired:
      // The continuation stays, so the removal is offered again at the next sign-in.
      migration::remove_client_autostart();
      return code;
    case kUninstallDeclined:
      // Only a continuation this run wrote goes again.
      if (!had_continuation) migration::delete_uninstall_continuation();
      if (after_restart) show(kNotRemovedMessage, platform::kMbIconInformation);
      return code;
    default:
      return code;
  }
}

std::uint32_t run_elevated_copy(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments) {
  auto ran = platform::run_elevated_and_wait(program, arguments);
  if (ran.ok()) return platform::exchanged_exit_code(ran.value());
  return ran.error().code == platform::kErrorCancelled ? kUninstallDeclined : 4;
}

std::uint32_t run_uninstall_entry(UninstallMode mode, bool after_restart, std::ostream& report) {
  const bool elevated = running_elevated();
  if (mode != UninstallMode::Uninstall) {
    if (!elevated) {
      show(kNotAdministratorMessage, platform::kMbOk | platform::kMbIconWarning);
      return 4;
    }
    return perform_public_uninstall(mode, after_restart, report);
  }
  return run_uninstall_attempt(after_restart, [&]() -> std::uint32_t {
    if (elevated) return perform_public_uninstall(UninstallMode::Uninstall, after_restart, report);
    auto boundary = migration::gen2_boundary_dir();
    if (!boundary.ok()) return 4;
    std::vector<std::string> arguments{"--uninstall-elevated"};
    if (after_restart) arguments.emplace_back(kAfterRestart);
    return run_elevated_copy(boundary.value() / std::string(kRecoveryProgram), arguments);
  });
}

}  // namespace quorvan::quorvan_enrollment
