#pragma once

// What an earlier admission reclaim may have left behind: the temporary service
// "QuorvanAdmissionReclaim" that runs a staged copy of the recovery tool, and its working folder
// "AdmissionReclaim" in the store folder with its three files. A removal clears a stopped
// leftover and refuses a running or foreign one before it goes on; the read-only probe tells
// whether anything is left at all.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kAdmissionReclaimServiceName = "QuorvanAdmissionReclaim";
inline constexpr std::string_view kAdmissionReclaimFolder = "AdmissionReclaim";
inline constexpr std::string_view kReclaimRequestSchema = "quorvan-admission-reclaim-request/1";
inline constexpr std::string_view kReclaimResultSchema = "quorvan-admission-reclaim-result/1";
inline constexpr std::string_view kReclaimRequestFile = "reclaim.request";
inline constexpr std::string_view kReclaimResultFile = "reclaim.result";
// The service reads at most this much request; it writes a result only up to the result limit,
// which is also what the requesting side reads.
inline constexpr std::uint64_t kReclaimRequestLimit = 4096;
inline constexpr std::uint64_t kReclaimResultLimit = 16384;

// How a service run that did not refuse ended; the values are what run_admission_reclaim
// returns (0 there means only the clean-up ran).
enum class ReclaimStatus : std::uint8_t { already_absent = 1, reclaimed = 2, installation_mismatch = 3 };

// Where the service stopped, with the filtering-platform call that failed (empty, code 0 for a
// check that failed) and whether the reclaim had already been committed.
struct ReclaimRefusal {
  std::string step;
  std::string operation;
  std::uint32_t code = 0;
  bool changed = false;
};
using ReclaimOutcome = std::variant<ReclaimStatus, ReclaimRefusal>;

// The steps at which the service can refuse, in the order it reaches them, each with the kind
// the requesting side reports for a refusal that carries no error code.
struct ReclaimStep {
  std::string_view word;
  migration::MigrationError::Variant kind;
};
extern const std::array<ReclaimStep, 21> kReclaimSteps;
// The filtering-platform calls a refusal may name, each as its function name and
// ".admission_reclaim".
extern const std::array<std::string_view, 19> kReclaimOperationTags;

// The request as the service reads it: compact JSON, keys in record order.
std::string encode_admission_reclaim_request(const ReclaimRequest& request);
// The result record of `outcome`, with what the service saw.
Report build_admission_reclaim_report(const ReclaimOutcome& outcome, const Observed& observed);

// "reclaim.result" of the working folder, at most the result limit (Evidence beyond).
base::Result<std::string, migration::MigrationError> read_admission_reclaim_result();
// Judges the result against the service's two exit codes: (0, 0) with a finished status;
// (1066, 1) with a refusal, which becomes the error of its step (its Native call when it carries
// a code) with the detail "successor_admission_reclaim_<step>"; anything else, or a record that
// does not read or agree, Evidence with "successor_admission_reclaim_report". The result is
// written first to standard error as one line {"admission_reclaim":"<result as text>"}.
base::Result<ReclaimStatus, migration::MigrationError> interpret_admission_reclaim_result(
    std::string_view bytes, std::uint32_t exit_code, std::uint32_t service_code);

// <ProgramData>/Quorvan/Installer-Gen2/AdmissionReclaim.
base::Result<std::filesystem::path, migration::MigrationError> admission_reclaim_directory();
// The staged recovery tool in quotes, then "--reclaim-admission-service".
base::Result<std::string, migration::MigrationError> admission_reclaim_service_command();

// The service registered exactly as the reclaim registers it (see verify_install_resume_service
// for the profile), opened for reading; any difference Binding.
base::Result<platform::ServiceHandle, migration::MigrationError>
open_verified_admission_reclaim_service(const platform::ScManagerHandle& manager);

enum class AdmissionReclaimService { absent, stopped, running, foreign };
base::Result<AdmissionReclaimService, migration::MigrationError> probe_admission_reclaim_service(
    const platform::ScManagerHandle& manager);

// Clears a stopped leftover service and the working folder (which may hold only the staged
// program, the request and the result; anything else is Evidence) and proves both gone. A running
// service is PendingOperation with the detail "successor_admission_reclaim_running", a foreign
// one Binding with "successor_admission_reclaim_foreign_service"; every other failure, or
// something still there, carries "successor_admission_reclaim_residue".
base::Result<void, migration::MigrationError> refuse_admission_reclaim_successor(
    const platform::ScManagerHandle& manager);

// Registers the service as the reclaim runs it (own process, on demand, LocalSystem, the staged
// program with "--reclaim-admission-service") with its access list (system and administrators
// all access, users only query), then proves the registration as a leftover would be proved.
base::Result<void, migration::MigrationError> create_admission_reclaim_service(
    const platform::ScManagerHandle& manager);
// Starts the proved service, stopped and without a process, with no start arguments.
base::Result<void, migration::MigrationError> start_admission_reclaim_service(
    const platform::ScManagerHandle& manager);

// How the service stopped: its Win32 and service-specific exit codes.
struct ReclaimStop {
  std::uint32_t exit_code = 0;
  std::uint32_t service_code = 0;
  friend bool operator==(const ReclaimStop&, const ReclaimStop&) = default;
};
// The service accepts no stop request, so the requesting side waits for it to stop by itself,
// on its status notifications, for up to two minutes: its exit codes, nothing when it still runs.
base::Result<std::optional<ReclaimStop>, migration::MigrationError> await_admission_reclaim_stop(
    const platform::ScManagerHandle& manager);
// For a service that did not stop in time: when it still is the reclaim's own registration, asks
// it to stop and marks it for deletion, ignoring every answer; the next run's clean-up judges
// what is left.
void abandon_admission_reclaim_service(const platform::ScManagerHandle& manager);

// What one reclaim holds between its steps: the working folder and the staged program, held open
// from the staging until the folder is removed, so the service runs the very file checked.
struct AdmissionReclaimContext {
  std::optional<platform::ProtectedDirectory> folder;
  std::optional<platform::ProtectedFile> staged;
  void release() {
    staged.reset();
    folder.reset();
  }
};

// Lays out the working folder: the recovery program of the payload in `payload_directory`
// (verified against the trusted manifest digest: its size, SHA-256 and signer as the record
// lists them, read back once placed) with its signature, then the request. Untrusted without a
// trusted digest or for a program the record does not sign, Binding for a program of another
// name or content.
base::Result<void, migration::MigrationError> stage_admission_reclaim(
    AdmissionReclaimContext& context, const ReclaimRequest& request,
    const std::filesystem::path& payload_directory);

// Releases what the context holds and removes the working folder, which may hold only the
// staged program (with its signature), the request and the result: another entry is Evidence,
// a file still in use PendingOperation. No folder is success.
base::Result<void, migration::MigrationError> remove_admission_reclaim_directory(
    AdmissionReclaimContext& context);

// The whole exchange: clears what an earlier reclaim left; with `run`, stages the reclaim from
// the payload (by default the folder of the running program), registers and starts the service,
// waits for it to stop, reads and judges its result, and clears everything again. 0 when only the
// clean-up ran, else the status. The failing step's detail is kept even when the clean-up after
// it fails too; a service that does not stop within two minutes is abandoned (PendingOperation,
// "successor_admission_reclaim_wait"); a success that finds another installation's objects
// carries "admission_installation_mismatch".
base::Result<std::uint8_t, migration::MigrationError> run_admission_reclaim(
    const platform::ScManagerHandle& manager, bool run, const ReclaimRequest& request,
    std::optional<std::filesystem::path> payload_directory = std::nullopt);

// Read-only: no service of that name (PendingOperation otherwise; a failed probe Native
// "OpenServiceW.exact-probe") and no working folder (PendingOperation; an unreadable one
// Untrusted).
base::Result<void, migration::MigrationError> probe_admission_reclaim_residue(
    const platform::ScManagerHandle& manager);

}  // namespace quorvan::migration
