#pragma once

// The recovery tool's uninstall entry: the three uninstall commands, the elevated run (the
// user's confirmation, the removal engine, the clean-up of what the engine leaves to the
// uninstall, one JSON report and the outcome's message) and, for a run that is not elevated, the
// RunOnce continuation kept around an elevated copy of the program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::quorvan_enrollment {

enum class UninstallMode : std::uint8_t {
  Uninstall = 0,  // "--uninstall": the Uninstall entry's command, the RunOnce continuation
  Elevated = 1,   // "--uninstall-elevated": this entry's own elevated copy
  Launched = 2,   // "--uninstall-launched": started elevated by the uninstaller
};

struct UninstallCommand {
  UninstallMode mode = UninstallMode::Uninstall;
  bool after_restart = false;
  friend bool operator==(const UninstallCommand&, const UninstallCommand&) = default;
};

inline constexpr std::string_view kUninstallReportSchema = "quorvan-public-uninstall/1";
inline constexpr std::uint32_t kUninstallDeclined = 1602;
inline constexpr std::uint32_t kUninstallRestartRequired = 3010;

inline constexpr std::string_view kUninstallCaption = "Quorvan";
inline constexpr std::string_view kNotAdministratorMessage =
    "Quorvan can only be removed by an administrator. Sign in with an administrator account, "
    "then choose Uninstall for Quorvan in Settings > Apps.";
inline constexpr std::string_view kNotRemovedMessage =
    "Quorvan was not removed. To continue later, choose Uninstall for Quorvan in Settings > Apps.";

// One or two arguments, exactly an uninstall word and optionally "--after-restart"; anything else
// is not an uninstall command.
std::optional<UninstallCommand> parse_uninstall_arguments(std::span<const std::string> arguments);

// The report's outcome of one elevated run: its status word, exit code and message.
struct UninstallOutcome {
  std::string_view status;
  std::uint32_t code = 0;
  std::string message;
};
// The outcome of the removal's result and, for a removal that finished, the clean-up's error;
// `detail` is the refusal detail taken right after the engine returned.
UninstallOutcome uninstall_outcome(
    const base::Result<migration::JournalPhase, migration::MigrationError>& removal,
    const std::optional<migration::MigrationError>& cleanup_error, std::string_view detail);

// The elevated run: asks the user, runs the removal, cleans up after a finished one, writes the
// report to `report` (flushed), shows the outcome and returns its code; 1602 when the user did
// not confirm (nothing is removed or written then).
std::uint32_t perform_public_uninstall(UninstallMode mode, bool after_restart,
                                       std::ostream& report);

// Whether this process runs with an elevated token (and still runs); a token that cannot be read
// counts as not elevated.
bool running_elevated();

// A removal from the Apps list or its continuation around `attempt`, which gives the removal's
// code: a continuation that finds the Uninstall entry gone only drops the client's autostart
// (0); otherwise the RunOnce continuation is written first, and after the attempt 0 deletes it
// and the autostart, 3010 keeps it for the restart and deletes the autostart, 1602 deletes it
// unless it was there before this run wrote it and, in a continuation, shows the "not removed"
// message, and any other code keeps both. Gives the code.
std::uint32_t run_uninstall_attempt(bool after_restart,
                                    const std::function<std::uint32_t()>& attempt);

// `program` started again through the elevation prompt and waited for: its exit code, 1602 when
// the prompt was declined, 4 when it could not be started or waited for.
std::uint32_t run_elevated_copy(const std::filesystem::path& program,
                                const std::vector<std::string>& arguments);

// The whole entry: elevated runs go to `perform_public_uninstall`; in mode Uninstall a run that
// is not elevated keeps the RunOnce continuation and runs an elevated copy of the recovery tool,
// whose code decides what happens to the continuation and the client's autostart.
std::uint32_t run_uninstall_entry(UninstallMode mode, bool after_restart, std::ostream& report);

}  // namespace quorvan::quorvan_enrollment
