#include "quorvan_migration/admission_reclaim.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <vector>

#include "quorvan_migration/install_store.hpp"
#include "quorvan_migration/protected_children.hpp"
#include "quorvan_migration/removal_journal.hpp"
#include "quorvan_migration/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::service;
namespace r = platform::service_rights;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::array<std::string_view, 3> kWorkingFiles = {"QuorvanRecovery.exe", "reclaim.request",
                                                           "reclaim.result"};
constexpr std::uint32_t kProbeRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;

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

base::Result<void, MigrationError> delete_stopped_service(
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
  // A stopped service goes at once; one still marked is the next run's to see gone.
  auto still = service_registered(manager);
  if (!still.ok()) return base::fail(still.error());
  if (still.value()) return base::fail(pending());
  return {};
}

// One removal of the working folder: only its three files may be there.
base::Result<void, MigrationError> remove_working_folder() {
  auto path = admission_reclaim_directory();
  if (!path.ok()) return base::fail(path.error());
  auto names = list_directory_names(path.value());
  if (!names.ok()) return base::fail(names.error());
  if (!names->has_value()) return {};
  for (const auto& name : **names) {
    if (std::find(kWorkingFiles.begin(), kWorkingFiles.end(), name) == kWorkingFiles.end()) {
      return base::fail(MigrationError::Evidence);
    }
  }
  platform::FileIdentity identity;
  {
    auto folder = platform::ProtectedDirectory::open(path.value());
    if (!folder.ok()) return base::fail(folder.error());
    for (const auto& name : **names) {
      auto file = folder->open_file(name, false);
      if (!file.ok()) return base::fail(pending());
      if (auto removed = folder->remove_file(name, file->identity()); !removed.ok()) {
        return base::fail(removed.error().variant() == Variant::Binding ? removed.error()
                                                                        : pending());
      }
    }
    identity = folder->identity();
  }
  auto store = open_protected_store_directory();
  if (!store.ok()) return base::fail(store.error());
  if (auto removed = store->remove_empty_folder(kAdmissionReclaimFolder, identity); !removed.ok()) {
    return base::fail(removed.error().variant() == Variant::Binding ? removed.error() : pending());
  }
  return {};
}

}  // namespace

base::Result<fs::path, MigrationError> admission_reclaim_directory() {
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / std::string(kProductFolder) / std::string(kStoreFolder) /
         std::string(kAdmissionReclaimFolder);
}

base::Result<std::string, MigrationError> admission_reclaim_service_command() {
  auto folder = admission_reclaim_directory();
  if (!folder.ok()) return base::fail(folder.error());
  return "\"" + (folder.value() / "QuorvanRecovery.exe").string() +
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

}  // namespace quorvan::migration
