#include "quorvan_migration/store/protected_children.hpp"

#include <cerrno>
#include <system_error>

#include "platform/files/program_folders.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using base::fail;
using Variant = MigrationError::Variant;

constexpr std::string_view kBackupPrefix = "Gen2-Client-Transaction-";

bool is_absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Read control, read attributes, list and synchronize: the store folder as the target of a move.
constexpr std::uint32_t kStoreTargetAccess = 0x120081;
constexpr std::uint32_t kShareAll = 7;

}  // namespace

base::Result<void, MigrationError> supersede_protected_child(
    const platform::ProtectedDirectory& directory, std::string_view name, bool is_directory,
    const platform::ProtectedDirectory& product_directory, std::string_view tag) {
  auto child = platform::open_child_for_removal(directory, name, is_directory,
                                                platform::kRemovalAccess, 0);
  if (!child) return fail(child.error());
  if (!*child) return {};
  if (auto ok = platform::check_handle_acl_policy(*directory.policy(), **child, true); !ok) {
    return fail(ok.error());
  }
  auto store = platform::open_child_for_removal(product_directory, kStoreFolder, true,
                                                kStoreTargetAccess, kShareAll);
  if (!store) return fail(store.error());
  if (!*store) return fail(MigrationError::Evidence);
  if (auto ok = platform::verify_handle_acl_or_system_default(*product_directory.policy(), **store);
      !ok) {
    return fail(ok.error());
  }
  auto store_id = platform::query_checked_file_identity(**store, true);
  if (!store_id) return fail(store_id.error());
  auto child_id = platform::query_checked_file_identity(**child, is_directory);
  if (!child_id) return fail(child_id.error());
  // A move never crosses volumes: it would be a copy.
  if (store_id->device != child_id->device || directory.identity().device != child_id->device) {
    return fail(MigrationError::Untrusted);
  }
  for (std::size_t n = 0; n < kMostSupersededNames; ++n) {
    const std::string target = "superseded-" + std::string(tag) + "-" + std::to_string(n);
    auto moved = platform::rename_handle_into_directory(directory, name, **child, **store, target);
    if (!moved) return fail(moved.error());
    if (*moved == 0) return {};
    if (*moved != platform::kStatusObjectNameCollision) {
      return fail(MigrationError::native("NtSetInformationFile.supersede", *moved));
    }
  }
  return fail(MigrationError::Evidence);
}

base::Result<void, MigrationError> delete_protected_entry(
    const platform::ProtectedDirectory& folder, std::string_view name, bool is_directory,
    const DeletionCheck& check) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:") != std::string_view::npos) {
    return fail(MigrationError::Untrusted);
  }
  if (is_absent(folder.path() / std::string(name))) return {};
  const MigrationError pending = MigrationError::plain(Variant::PendingOperation);
  if (is_directory) {
    auto child = platform::ProtectedDirectory::open(folder.path() / std::string(name));
    if (!child) return fail(child.error());
    if (child->identity().device != folder.identity().device) {
      return fail(MigrationError::Untrusted);
    }
    auto removed = folder.remove_empty_folder(name, child->identity());
    if (!removed) {
      return fail(removed.error() == MigrationError::Binding ? MigrationError::Binding : pending);
    }
    return {};
  }
  auto file = folder.open_file(name, true);
  if (!file) return fail(file.error());
  // The exclusive use: a program that still holds the file keeps it.
  if (auto held = platform::hold_exclusively(*file); !held) return fail(held.error());
  if (check) {
    if (auto ok = check(*file); !ok) return fail(ok.error());
  }
  if (file->identity().device != folder.identity().device) return fail(MigrationError::Untrusted);
  auto removed = folder.remove_file(name, file->identity());
  if (!removed) {
    return fail(removed.error() == MigrationError::Binding ? MigrationError::Binding : pending);
  }
  return {};
}

base::Result<std::optional<std::vector<std::string>>, MigrationError> list_directory_names(
    const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory)
      return std::optional<std::vector<std::string>>{};
    return fail(MigrationError::Untrusted);
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (names.size() == kMostListedNames) return fail(MigrationError::Evidence);
    std::string name = it->path().filename().string();
    // A name no Windows folder could hold is nothing this system made.
    if (!platform::utf16_from_utf8(name)) return fail(MigrationError::Untrusted);
    names.push_back(std::move(name));
  }
  if (ec) return fail(MigrationError::Untrusted);
  return std::optional<std::vector<std::string>>(std::move(names));
}

bool is_client_backup_name(std::string_view name) {
  if (name.size() != kBackupPrefix.size() + 32 || !name.starts_with(kBackupPrefix)) return false;
  for (char c : name.substr(kBackupPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<void, MigrationError> supersede_updater_client_state() {
  auto data = program_data_directory();
  if (!data) return fail(data.error());
  const fs::path product = *data / std::string(kProductFolder);
  const fs::path updates = product / kUpdatesFolder;
  std::error_code ec;
  const auto status = fs::symlink_status(updates, ec);
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return fail(MigrationError::Untrusted);

  auto names = list_directory_names(updates);
  if (!names) return fail(names.error());
  std::vector<std::string> backups;
  for (const auto& name : names->value_or(std::vector<std::string>{})) {
    if (!is_client_backup_name(name)) continue;
    if (backups.size() == kMostClientBackups) return fail(MigrationError::Evidence);
    backups.push_back(name);
  }
  auto folder = open_system_protected_folder(updates);
  if (!folder) return fail(folder.error());
  auto product_folder = open_system_protected_folder(product);
  if (!product_folder) return fail(product_folder.error());
  for (const auto& backup : backups) {
    if (auto ok =
            supersede_protected_child(*folder, backup, true, *product_folder, "client-backup");
        !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = supersede_protected_child(*folder, kUpdateStateFile, false, *product_folder,
                                          "client-state");
      !ok) {
    return fail(ok.error());
  }
  return supersede_protected_child(*folder, kClientTransactionFile, false, *product_folder,
                                   "client-receipt");
}

std::string removal_support_code_of(const Journal& journal) {
  if (!journal.removal) return "recovery_Evidence_before_intent";
  const RemovalIntent& removal = *journal.removal;
  const Retirement* stage = nullptr;
  if (removal.native_drain && removal.native_drain->retirement) {
    stage = &*removal.native_drain->retirement;
  } else if (removal.pre_driver_retirement) {
    stage = &removal.pre_driver_retirement->retirement;
  }
  if (stage == nullptr) {
    // A drain recorded without a retirement is a completed one.
    return removal.native_drain ? "recovery_Evidence_drained" : "recovery_Evidence_intent";
  }
  if (journal.origin == JournalOrigin::fresh && stage->stage == RetirementStage::complete) {
    return "recovery_Evidence_removed";
  }
  return "recovery_Evidence_" + std::string(retirement_stage_name(stage->stage));
}

base::Result<std::string, MigrationError> removal_support_code() {
  auto journal = read_public_boot_origin();
  if (!journal) return fail(journal.error());
  return removal_support_code_of(*journal);
}

}  // namespace quorvan::migration
