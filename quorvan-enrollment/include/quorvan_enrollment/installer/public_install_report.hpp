#pragma once

// The installer engine's one report a run: the record every operation fills, its compact JSON
// form with its keys in their fixed order, the exit code beside it, and the rules by which an
// operation's result fills it. Also the build's driver-contract record, which "--capabilities"
// reports.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

// The driver-contract features this build implements and lacks; fixed at build time.
struct DriverContract {
  std::string name_space;  // written as "namespace"
  std::uint64_t control_build = 0;
  std::uint64_t traffic_candidate_build = 0;
  std::uint64_t required_automatic = 0;
  std::uint64_t control_missing = 0;
  std::vector<std::string> missing;
  bool automatic_kernel_implemented = false;
  std::uint64_t public_build = 0;
  std::uint64_t option_b_required = 0;
  std::uint64_t option_b_implemented = 0;
  std::vector<std::string> option_b_missing;
  std::vector<std::string> source_dependencies;

  friend bool operator==(const DriverContract&, const DriverContract&) = default;
};

DriverContract driver_contract_record();

// The names of the control features (or of the option-B features) whose bits `mask` sets, in
// the table's order.
std::vector<std::string> control_feature_names(std::uint32_t mask);
std::vector<std::string> option_b_feature_names(std::uint32_t mask);

struct NativeErrorField {
  std::string operation;
  std::uint32_t code = 0;
};

struct PublicInstallReport {
  std::string operation = "arguments";
  std::string status = "blocked";
  // Null when the operation cannot tell whether it changed the machine.
  std::optional<bool> native_mutation_performed = false;
  std::optional<std::string> failure;
  std::optional<std::string> phase;
  std::optional<DriverContract> driver_contract;
  std::optional<NativeErrorField> native_error;
  std::optional<std::string> enrollment_code;
  std::optional<std::string> error;
  std::optional<std::string> stage;
  std::optional<std::string> detail;
  std::optional<bool> start_menu_entry;
  std::optional<std::string> driver_step;
  std::optional<std::vector<std::string>> upgrade_from;
};

// The report as one compact JSON object followed by one line feed.
std::string write_public_install_report(const PublicInstallReport& report);

// The report name of a journal phase.
std::string_view public_phase_name(migration::JournalPhase phase);

// Where the driver's own diagnostic for a failed operation is looked up; nothing when none is
// found or the lookup itself failed.
using DriverDiagnosticSource = std::optional<std::string> (*)();

// Fills the report from an operation's result: the phase it reached, or the error that ended
// it with the stage and detail cells (both taken). Returns the exit code.
using OperationResult = base::Result<migration::JournalPhase, MigrationError>;
int report_operation_outcome(PublicInstallReport& report, const OperationResult& result,
                             DriverDiagnosticSource driver_diagnostic);

}  // namespace quorvan::quorvan_enrollment
