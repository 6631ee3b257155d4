#pragma once

// The folders of the user-facing programs and the Start menu, and the access policy that lets
// ordinary users read and run what is in them. The machine root stands for the system drive
// "C:\": "<root>/Program Files" is "C:\Program Files". Users hold read and execute on a folder
// or file when its other-class read and execute bits are set; only its owner may write it (the
// protected-folder checks refuse group or other write).

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "platform/file_error.hpp"
#include "platform/files/protected_files.hpp"

namespace quorvan::platform {

// The Program Files known folder.
base::Result<std::filesystem::path, FileError> program_files_dir();
// The Start menu's Programs folder of all users.
base::Result<std::filesystem::path, FileError> common_programs_dir();
// The running user's own Start-menu Programs folder, in the roaming part of the user's profile.
base::Result<std::filesystem::path, FileError> user_programs_dir();

// The system drive path of `path`, which must lie under the machine root ("C:\" for the root
// itself); Untrusted for any other path.
base::Result<std::string, FileError> system_drive_path(const std::filesystem::path& path);

// Opens `name` in `parent`, creating it (read and execute for users) when missing; the folder is
// opened without following links and checked as every protected folder is.
base::Result<ProtectedDirectory, FileError> open_or_create_users_folder(
    const ProtectedDirectory& parent, std::string_view name);

// Users may read and run the folder held open, or the open file: Untrusted when they may not,
// Binding when the folder's path no longer leads to the folder held.
base::Result<void, FileError> verify_users_read_execute(const ProtectedDirectory& folder);
base::Result<void, FileError> verify_users_read_execute(const ProtectedFile& file);

// Gives users read and execute on a file this program created (the policy's inherited entry).
base::Result<void, FileError> grant_users_read_execute(const ProtectedFile& file);
// Lets the owner alone run a program file this program placed: this system runs a file only
// with its owner's execute bit, where Windows runs any program file it may read.
base::Result<void, FileError> allow_owner_run(const ProtectedFile& file);

// The exclusive use a deletion needs of a file opened for writing: PendingOperation while any
// other open of it holds a range of it (a running program holds its own file).
base::Result<void, FileError> hold_exclusively(const ProtectedFile& file);
// The same use, waited for: the other holders letting go wakes the wait (nothing polls), and
// the use then lasts until `file` is closed. PendingOperation once `deadline` has passed.
base::Result<void, FileError> await_exclusive_use(const ProtectedFile& file,
                                                  std::chrono::steady_clock::time_point deadline);
// A program file some process was started from is in use until each such process has ended:
// waits for their ends (woken by each, nothing polls), true when there was one to wait for.
// When none names the file any more, the processes still on their way out that name no image
// (one of them may hold it while its memory is torn down) are waited for instead.
// PendingOperation once `deadline` has passed with one still running.
base::Result<bool, FileError> await_image_release(const ProtectedFile& file,
                                                  std::chrono::steady_clock::time_point deadline);

}  // namespace quorvan::platform
