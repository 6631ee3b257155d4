/*
 * Maps the recovery program's command line to one action and returns the process exit code. Three
 * service and continuation words are matched first, then the removal and uninstall parsers each
 * get the whole argument list, and the remaining words are matched last. Reports go to `out`,
 * while the usage text and the cleanup refusal go to `err`. The order matters, since the first
 * match wins.
 */
#include "quorvan_enrollment/recovery/recovery_entry.hpp"

#include <string>

#include "base/json/writer.hpp"
#include "quorvan_enrollment/recovery/install_resume_service.hpp"
#include "quorvan_enrollment/installer/package_inspection.hpp"
#include "quorvan_enrollment/recovery/protection_recovery_service.hpp"
#include "quorvan_enrollment/installer/public_uninstall.hpp"
#include "quorvan_migration/recovery/admission_reclaim_service.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/removal/removal_commands.hpp"
#include "quorvan_migration/wfp_inspection.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using migration::MigrationError;

// Shared by the two service dispatchers that failed to run and by an install continuation that was
// refused.
constexpr int kServiceEntryFailed = 20;

// Every value is fixed; the keys are in ascending byte order.
constexpr std::string_view kCapabilitiesReport =
    "{\"authoritative_boot_identity_available\":false,\"customer_activation\":false,"
    "\"migration_verified\":false,\"native_cache_only_package_inspection\":true,"
    "\"native_cleanup_available\":false,\"native_cleanup_candidate_source_implemented\":true,"
    "\"native_read_only_wfp_inspection\":true,\"native_wfp_absence_verification\":false,"
    "\"persistent_protection\":false,\"production_catalogue_available\":false,"
    "\"protected_storage_source_implemented\":true,"
    "\"public_recovery_driver_unload_default\":\"bounded\","
    "\"public_recovery_driver_unload_implemented\":true,"
    "\"public_recovery_driver_unload_opt_in\":\"--allow-driver-unload\","
    "\"public_recovery_host_implemented\":true,"
    "\"public_recovery_native_uninstall_attempt_limit\":3,"
    "\"public_recovery_restart_debt_counter_limit\":7,"
    "\"public_recovery_terminal_completion_implemented\":true,"
    "\"restart_recovery_verified\":false,\"schema\":\"quorvan-gen2-recovery-capabilities/1\","
    "\"status\":\"offline_source_implemented_release_inputs_required\"}\n";

// Committed is "verified", a pending restart "restart_required"; anything else is refused,
// with the reason when it failed.
int continue_install_report(std::ostream& out) {
  const auto outcome = continue_install();
  std::string report = "{\"error\":";
  if (outcome.ok()) {
    report += "null";
  } else {
    base::json::append_json_string(report, outcome.error().display());
  }
  // Two outcome values count as progress. For example 2 gives a null error, "restart_required" and
  // exit code 3010, the code Windows installers use for success with a restart due. Any other
  // value, say 5, also has a null error but is "refused" with 20, so a null error alone does not
  // mean success.
  const bool verified = outcome.ok() && outcome.value() == 8;
  const bool restart = outcome.ok() && outcome.value() == 2;
  report +=
      ",\"recovery_state_retained\":true,\"routing_ready\":false,"
      "\"schema\":\"quorvan-public-install-continuation/1\",\"status\":\"";
  report += verified ? "verified" : restart ? "restart_required" : "refused";
  report += "\"}\n";
  out << report;
  return verified ? 0 : restart ? 3010 : kServiceEntryFailed;
}

// A whole inspection is printed as its report (3 when an object of the product is not of its
// shape); a failed one as the error report, with what it had gathered.
int inspect_wfp(std::ostream& out) {
  // A failed inspection exits with 4 and a whole one with 0 or 3, so the exit code tells a
  // mismatch from an inspection that could not finish.
  auto inspection = migration::inspect_wfp_read_only();
  if (!inspection) {
    out << migration::write_wfp_inspection_error_report(inspection.error()) << '\n';
    return 4;
  }
  out << migration::write_wfp_inspection_report(*inspection) << '\n';
  return inspection->visible_schema_matches ? 0 : 3;
}

}  // namespace

int run_recovery_tool(std::span<const std::string> arguments, std::ostream& out,
                      std::ostream& err) {
  const std::size_t n = arguments.size();
  // A single word that matches none of these falls through to the parsers below rather than being
  // refused here.
  if (n == 1) {
    const std::string& word = arguments[0];
    if (word == "--reclaim-admission-service") {
      // The dispatcher's failure is not printed: only its exit code tells.
      return migration::run_admission_reclaim_dispatcher().ok() ? 0 : kServiceEntryFailed;
    }
    if (word == "--install-resume-service") {
      // The dispatcher's failure is not printed: only its exit code tells.
      return run_install_resume_dispatcher().ok() ? 0 : kServiceEntryFailed;
    }
    if (word == "--continue-install") return continue_install_report(out);
  }
  // `none` means the arguments are not a removal command, not that they are wrong, so matching
  // goes on.
  if (const auto mode = migration::parse_public_removal_arguments(arguments);
      mode != migration::RemovalMode::none) {
    return migration::run_public_removal_command(mode, out);
  }
  // An empty result likewise passes the arguments on to the words below.
  if (auto uninstall = parse_uninstall_arguments(arguments)) {
    const auto code = run_uninstall_entry(uninstall->mode, uninstall->after_restart, out);
    return static_cast<int>(code);
  }
  // Reached only when both parsers declined. A word added here that either parser also accepts
  // would never be seen.
  if (n == 1) {
    const std::string& word = arguments[0];
    if (word == "--status" || word == "--capabilities") {
      out << kCapabilitiesReport;
      return 0;
    }
    if (word == "--inspect-wfp") return inspect_wfp(out);
    // Unlike the two dispatchers above, this one prints its own dispatch failure and its result is
    // already the exit code.
    if (word == "--recovery-service") return run_protection_recovery_dispatcher(out);
    if (word == "--cleanup-candidate") {
      err << kCleanupCandidateRefusal;
      return 2;
    }
  }
  // The report is printed whatever the code, so a refused package still leaves its report on
  // `out`.
  if (n == 2 && arguments[0] == "--inspect-package") {
    std::string report;
    const int code = run_package_inspection(arguments[1], report);
    out << report;
    return code;
  }
  // What is left ends here: no arguments, unknown words, and known words with the wrong count,
  // such as "--inspect-package" without its second argument, which is not among the single words
  // above.
  err << kRecoveryUsage;
  return 2;
}

}  // namespace quorvan::quorvan_enrollment
