#include "quorvan_migration/removal/removal_commands.hpp"

#include "base/json/optional_text.hpp"
#include "base/json/writer.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

const char* boolean(bool value) {
  return value ? "true" : "false";
}

}  // namespace

RemovalMode parse_public_removal_arguments(std::span<const std::string> arguments) {
  if (arguments.size() == 1) {
    if (arguments[0] == "--remove-protection") return RemovalMode::remove_protection;
    if (arguments[0] == "--continue-removal") return RemovalMode::continue_removal;
  }
  if (arguments.size() == 2 && arguments[0] == "--remove-protection" &&
      arguments[1] == "--allow-driver-unload") {
    return RemovalMode::remove_protection;
  }
  return RemovalMode::none;
}

RemovalSummary summarize_public_removal(const RemovalOutcome& outcome,
                                        const std::optional<std::string>& detail) {
  if (outcome.ok()) {
    switch (outcome.value()) {
      case JournalPhase::removed:
        return {"removed", 0, true, false};
      case JournalPhase::await_restart:
        return {"restart_required", 3010, false, true};
      default:
        return {"incomplete", 4, false, false};
    }
  }
  const Variant variant = outcome.error().variant();
  if (variant == Variant::RouteBusy) return {"busy", 23, false, false};
  if (variant == Variant::PendingOperation && detail &&
      (*detail == "recovery_drain_running" || *detail == "route_stop_pending")) {
    return {"pending", 25, false, false};
  }
  return {"refused", 4, false, false};
}

std::optional<std::string> take_failure_detail() {
  std::string detail = current_failure_detail();
  set_current_failure_detail({});
  if (detail.empty()) return std::nullopt;
  return detail;
}

std::string write_public_removal_report(const RemovalOutcome& outcome,
                                        const RemovalSummary& summary,
                                        const std::optional<std::string>& detail,
                                        const std::optional<DriverUnloadDiagnostic>& unload) {
  std::string out = "{\"cleanup_complete\":";
  out += boolean(summary.cleanup_complete);
  out += ",\"detail\":";
  base::json::append_json_string_or_null(out, detail);
  out += ",\"error\":";
  base::json::append_json_string_or_null(
      out, outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error().display()));
  out += ",\"recovery_state_retained\":true,\"restart_required\":";
  out += boolean(summary.restart_required);
  out += ",\"routing_ready\":false,\"schema\":";
  base::json::append_json_string(out, kPublicRemovalSchema);
  out += ",\"status\":";
  base::json::append_json_string(out, summary.status);
  out += ",\"unload\":";
  if (unload) {
    out += "{\"attempted\":";
    out += boolean(unload->attempted);
    out += ",\"outcome\":";
    base::json::append_json_string(out, unload->outcome);
    out += ",\"waited_ms\":" + std::to_string(unload->waited_ms) + "}";
  } else {
    out += "null";
  }
  out += "}\n";
  return out;
}

int run_public_removal_command(RemovalMode mode, std::ostream& out) {
  // Cells left by an earlier run on this thread belong to that run's report.
  set_current_failure_detail({});
  (void)take_driver_unload_diagnostic();
  const RemovalOutcome outcome = mode == RemovalMode::continue_removal
                                     ? continue_public_removal(RemovalOrigin{}, true)
                                     : run_removal_engine(RemovalOrigin{}, true);
  const std::optional<std::string> detail = take_failure_detail();
  const RemovalSummary summary = summarize_public_removal(outcome, detail);
  const std::optional<DriverUnloadDiagnostic> unload = take_driver_unload_diagnostic();
  out << write_public_removal_report(outcome, summary, detail, unload);
  out.flush();
  return summary.exit_code;
}

}  // namespace quorvan::migration
