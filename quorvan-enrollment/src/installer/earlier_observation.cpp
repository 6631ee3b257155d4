#include "quorvan_enrollment/installer/earlier_observation.hpp"

#include <system_error>

#include "platform/files/file_disposition.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/registry_views.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_enrollment/installer/earlier_entries.hpp"
#include "quorvan_enrollment/installer/earlier_files.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/plan/earlier_services.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using migration::EarlierSnapshot;

constexpr std::string_view kStoreKey = "SOFTWARE\\Quorvan\\Installer-Gen2";
constexpr std::uint32_t kObserveAccess = 0x20080;
constexpr std::uint32_t kShareAll =
    platform::file_share::kRead | platform::file_share::kWrite | platform::file_share::kDelete;

// A folder of this machine as a Windows path; the text is lossy where a name is not text.
base::Result<std::string, MigrationError> windows_text(const fs::path& path) {
  auto text = platform::system_drive_path(path);
  if (!text.ok()) return base::fail(MigrationError::Evidence);
  return platform::utf8_lossy(text.value());
}

// A trace of the current edition in the protected data folder: it counts when its folder is the
// data folder or a trusted one, and it is itself a trusted object of its kind.
base::Result<bool, MigrationError> trace_present(const fs::path& data, const fs::path& trace,
                                                 bool is_folder) {
  bool parent_accepted = trace.parent_path() == data;
  if (!parent_accepted) {
    auto parent = platform::open_object_no_follow(trace.parent_path(), kObserveAccess, kShareAll);
    parent_accepted = parent.ok() && handle_is_trusted(parent.value(), true);
  }
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(trace, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return base::fail(MigrationError::Evidence);
  if (!parent_accepted) return false;
  auto opened = platform::open_object_no_follow(trace, kObserveAccess, kShareAll);
  return opened.ok() && handle_is_trusted(opened.value(), is_folder);
}

base::Result<bool, MigrationError> current_edition_present(
    const fs::path& data, const std::optional<migration::EarlierDataFolder>& folder) {
  for (const bool view64 : {true, false}) {
    auto present = registry_key_present(kStoreKey, view64);
    if (!present.ok()) return base::fail(present.error());
    if (present.value()) return true;
  }
  // Only a folder that already carries the current edition's access list is searched.
  if (!folder || !folder->is_protected) return false;
  const fs::path updates = data / migration::kUpdatesFolder;
  const std::pair<fs::path, bool> traces[] = {{data / std::string(migration::kStoreFolder), true},
                                              {updates / migration::kBoundaryManifestFile, false},
                                              {updates / migration::kDeploymentAnchorFile, false}};
  for (const auto& [trace, is_folder] : traces) {
    auto present = trace_present(data, trace, is_folder);
    if (!present.ok()) return base::fail(present.error());
    if (present.value()) return true;
  }
  return false;
}

}  // namespace

base::Result<bool, MigrationError> registry_key_present(std::string_view path, bool view64) {
  auto key = platform::reg_open_local_machine_view_key(path, view64);
  if (key.ok()) return true;
  if (key.error() == platform::win32::kFileNotFound) return false;
  return base::fail(MigrationError::native("RegOpenKeyExW.earlier_entry", key.error()));
}

base::Result<bool, MigrationError> product_uninstall_key_present() {
  const std::string key =
      std::string(migration::kUninstallListKey) + "\\" + std::string(migration::kUninstallKeyName);
  for (const bool view64 : {true, false}) {
    auto present = registry_key_present(key, view64);
    if (!present.ok() || present.value()) return present;
  }
  return false;
}

base::Result<EarlierSnapshot, MigrationError> observe_earlier_installation() {
  EarlierSnapshot snapshot;
  auto install_dir = program_files_install_dir();
  if (!install_dir.ok()) return base::fail(install_dir.error());
  const fs::path program_files = install_dir.value().parent_path();
  for (const migration::EarlierEdition& edition : migration::kEarlierEditions) {
    auto inventory = inventory_earlier_tree(program_files / std::string(edition.name));
    if (!inventory.ok()) return base::fail(inventory.error());
    if (!inventory.value()) continue;
    snapshot.install_folders.push_back({std::move(inventory.value()->entries),
                                        std::string(edition.name), inventory.value()->trusted});
  }
  auto program_data = migration::program_data_directory();
  if (!program_data.ok()) return base::fail(program_data.error());
  const fs::path data = program_data.value() / std::string(migration::kProductFolder);
  auto data_folder = list_data_folder(data);
  if (!data_folder.ok()) return base::fail(data_folder.error());
  snapshot.data_folder = std::move(data_folder).value();
  auto files_root = windows_text(program_files);
  auto data_root = windows_text(program_data.value());
  if (!files_root.ok()) return base::fail(files_root.error());
  if (!data_root.ok()) return base::fail(data_root.error());
  snapshot.program_files_root = std::move(files_root).value();
  snapshot.program_data_root = std::move(data_root).value();
  auto renames = migration::read_pending_file_renames();
  if (!renames.ok()) return base::fail(renames.error());
  snapshot.pending_renames = std::move(renames).value();
  auto gen2 = current_edition_present(data, snapshot.data_folder);
  if (!gen2.ok()) return base::fail(gen2.error());
  snapshot.gen2_present = gen2.value();
  auto uninstall_key = product_uninstall_key_present();
  if (!uninstall_key.ok()) return base::fail(uninstall_key.error());
  snapshot.uninstall_key_present = uninstall_key.value();
  auto entries = read_earlier_uninstall_entries();
  if (!entries.ok()) return base::fail(entries.error());
  snapshot.uninstall_entries = std::move(entries).value();
  {
    auto manager = migration::open_service_manager();
    if (!manager.ok()) return base::fail(manager.error());
    auto services = migration::enumerate_earlier_services(manager.value());
    if (!services.ok()) return base::fail(services.error());
    snapshot.services = std::move(services).value();
    auto packages = migration::enumerate_earlier_driver_packages();
    if (!packages.ok()) return base::fail(packages.error());
    snapshot.driver_packages = std::move(packages).value();
  }
  auto tasks = find_recovery_tasks();
  if (!tasks.ok()) return base::fail(tasks.error());
  snapshot.recovery_tasks = std::move(tasks).value();
  auto updates = inventory_earlier_tree(data / migration::kUpdatesFolder);
  if (!updates.ok()) return base::fail(updates.error());
  if (updates.value()) {
    snapshot.updates_folder = updates.value()->trusted ? migration::UpdatesFolder::Trusted
                                                       : migration::UpdatesFolder::NotTrusted;
  }
  return snapshot;
}

}  // namespace quorvan::quorvan_enrollment
