#include "quorvan_migration/recovery/admission_reclaim.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "base/json/writer.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/folder_listing.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_watch.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/security/signature_inspection.hpp"
#include "platform/utf16.hpp"

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
namespace r = platform::service_rights;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::array<std::string_view, 3> kWorkingFiles = {kRecoveryProgramName, kReclaimRequestFile,
                                                           kReclaimResultFile};
// ERROR_DELETE_PENDING: the folder is going already.
constexpr std::uint32_t kDeletePending = 303;
// A detached signature is a few kilobytes; anything near this is not one.
constexpr std::uint64_t kSignatureLimit = 1 << 20;
constexpr std::uint32_t kProbeRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;
constexpr std::string_view kServiceSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
// The service has stopped once more than 119 whole seconds have passed, or never.
constexpr std::chrono::seconds kStopWait{120};
// The longest single wait on the status notifications before the clock is read again.
constexpr std::chrono::milliseconds kStopRound{1000};

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

MigrationError residue(MigrationError error) {
  set_current_failure_detail("successor_admission_reclaim_residue");
  return error;
}

// Whether an entry of the service's name is registered.
base::Result<bool, MigrationError> service_registered(const platform::ScManagerHandle& manager) {
  auto opened = ServiceApi::open_service(manager, kAdmissionReclaimServiceName, kProbeRights);
  if (opened.ok()) return true;
  if (opened.error().code == platform::win32::kServiceDoesNotExist) return false;
  return base::fail(MigrationError::native("OpenServiceW.exact-probe", opened.error().code));
}

// Whether anything is at the working folder's name.
base::Result<bool, MigrationError> folder_present() {
  auto path = admission_reclaim_directory();
  if (!path.ok()) return base::fail(path.error());
  std::error_code ec;
  const auto status = fs::symlink_status(path.value(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail(MigrationError::Untrusted);
  }
  return fs::exists(status);
}

// The delete itself, through handles that close when it returns.
base::Result<void, MigrationError> mark_stopped_service_deleted(
    const platform::ScManagerHandle& manager) {
  auto deletable =
      open_service_with_access(manager, kAdmissionReclaimServiceName, r::kDelete | r::kQueryStatus);
  if (!deletable.ok()) return base::fail(deletable.error());
  auto verified = open_verified_admission_reclaim_service(manager);
  if (!verified.ok()) return base::fail(verified.error());
  auto status = ServiceApi::query_status(deletable.value());
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.admission_reclaim", status.error().code));
  }
  if (status->status.current_state != svc::kStopped || status->process_id != 0) {
    return base::fail(pending());
  }
  auto removed = ServiceApi::remove(deletable.value());
  if (!removed.ok() && removed.error().code != platform::win32::kServiceMarkedForDelete) {
    return base::fail(
        MigrationError::native("DeleteService.admission_reclaim", removed.error().code));
  }
  return {};
}

base::Result<void, MigrationError> delete_stopped_service(
    const platform::ScManagerHandle& manager) {
  if (auto marked = mark_stopped_service_deleted(manager); !marked.ok()) return marked;
  // A stopped service goes once no handle is open, ours now closed too; one still marked (another
  // holder) is the next run's to see gone.
  auto still = service_registered(manager);
  if (!still.ok()) return base::fail(still.error());
  if (still.value()) return base::fail(pending());
  return {};
}

// One removal of the working folder: only its three files may be there (the staged program's
// signature, which this system keeps beside it, goes with the program).
base::Result<void, MigrationError> remove_working_folder() {
  auto path = admission_reclaim_directory();
  if (!path.ok()) return base::fail(path.error());
  auto present = folder_present();
  if (!present.ok()) return base::fail(present.error());
  if (!present.value()) return {};
  platform::FileIdentity identity;
  {
    auto folder = open_system_protected_folder(path.value());
    if (!folder.ok()) return base::fail(folder.error());
    auto listed = platform::list_open_folder(folder->handle());
    if (!listed.ok()) {
      if (listed.error() == platform::win32::kAccessDenied ||
          listed.error() == kDeletePending) {
        return base::fail(pending());
      }
      return base::fail(MigrationError::Untrusted);
    }
    for (const auto& entry : listed.value()) {
      if (entry.kind != platform::ListedKind::file ||
          std::find(kWorkingFiles.begin(), kWorkingFiles.end(), entry.name) ==
              kWorkingFiles.end()) {
        return base::fail(MigrationError::Evidence);
      }
    }
    const std::string signature =
        platform::signature_path_of(std::string(kRecoveryProgramName)).filename().string();
    for (std::string_view name : {kRecoveryProgramName, std::string_view(signature),
                                  kReclaimRequestFile, kReclaimResultFile}) {
      if (auto deleted = delete_protected_entry(folder.value(), name, false); !deleted.ok()) {
        return base::fail(deleted.error());
      }
    }
    identity = folder->identity();
  }
  auto store = open_protected_store_directory();
  if (!store.ok()) return base::fail(store.error());
  if (auto removed = store->remove_empty_folder(kAdmissionReclaimFolder, identity); !removed.ok()) {
    const MigrationError error = removed.error();
    return base::fail(error.variant() == Variant::Binding ? error : pending());
  }
  auto left = folder_present();
  if (!left.ok()) return base::fail(left.error());
  if (left.value()) return base::fail(pending());
  return {};
}

MigrationError unusable_report() {
  set_current_failure_detail("successor_admission_reclaim_report");
  return MigrationError::Evidence;
}

const ReclaimStep* find_step(std::string_view word) {
  for (const auto& step : kReclaimSteps) {
    if (step.word == word) return &step;
  }
  return nullptr;
}

}  // namespace

const std::array<ReclaimStep, 21> kReclaimSteps = {{
    {"arguments", Variant::Binding},
    {"image", Variant::Untrusted},
    {"request", Variant::Binding},
    {"candidate", Variant::Binding},
    {"boot", Variant::Binding},
    {"driver", Variant::PendingOperation},
    {"modules", Variant::UnsupportedOrigin},
    {"open", Variant::Evidence},
    {"begin", Variant::Evidence},
    {"read", Variant::Evidence},
    {"partial", Variant::Evidence},
    {"shape", Variant::Evidence},
    {"registered", Variant::Evidence},
    {"enumerate", Variant::Evidence},
    {"foreign", Variant::Evidence},
    {"mismatch", Variant::Binding},
    {"delete", Variant::Evidence},
    {"commit", Variant::Evidence},
    {"verify", Variant::Evidence},
    {"abort", Variant::Evidence},
    {"close", Variant::Evidence},
}};

const std::array<std::string_view, 19> kReclaimOperationTags = {
    "FwpmEngineOpen0.admission_reclaim",
    "FwpmTransactionBegin0.admission_reclaim",
    "FwpmProviderGetByKey0.admission_reclaim",
    "FwpmSubLayerGetByKey0.admission_reclaim",
    "FwpmCalloutGetByKey0.admission_reclaim",
    "FwpmFilterCreateEnumHandle0.admission_reclaim",
    "FwpmFilterEnum0.admission_reclaim",
    "FwpmFilterDestroyEnumHandle0.admission_reclaim",
    "FwpmProviderContextCreateEnumHandle0.admission_reclaim",
    "FwpmProviderContextEnum0.admission_reclaim",
    "FwpmProviderContextDestroyEnumHandle0.admission_reclaim",
    "FwpmFilterDeleteByKey0.admission_reclaim",
    "FwpmProviderContextDeleteByKey0.admission_reclaim",
    "FwpmCalloutDeleteByKey0.admission_reclaim",
    "FwpmSubLayerDeleteByKey0.admission_reclaim",
    "FwpmProviderDeleteByKey0.admission_reclaim",
    "FwpmTransactionCommit0.admission_reclaim",
    "FwpmTransactionAbort0.admission_reclaim",
    "FwpmEngineClose0.admission_reclaim",
};

std::string encode_admission_reclaim_request(const ReclaimRequest& request) {
  return base::json::write_json(request);
}

Report build_admission_reclaim_report(const ReclaimOutcome& outcome, const Observed& observed) {
  Report report;
  report.schema = std::string(kReclaimResultSchema);
  report.seen = observed;
  if (const auto* status = std::get_if<ReclaimStatus>(&outcome)) {
    switch (*status) {
      case ReclaimStatus::already_absent:
        report.status = "already_absent";
        break;
      case ReclaimStatus::reclaimed:
        report.status = "reclaimed";
        break;
      case ReclaimStatus::installation_mismatch:
        report.status = "installation_mismatch";
        break;
    }
    return report;
  }
  const auto& refusal = std::get<ReclaimRefusal>(outcome);
  report.status = "refused";
  report.step = refusal.step;
  report.operation = refusal.operation;
  report.code = refusal.code;
  report.changed = refusal.changed;
  return report;
}

base::Result<std::string, MigrationError> read_admission_reclaim_result() {
  auto path = admission_reclaim_directory();
  if (!path.ok()) return base::fail(path.error());
  auto folder = open_system_protected_folder(path.value());
  if (!folder.ok()) return base::fail(folder.error());
  auto read = folder->read_file(kReclaimResultFile, kReclaimResultLimit);
  if (!read.ok()) return base::fail(read.error());
  return std::string(read->bytes.begin(), read->bytes.end());
}

base::Result<ReclaimStatus, MigrationError> interpret_admission_reclaim_result(
    std::string_view bytes, std::uint32_t exit_code, std::uint32_t service_code) {
  std::string line = "{\"admission_reclaim\":";
  base::json::append_json_string(line, platform::utf8_lossy(bytes));
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  auto parsed = parse_record_json<Report>(bytes);
  if (!parsed.ok() || parsed->schema != kReclaimResultSchema) return base::fail(unusable_report());
  const Report& report = parsed.value();
  if (exit_code == 0 && service_code == 0) {
    if (!report.step.empty() || report.code != 0 || report.changed) {
      return base::fail(unusable_report());
    }
    if (report.status == "already_absent") return ReclaimStatus::already_absent;
    if (report.status == "reclaimed") return ReclaimStatus::reclaimed;
    if (report.status == "installation_mismatch") return ReclaimStatus::installation_mismatch;
    return base::fail(unusable_report());
  }
  if (exit_code != platform::win32::kServiceSpecificError || service_code != 1) {
    return base::fail(unusable_report());
  }
  const ReclaimStep* step = report.status == "refused" ? find_step(report.step) : nullptr;
  if (step == nullptr) return base::fail(unusable_report());
  if (report.code != 0 &&
      std::find(kReclaimOperationTags.begin(), kReclaimOperationTags.end(), report.operation) ==
          kReclaimOperationTags.end()) {
    return base::fail(unusable_report());
  }
  set_current_failure_detail("successor_admission_reclaim_" + report.step);
  if (report.code != 0) return base::fail(MigrationError::native(report.operation, report.code));
  return base::fail(MigrationError::plain(step->kind));
}

base::Result<fs::path, MigrationError> admission_reclaim_directory() {
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / std::string(kProductFolder) / std::string(kStoreFolder) /
         std::string(kAdmissionReclaimFolder);
}

base::Result<std::string, MigrationError> admission_reclaim_service_command() {
  auto folder = admission_reclaim_directory();
  if (!folder.ok()) return base::fail(folder.error());
  return "\"" + (folder.value() / std::string(kRecoveryProgramName)).string() +
         "\" --reclaim-admission-service";
}

base::Result<AdmissionReclaimService, MigrationError> probe_admission_reclaim_service(
    const platform::ScManagerHandle& manager) {
  auto registered = service_registered(manager);
  if (!registered.ok()) return base::fail(registered.error());
  if (!registered.value()) return AdmissionReclaimService::absent;
  auto verified = open_verified_admission_reclaim_service(manager);
  if (!verified.ok()) {
    if (verified.error().variant() == Variant::Native) return base::fail(verified.error());
    return AdmissionReclaimService::foreign;
  }
  auto status = ServiceApi::query_status(verified.value());
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.admission_reclaim", status.error().code));
  }
  if (status->status.current_state == svc::kStopped && status->process_id == 0) {
    return AdmissionReclaimService::stopped;
  }
  return AdmissionReclaimService::running;
}

base::Result<void, MigrationError> refuse_admission_reclaim_successor(
    const platform::ScManagerHandle& manager) {
  auto service = probe_admission_reclaim_service(manager);
  if (!service.ok()) return base::fail(residue(service.error()));
  switch (service.value()) {
    case AdmissionReclaimService::running:
      set_current_failure_detail("successor_admission_reclaim_running");
      return base::fail(pending());
    case AdmissionReclaimService::foreign:
      set_current_failure_detail("successor_admission_reclaim_foreign_service");
      return base::fail(MigrationError::Binding);
    case AdmissionReclaimService::stopped:
      if (auto deleted = delete_stopped_service(manager); !deleted.ok()) {
        return base::fail(residue(deleted.error()));
      }
      break;
    case AdmissionReclaimService::absent:
      break;
  }
  if (auto removed = remove_working_folder(); !removed.ok()) {
    return base::fail(residue(removed.error()));
  }
  auto again = service_registered(manager);
  if (!again.ok()) return base::fail(residue(again.error()));
  if (again.value()) return base::fail(residue(pending()));
  auto left = folder_present();
  if (!left.ok()) return base::fail(residue(left.error()));
  if (left.value()) return base::fail(residue(pending()));
  return {};
}

base::Result<void, MigrationError> create_admission_reclaim_service(
    const platform::ScManagerHandle& manager) {
  auto command = admission_reclaim_service_command();
  if (!command.ok()) return base::fail(command.error());
  platform::CreateServiceRequest request;
  request.service_type = svc::kWin32OwnProcess;
  request.start_type = svc::kDemandStart;
  request.error_control = svc::kErrorNormal;
  request.binary_path_name = command.value();
  request.service_start_name = "LocalSystem";
  {
    auto created = ServiceApi::create_service(
        manager, kAdmissionReclaimServiceName,
        r::kWriteDac | r::kReadControl | r::kQueryStatus | r::kQueryConfig, request);
    if (!created.ok()) {
      return base::fail(
          MigrationError::native("CreateServiceW.admission_reclaim", created.error().code));
    }
    auto descriptor = platform::object_security_from_sddl(kServiceSddl, 1);
    if (!descriptor.ok()) return base::fail(MigrationError::Persistence);
    auto secured = ServiceApi::set_object_security(
        created.value(), platform::kDaclSecurityInformation, descriptor.value());
    if (!secured.ok()) {
      return base::fail(MigrationError::native("SetServiceObjectSecurity.admission_reclaim",
                                               secured.error().code));
    }
  }
  auto verified = open_verified_admission_reclaim_service(manager);
  if (!verified.ok()) return base::fail(verified.error());
  return {};
}

base::Result<void, MigrationError> start_admission_reclaim_service(
    const platform::ScManagerHandle& manager) {
  {
    auto verified = open_verified_admission_reclaim_service(manager);
    if (!verified.ok()) return base::fail(verified.error());
    auto status = ServiceApi::query_status(verified.value());
    if (!status.ok()) {
      return base::fail(
          MigrationError::native("QueryServiceStatusEx.admission_reclaim", status.error().code));
    }
    if (status->status.current_state != svc::kStopped || status->process_id != 0) {
      return base::fail(pending());
    }
  }
  auto startable = ServiceApi::open_service(manager, kAdmissionReclaimServiceName, r::kStart);
  if (!startable.ok()) return base::fail(MigrationError::native("OpenServiceW", startable.error().code));
  if (auto started = ServiceApi::start(startable.value()); !started.ok()) {
    return base::fail(
        MigrationError::native("StartServiceW.admission_reclaim", started.error().code));
  }
  return {};
}

base::Result<std::optional<ReclaimStop>, MigrationError> await_admission_reclaim_stop(
    const platform::ScManagerHandle& manager) {
  using Clock = std::chrono::steady_clock;
  auto service = ServiceApi::open_service(manager, kAdmissionReclaimServiceName, r::kQueryStatus);
  if (!service.ok()) return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  const auto deadline = Clock::now() + kStopWait;
  for (;;) {
    auto status = ServiceApi::query_status(service.value());
    if (!status.ok()) {
      return base::fail(
          MigrationError::native("QueryServiceStatusEx.admission_reclaim", status.error().code));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (status->status.current_state == svc::kStopped && status->process_id == 0) {
      // The stop is reported before the process has ended, and the service's entry and its
      // staged program are let go only then: the manager's wait for it to run again answers
      // once the process is gone.
      if (left.count() > 0) (void)ServiceApi::wait_status(service.value(), svc::kRunning, left);
      return std::optional<ReclaimStop>(ReclaimStop{status->status.win32_exit_code,
                                                    status->status.service_specific_exit_code});
    }
    if (left.count() <= 0) return std::optional<ReclaimStop>();
    (void)ServiceApi::wait_status(service.value(), svc::kStopped, std::min(kStopRound, left));
  }
}

void abandon_admission_reclaim_service(const platform::ScManagerHandle& manager) {
  if (!open_verified_admission_reclaim_service(manager).ok()) return;
  auto service =
      ServiceApi::open_service(manager, kAdmissionReclaimServiceName, r::kDelete | r::kStop);
  if (!service.ok()) return;
  (void)ServiceApi::control(service.value(), svc::kControlStop);
  (void)ServiceApi::remove(service.value());
}

base::Result<void, MigrationError> probe_admission_reclaim_residue(
    const platform::ScManagerHandle& manager) {
  auto registered = service_registered(manager);
  if (!registered.ok()) return base::fail(registered.error());
  if (registered.value()) return base::fail(pending());
  auto left = folder_present();
  if (!left.ok()) return base::fail(left.error());
  if (left.value()) return base::fail(pending());
  return {};
}

base::Result<void, MigrationError> stage_admission_reclaim(AdmissionReclaimContext& context,
                                                           const ReclaimRequest& request,
                                                           const fs::path& payload_directory) {
  auto trusted = expected_payload_manifest_digest();
  if (!trusted.ok()) return base::fail(trusted.error());
  auto payload = load_verified_install_payload(payload_directory, trusted.value());
  if (!payload.ok()) return base::fail(payload.error());
  // A verified record always lists the recovery program second.
  if (payload->release.members.size() < 2) return base::fail(MigrationError::Evidence);
  const Member& program = payload->release.members[1];
  if (!program.signer) return base::fail(MigrationError::Untrusted);
  if (program.name != kRecoveryProgramName) return base::fail(MigrationError::Binding);
  const std::string signature_name =
      platform::signature_path_of(program.name).filename().string();
  std::string bytes;
  std::string signature;
  {
    auto source = platform::ProtectedDirectory::open(payload_directory);
    if (!source.ok()) return base::fail(source.error());
    auto read = source->read_file(program.name, program.bytes);
    if (!read.ok()) return base::fail(read.error());
    bytes.assign(read->bytes.begin(), read->bytes.end());
    if (bytes.size() != program.bytes || platform::sha256(bytes) != program.sha256) {
      return base::fail(MigrationError::Binding);
    }
    auto signed_by = source->read_file(signature_name, kSignatureLimit);
    if (!signed_by.ok()) return base::fail(signed_by.error());
    signature.assign(signed_by->bytes.begin(), signed_by->bytes.end());
  }
  auto store = open_protected_store_directory();
  if (!store.ok()) return base::fail(store.error());
  // Made under the store's policy, so that the folder and what is written into it carry the
  // descriptor the service and the removal judge them by.
  auto folder =
      platform::open_or_create_protected_subdirectory(std::move(*store), kAdmissionReclaimFolder);
  if (!folder.ok()) return base::fail(folder.error());
  if (auto same = folder->revalidate(); !same.ok()) return base::fail(same.error());
  if (auto written = write_exact_file_at(folder.value(), program.name, bytes); !written.ok()) {
    return base::fail(written.error());
  }
  if (auto written = write_exact_file_at(folder.value(), signature_name, signature);
      !written.ok()) {
    return base::fail(written.error());
  }
  auto placed = folder->open_file(program.name, false);
  if (!placed.ok()) return base::fail(placed.error());
  auto again = placed->read_from_start(program.bytes, program.bytes);
  if (!again.ok()) return base::fail(again.error());
  if (platform::sha256(again.value()) != program.sha256) return base::fail(MigrationError::Binding);
  auto inspection = platform::inspect_file_authenticode(placed.value());
  if (!inspection.ok()) return base::fail(inspection.error());
  const platform::Sha256Digest allowed[] = {*program.signer};
  if (!platform::authenticode_signer_allowed(inspection.value(), allowed)) {
    return base::fail(MigrationError::Untrusted);
  }
  if (auto runnable = platform::allow_owner_run(placed.value()); !runnable.ok()) {
    return base::fail(runnable.error());
  }
  // The name still leads to the file checked.
  if (auto same = folder->revalidate(); !same.ok()) return base::fail(same.error());
  auto named = folder->open_file(program.name, false);
  if (!named.ok()) return base::fail(named.error());
  if (named->identity() != placed->identity()) return base::fail(MigrationError::Binding);
  if (auto written = write_exact_file_at(folder.value(), kReclaimRequestFile,
                                         encode_admission_reclaim_request(request));
      !written.ok()) {
    return base::fail(written.error());
  }
  context.folder = std::move(folder.value());
  context.staged = std::move(placed.value());
  return {};
}

base::Result<void, MigrationError> remove_admission_reclaim_directory(
    AdmissionReclaimContext& context) {
  context.release();
  return remove_working_folder();
}

namespace {

// The folder of the running program, where its payload lies.
base::Result<fs::path, MigrationError> own_program_folder() {
  auto image = platform::process_image_path(platform::current_process_id());
  if (!image) return base::fail(MigrationError::Untrusted);
  const fs::path folder = fs::path(*image).parent_path();
  if (folder.empty()) return base::fail(MigrationError::Untrusted);
  return folder;
}

// The reclaim proper, from the staging to the judged result; each failure sets its step's
// detail.
base::Result<ReclaimStatus, MigrationError> reclaim_through_service(
    const platform::ScManagerHandle& manager, AdmissionReclaimContext& context,
    const ReclaimRequest& request, const std::optional<fs::path>& payload_directory) {
  const auto failed = [](std::string_view detail, MigrationError error) {
    set_current_failure_detail(std::string(detail));
    return base::fail(std::move(error));
  };
  auto payload = payload_directory ? base::Result<fs::path, MigrationError>(*payload_directory)
                                   : own_program_folder();
  if (!payload.ok()) return failed("successor_admission_reclaim_stage", payload.error());
  if (auto staged = stage_admission_reclaim(context, request, payload.value()); !staged.ok()) {
    return failed("successor_admission_reclaim_stage", staged.error());
  }
  if (auto created = create_admission_reclaim_service(manager); !created.ok()) {
    return failed("successor_admission_reclaim_create", created.error());
  }
  if (auto started = start_admission_reclaim_service(manager); !started.ok()) {
    return failed("successor_admission_reclaim_start", started.error());
  }
  auto stopped = await_admission_reclaim_stop(manager);
  if (!stopped.ok()) return failed("successor_admission_reclaim_wait", stopped.error());
  if (!stopped.value()) {
    abandon_admission_reclaim_service(manager);
    return failed("successor_admission_reclaim_wait", pending());
  }
  auto result = read_admission_reclaim_result();
  if (!result.ok()) return failed("successor_admission_reclaim_result", result.error());
  return interpret_admission_reclaim_result(result.value(), stopped.value()->exit_code,
                                            stopped.value()->service_code);
}

}  // namespace

base::Result<std::uint8_t, MigrationError> run_admission_reclaim(
    const platform::ScManagerHandle& manager, bool run, const ReclaimRequest& request,
    std::optional<fs::path> payload_directory) {
  if (auto cleared = refuse_admission_reclaim_successor(manager); !cleared.ok()) {
    return base::fail(cleared.error());
  }
  if (!run) return std::uint8_t{0};
  AdmissionReclaimContext context;
  auto status = reclaim_through_service(manager, context, request, payload_directory);
  context.release();
  if (!status.ok()) {
    // The clean-up after a failure decides nothing: the failing step's detail is the answer.
    const std::string detail = current_failure_detail();
    (void)refuse_admission_reclaim_successor(manager);
    set_current_failure_detail(detail);
    return base::fail(status.error());
  }
  if (auto cleared = refuse_admission_reclaim_successor(manager); !cleared.ok()) {
    return base::fail(cleared.error());
  }
  if (status.value() == ReclaimStatus::installation_mismatch) {
    set_current_failure_detail("admission_installation_mismatch");
  }
  return static_cast<std::uint8_t>(status.value());
}

}  // namespace quorvan::migration
