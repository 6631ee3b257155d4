#pragma once

// The removal of an installed build handed to that build's own recovery tool: the tool's file
// proved against the installed record before and after it runs, the removal state read before
// and after, the arguments chosen from it, the tool's report reduced to a word, and an Evidence
// refusal that left the state unmoved written as one observation line on standard error.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/removal/retirement_outcome.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {


struct DriverRemovalReturn {
  std::uint32_t error = 0;
  bool success = false;
  bool restart = false;
  friend bool operator==(const DriverRemovalReturn&, const DriverRemovalReturn&) = default;
};

// The state of a removal as the store records it.
struct RemovalStateSnapshot {
  std::optional<DriverRemovalReturn> driver_return;
  Id16 installation{};
  Id16 transaction{};
  Digest32 candidate{};
  Digest32 recovery_program{};  // the installed record's digest of the recovery tool
  Id16 boot{};
  std::uint64_t sequence = 0;
  std::uint8_t retirement_stage = 0;
  friend bool operator==(const RemovalStateSnapshot&, const RemovalStateSnapshot&) = default;
};

// `later` is the same removal, recorded further, in another retirement stage.
bool snapshot_advanced(const RemovalStateSnapshot& before, const RemovalStateSnapshot& later);

// The store's removal through its boot origin: Evidence without a journal or without a removal
// under way, Binding for a journal that restored its baseline or is not the origin's, and
// UnsupportedPair for a build neither this one nor an accepted earlier one.
base::Result<RemovalStateSnapshot, MigrationError> read_removal_state_snapshot();

// The candidate of the installed store, or of its anchor when the store does not open whole.
base::Result<Digest32, MigrationError> read_installed_candidate_digest();

struct LocatedRecoveryProgram {
  Digest32 sha256{};
  Digest32 signer{};
  std::uint64_t bytes = 0;
  std::filesystem::path boundary;
};
base::Result<LocatedRecoveryProgram, MigrationError> locate_installed_recovery_program();
// The located tool opened in its Boundary folder and proved against its record: the size, then
// the content and the signer; the folder and the file stay open while the value lives, so the
// file cannot be exchanged before it is started.
struct OpenRecoveryProgram {
  platform::ProtectedDirectory boundary;
  std::unique_ptr<Member> member;  // where `held` points
  HeldMember held;
};
base::Result<OpenRecoveryProgram, MigrationError> open_recovery_program(
    const LocatedRecoveryProgram& located);
// The open file is still the one its name leads to, of the recorded size (Binding otherwise).
base::Result<void, MigrationError> revalidate_recovery_program(const OpenRecoveryProgram& program);
// Its whole content hashed to the recorded digest and its signature by the recorded signer, with
// a timestamp; Untrusted otherwise.
base::Result<void, MigrationError> verify_file_digest_and_signer(
    const platform::ProtectedFile& file, const Digest32& digest, const Digest32& signer);

// No list: a restart the removal waits for has not happened, and the tool is not started.
std::optional<std::vector<std::string>> recovery_handoff_arguments(
    const std::optional<RemovalStateSnapshot>& snapshot, bool allow_driver_unload);
// Whether the installed tool offers the driver unload; every failure is false.
bool recovery_tool_supports_driver_unload();

// "Quorvan removal observation: build ..." for the state after a refusal, without its line end.
std::string removal_observation_line(const RemovalStateSnapshot& after);

// The tool's exit code, or the outcome that ended the run before one could be used.
struct RecoveryRun {
  std::optional<int> exit_code;
  PublicRetirementOutcome outcome;
};
RecoveryRun run_recovery_removal(bool allow_driver_unload,
                                 const std::optional<RemovalStateSnapshot>& expected);

// The whole hand-off of the installed build's removal for a new build of `candidate`. Once the
// removal is done, what it leaves is given up by `continue_abandon` (the installer's, which
// removes the deployment this library does not place).
using AbandonContinuation = PublicRetirementOutcome (*)();
PublicRetirementOutcome hand_off_installed_removal(const Digest32& candidate,
                                                   AbandonContinuation continue_abandon);

}  // namespace quorvan::migration
