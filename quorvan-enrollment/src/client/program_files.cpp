#include "quorvan_enrollment/client/program_files.hpp"

#include <array>
#include <system_error>

#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/client/start_menu_shortcut.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using base::fail;

constexpr std::array<std::string_view, 3> kProgramsBeforeUninstaller = {
    "QuorvanUpdate.exe", "QuorvanClient.exe", "Quorvan.exe"};

bool folder_absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Best effort: a folder that still holds anything stays.
void remove_empty_folder(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
}

}  // namespace

// The one install folder, which the updater service's registration names too.
base::Result<fs::path, MigrationError> program_files_install_dir() {
  return migration::product_install_dir();
}

base::Result<platform::ProtectedDirectory, MigrationError> open_protected_program_files_dir(
    bool create) {
  auto path = program_files_install_dir();
  if (!path) return fail(path.error());
  base::Result<platform::ProtectedDirectory, MigrationError> folder = fail(MigrationError::Binding);
  if (create) {
    if (!path->has_parent_path()) return fail(MigrationError::Binding);
    auto parent = platform::ProtectedDirectory::open_creating(path->parent_path());
    if (!parent) return fail(parent.error());
    folder = platform::open_or_create_users_folder(*parent, path->filename().string());
  } else {
    folder = platform::ProtectedDirectory::open(*path);
  }
  if (!folder) return fail(folder.error());
  if (auto ok = verify_handle_protected_dacl(*folder); !ok) return fail(ok.error());
  return folder;
}

base::Result<void, MigrationError> verify_handle_protected_dacl(
    const platform::ProtectedDirectory& folder, const platform::ProtectedFile* file) {
  if (file == nullptr) return platform::verify_users_read_execute(folder);
  if (auto ok = folder.revalidate(); !ok) return fail(ok.error());
  return platform::verify_users_read_execute(*file);
}

base::Result<void, MigrationError> delete_protected_child_file(
    const platform::ProtectedDirectory& folder, std::string_view name, bool check_users) {
  migration::DeletionCheck users;
  if (check_users) {
    users = [&folder](const platform::ProtectedFile& file) {
      return verify_handle_protected_dacl(folder, &file);
    };
  }
  return migration::delete_protected_entry(folder, name, false, users);
}

base::Result<bool, MigrationError> remove_program_files_install(bool allow_busy_uninstaller) {
  auto path = program_files_install_dir();
  if (!path) return fail(path.error());
  bool uninstaller_remains = false;
  if (!folder_absent(*path)) {
    auto folder = open_protected_program_files_dir(false);
    if (!folder) return fail(folder.error());
    for (auto program : kProgramsBeforeUninstaller) {
      if (auto ok = delete_protected_child_file(*folder, program, true); !ok) {
        return fail(ok.error());
      }
    }
    auto uninstaller = delete_protected_child_file(*folder, kUninstallerProgram, true);
    if (!uninstaller) {
      if (uninstaller.error().variant() != MigrationError::Variant::PendingOperation ||
          !allow_busy_uninstaller) {
        return fail(uninstaller.error());
      }
      uninstaller_remains = true;
    }
    if (!uninstaller_remains) remove_empty_folder(*path);
  }
  (void)remove_start_menu_shortcut();
  return uninstaller_remains;
}

base::Result<void, MigrationError> remove_remaining_uninstaller(
    std::chrono::steady_clock::time_point deadline) {
  auto path = program_files_install_dir();
  if (!path) return fail(path.error());
  // A file found in use while no process runs it twice over is held by nothing a wait could
  // see end.
  bool unseen_holder = false;
  for (;;) {
    if (folder_absent(*path)) return {};
    // A folder that cannot be opened now has no holder whose ending could wake a wait.
    auto folder = open_protected_program_files_dir(false);
    if (!folder) return fail(folder.error());
    auto deleted = delete_protected_child_file(*folder, kUninstallerProgram, true);
    if (deleted) {
      remove_empty_folder(*path);
      return {};
    }
    if (deleted.error().variant() != MigrationError::Variant::PendingOperation ||
        std::chrono::steady_clock::now() >= deadline) {
      return fail(deleted.error());
    }
    auto running = folder->open_file(kUninstallerProgram, true);
    if (running) {
      // The use is let go again (the file closed) before the next attempt takes it.
      (void)platform::await_exclusive_use(*running, deadline);
      continue;
    }
    if (running.error() != platform::FileError::PendingOperation) {
      if (child_present(*folder, kUninstallerProgram)) return fail(running.error());
      continue;
    }
    // The file of a running program: the processes started from it ending let it go.
    auto image = folder->open_file(kUninstallerProgram, false);
    if (!image) {
      if (child_present(*folder, kUninstallerProgram)) return fail(image.error());
      continue;
    }
    auto waited = platform::await_image_release(*image, deadline);
    if (!waited) {
      if (waited.error() != platform::FileError::PendingOperation) return fail(waited.error());
      continue;
    }
    if (!*waited && unseen_holder) return fail(deleted.error());
    unseen_holder = !*waited;
  }
}

base::Result<UninstallerRemoval, MigrationError> UninstallerRemoval::start() {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  try {
    return UninstallerRemoval(
        std::thread([deadline] { (void)remove_remaining_uninstaller(deadline); }));
  } catch (const std::system_error&) {
    return fail(MigrationError::Persistence);
  }
}

base::Result<void, MigrationError> remove_setup_copy() {
  auto data = platform::program_data_dir();
  if (!data) return fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  const fs::path path = *data / "Quorvan-Setup";
  if (folder_absent(path)) return {};
  auto folder = platform::ProtectedDirectory::open(path);
  if (!folder) return fail(folder.error());
  if (auto ok = verify_handle_protected_dacl(*folder); !ok) return fail(ok.error());
  if (auto ok = delete_protected_child_file(*folder, "Quorvan-Setup.exe", false); !ok) {
    return fail(ok.error());
  }
  remove_empty_folder(path);
  return {};
}

}  // namespace quorvan::quorvan_enrollment
