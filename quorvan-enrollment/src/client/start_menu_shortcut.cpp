#include "quorvan_enrollment/client/start_menu_shortcut.hpp"

#include <filesystem>
#include <system_error>

#include "api_types/start_menu_link.hpp"
#include "platform/files/program_folders.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

constexpr std::string_view kShortcutFolder = "Quorvan";
constexpr std::string_view kShortcutFile = "Quorvan.lnk";

// A file another program holds, or one that cannot be marked for deletion.
migration::MigrationError pending() {
  return migration::MigrationError::plain(migration::MigrationError::Variant::PendingOperation);
}

}  // namespace

base::Result<std::optional<std::string>, migration::MigrationError> build_start_menu_shortcut() {
  auto folder = program_files_install_dir();
  if (!folder) return base::fail(folder.error());
  auto drive_path = platform::system_drive_path(*folder);
  if (!drive_path) return base::fail(drive_path.error());
  return api_types::build_start_menu_link(*drive_path);
}

base::Result<void, migration::MigrationError> create_start_menu_shortcut() {
  auto bytes = build_start_menu_shortcut();
  if (!bytes) return base::fail(bytes.error());
  if (!*bytes) return {};
  auto programs_path = platform::common_programs_dir();
  if (!programs_path) return base::fail(programs_path.error());
  auto programs = platform::ProtectedDirectory::open_creating(*programs_path);
  if (!programs) return base::fail(programs.error());
  auto folder = platform::open_or_create_users_folder(*programs, kShortcutFolder);
  if (!folder) return base::fail(folder.error());
  if (auto ok = verify_handle_protected_dacl(*folder); !ok) return base::fail(ok.error());
  return write_exact_file_at(*folder, kShortcutFile, **bytes, ChildAccess::users_read_execute);
}

base::Result<void, migration::MigrationError> remove_start_menu_shortcut() {
  auto bytes = build_start_menu_shortcut();
  if (!bytes) return base::fail(bytes.error());
  if (!*bytes) return {};
  auto programs = platform::common_programs_dir();
  if (!programs) return base::fail(programs.error());
  const auto path = *programs / std::string(kShortcutFolder);
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    return {};
  }
  {
    auto folder = platform::ProtectedDirectory::open(path);
    if (!folder) return base::fail(folder.error());
    if (auto ok = verify_handle_protected_dacl(*folder); !ok) return base::fail(ok.error());
    if (child_present(*folder, kShortcutFile)) {
      auto file = folder->open_file(kShortcutFile, true);
      if (!file) return base::fail(file.error());
      if (auto exclusive = platform::hold_exclusively(*file); !exclusive) {
        return base::fail(exclusive.error());
      }
      if (auto ok = verify_handle_protected_dacl(*folder, &*file); !ok) {
        return base::fail(ok.error());
      }
      if (file->identity().device != folder->identity().device) {
        return base::fail(migration::MigrationError::Untrusted);
      }
      auto held = read_rotation_file(*file, api_types::kStartMenuLinkLimit);
      // Another size, or other bytes, is the user's: it stays.
      if (held && as_text(*held) == **bytes) {
        if (!folder->remove_file(kShortcutFile, file->identity())) {
          return base::fail(pending());
        }
      } else if (!held && held.error() != migration::MigrationError::Evidence) {
        return base::fail(held.error());
      }
    }
  }
  std::filesystem::remove(path, ec);
  return {};
}

bool verify_start_menu_shortcut() {
  auto bytes = build_start_menu_shortcut();
  if (!bytes || !*bytes) return false;
  auto programs = platform::common_programs_dir();
  if (!programs || !programs->is_absolute()) return false;
  const auto path = *programs / std::string(kShortcutFolder);
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) {
    return false;
  }
  // Only read: a shortcut that is not exactly ours is reported, never repaired.
  auto folder = platform::ProtectedDirectory::open(path);
  if (!folder || !verify_handle_protected_dacl(*folder)) return false;
  if (!child_present(*folder, kShortcutFile)) return false;
  auto file = folder->open_file(kShortcutFile, false);
  if (!file || !verify_handle_protected_dacl(*folder, &*file)) return false;
  auto held = read_rotation_file(*file, api_types::kStartMenuLinkLimit);
  return held && as_text(*held) == **bytes;
}

}  // namespace quorvan::quorvan_enrollment
