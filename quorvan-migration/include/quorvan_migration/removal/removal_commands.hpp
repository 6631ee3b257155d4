#pragma once

// The recovery tool's two removal commands: "--remove-protection" starts or resumes a removal
// through the removal engine, "--continue-removal" runs only its continuation. Either prints one
// "quorvan-public-removal/1" report line and ends with the code its status names. The removal,
// the summary and the report run on one thread: the refusal detail and the unload outcome are
// that thread's cells.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

using RemovalOutcome = base::Result<JournalPhase, MigrationError>;

inline constexpr std::string_view kPublicRemovalSchema = "quorvan-public-removal/1";

enum class RemovalMode : std::uint8_t { remove_protection = 1, continue_removal = 2, none = 0xFF };

// Exact texts: "--remove-protection" alone or followed by "--allow-driver-unload" (which
// changes nothing), or "--continue-removal" alone.
RemovalMode parse_public_removal_arguments(std::span<const std::string> arguments);

struct RemovalSummary {
  std::string_view status;
  int exit_code = 4;
  bool cleanup_complete = false;
  bool restart_required = false;
  friend bool operator==(const RemovalSummary&, const RemovalSummary&) = default;
};

// "busy" for RouteBusy; "pending" for PendingOperation only with the detail
// "recovery_drain_running" or "route_stop_pending"; "removed", "restart_required" or
// "incomplete" by the phase reached; "refused" otherwise.
RemovalSummary summarize_public_removal(const RemovalOutcome& outcome,
                                        const std::optional<std::string>& detail);

// The thread's refusal detail, emptied; none when it was empty.
std::optional<std::string> take_failure_detail();

// One line of compact JSON, keys in ascending byte order.
std::string write_public_removal_report(const RemovalOutcome& outcome,
                                        const RemovalSummary& summary,
                                        const std::optional<std::string>& detail,
                                        const std::optional<DriverUnloadDiagnostic>& unload);

// Runs the mode's removal, prints its report on `out` and returns the exit code.
int run_public_removal_command(RemovalMode mode, std::ostream& out);

}  // namespace quorvan::migration
