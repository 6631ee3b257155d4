#pragma once

// The user-facing programs' folder "Program Files\Quorvan": ordinary users must be able to read
// and run it, only its owner may change it. Files in it are deleted only after the folder and
// the file passed their checks, never through a link, and not while a program holds them.

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::string_view kUninstallerProgram = "QuorvanUninstall.exe";

base::Result<std::filesystem::path, MigrationError> program_files_install_dir();

// The install folder under its policy; with `create` it is made when missing (the Program
// Files folder itself belongs to the system and is only opened).
base::Result<platform::ProtectedDirectory, MigrationError> open_protected_program_files_dir(
    bool create);

// The folder (and the file, when given) pass the protected checks and users may read and run
// them: Untrusted otherwise.
base::Result<void, MigrationError> verify_handle_protected_dacl(
    const platform::ProtectedDirectory& folder, const platform::ProtectedFile* file = nullptr);

// Deletes a plain file of the folder; a missing one counts as deleted, a link is refused
// (Untrusted), a file another program holds is PendingOperation.
base::Result<void, MigrationError> delete_protected_child_file(
    const platform::ProtectedDirectory& folder, std::string_view name, bool check_users);

// Removes the programs (updater, client, launcher, then the uninstaller) and, when the
// uninstaller went too, the folder; then the Start-menu shortcut. With `allow_busy_uninstaller`
// an uninstaller still in use is kept with its folder. Returns whether the uninstaller remains.
base::Result<bool, MigrationError> remove_program_files_install(bool allow_busy_uninstaller);

// Removes the uninstaller a removal had to leave because it was running, and then its folder:
// each attempt opens and checks the folder afresh, and between attempts the uninstaller's
// ending wakes the wait. PendingOperation when it still runs at `deadline` (one attempt when
// the deadline has already passed); a missing folder is success.
base::Result<void, MigrationError> remove_remaining_uninstaller(
    std::chrono::steady_clock::time_point deadline);

// The uninstall entry's clean-up of an uninstaller its removal had to leave running: a thread
// that runs `remove_remaining_uninstaller` with a deadline 120 seconds after its start, while the
// entry shows its final message, and that the entry joins once the message is closed. Its result
// is discarded: the entry's report is out before it starts. Never detached: dropping it joins.
class UninstallerRemoval {
 public:
  static constexpr std::chrono::seconds kDeadline{120};
  // Persistence when the thread cannot be created.
  static base::Result<UninstallerRemoval, MigrationError> start();
  UninstallerRemoval(UninstallerRemoval&&) = default;
  UninstallerRemoval& operator=(UninstallerRemoval&&) = delete;
  ~UninstallerRemoval() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit UninstallerRemoval(std::thread thread) : thread_(std::move(thread)) {}
  std::thread thread_;
};

// Removes the kept setup program "ProgramData\Quorvan-Setup\Quorvan-Setup.exe" and its folder.
base::Result<void, MigrationError> remove_setup_copy();

}  // namespace quorvan::quorvan_enrollment
