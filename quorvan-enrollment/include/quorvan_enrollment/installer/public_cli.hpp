#pragma once

// The installer engine's command line: one operation a run, recognised by its exact first
// argument and the argument count, gated on the build's expected payload digest where it acts
// on the installed product, and turned into the run's one report and exit code.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "quorvan_enrollment/installer/public_install_report.hpp"

namespace quorvan::quorvan_enrollment {

struct PublicCommandOutcome {
  int exit_code = 1;
  PublicInstallReport report;
};

// The arguments after the program path.
PublicCommandOutcome dispatch_public_command(std::span<const std::string> arguments);

// "--install", "--resume-install", "--verify-installed" or "--enroll-installation" in the
// chosen mode; any other first argument has no status observation in this build.
OperationResult run_authorized_operation(std::string_view first,
                                         std::span<const std::string> arguments);

// The program: registers the build's digest text, dispatches, writes the report and a line
// feed to `out` and returns the exit code the process ends with.
int run_public_install(std::span<const std::string> arguments, std::string_view built_digest,
                       std::ostream& out);

}  // namespace quorvan::quorvan_enrollment
