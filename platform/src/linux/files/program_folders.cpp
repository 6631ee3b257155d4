#include "platform/files/program_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/file_lock.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"

namespace quorvan::platform {
namespace {

using base::fail;

constexpr mode_t kUsersReadExecute = S_IROTH | S_IXOTH;
constexpr mode_t kUsersFolderMode = 0755;

base::Result<std::filesystem::path, FileError> root_path() {
  auto root = machine_root();
  if (!root) return fail(FileError::UnsupportedWindows);
  return *root;
}

base::Result<void, FileError> users_bits_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(FileError::Untrusted);
  if ((st.st_mode & kUsersReadExecute) != kUsersReadExecute) return fail(FileError::Untrusted);
  return {};
}

}  // namespace

base::Result<std::filesystem::path, FileError> program_files_dir() {
  auto root = root_path();
  if (!root) return fail(root.error());
  return *root / "Program Files";
}

base::Result<std::filesystem::path, FileError> common_programs_dir() {
  auto root = root_path();
  if (!root) return fail(root.error());
  return *root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

base::Result<std::filesystem::path, FileError> user_programs_dir() {
  auto profile = user_profile_dir();
  if (!profile) return fail(FileError::UnsupportedWindows);
  return *profile / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs";
}

base::Result<std::string, FileError> system_drive_path(const std::filesystem::path& path) {
  auto root = root_path();
  if (!root) return fail(root.error());
  const auto relative = path.lexically_normal().lexically_relative(root->lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return fail(FileError::Untrusted);
  std::string out = "C:";
  for (const auto& part : relative) {
    if (part == ".") continue;
    out += '\\';
    out += part.string();
  }
  if (out.size() == 2) out += '\\';
  return out;
}

base::Result<ProtectedDirectory, FileError> open_or_create_users_folder(
    const ProtectedDirectory& parent, std::string_view name) {
  if (auto ok = parent.revalidate(); !ok) return fail(ok.error());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return fail(FileError::Untrusted);
  }
  const auto path = parent.path() / std::string(name);
  if (::mkdir(path.c_str(), kUsersFolderMode) == 0) {
    // The creation mask must not take the users' bits away.
    if (::chmod(path.c_str(), kUsersFolderMode) != 0) return fail(FileError::Persistence);
  } else if (errno != EEXIST) {
    return fail(FileError::Persistence);
  }
  auto folder = ProtectedDirectory::open(path);
  if (!folder) return fail(folder.error());
  if (auto ok = parent.revalidate(); !ok) return fail(ok.error());
  return folder;
}

base::Result<void, FileError> verify_users_read_execute(const ProtectedDirectory& folder) {
  if (auto ok = folder.revalidate(); !ok) return fail(ok.error());
  const int fd = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(FileError::Binding);
  FileHandle held(fd);
  struct stat st {};
  if (::fstat(held.get(), &st) != 0) return fail(FileError::Untrusted);
  const FileIdentity identity{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
  if (identity != folder.identity()) return fail(FileError::Binding);
  return users_bits_of(held.get());
}

base::Result<void, FileError> verify_users_read_execute(const ProtectedFile& file) {
  return users_bits_of(file.handle().get());
}

base::Result<void, FileError> grant_users_read_execute(const ProtectedFile& file) {
  if (::fchmod(file.handle().get(), kUsersFolderMode) != 0) {
    return fail(FileError::Persistence);
  }
  return {};
}

base::Result<void, FileError> allow_owner_run(const ProtectedFile& file) {
  if (::fchmod(file.handle().get(), S_IRUSR | S_IWUSR | S_IXUSR) != 0) {
    return fail(FileError::Persistence);
  }
  return {};
}

base::Result<void, FileError> hold_exclusively(const ProtectedFile& file) {
  if (!lock_file_range(file.handle(), 0, std::numeric_limits<std::int64_t>::max())) {
    return fail(FileError::PendingOperation);
  }
  return {};
}

namespace {

// The image of process `pid` is the file of `image`.
bool runs_image(std::uint32_t pid, const struct stat& image) {
  struct stat st {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &st) == 0 && st.st_dev == image.st_dev && st.st_ino == image.st_ino;
}

// A process on its way out whose image the system no longer names (its /proc exe is gone once
// its first thread has let go of its memory) but which has not ended: it may still hold the image
// in use while its memory is torn down, which a busy machine, or a sanitized program's large
// mappings, makes last a while. Windows likewise keeps a process's image in use until the
// process's handle is signalled. Kernel threads, which name no image either, never end.
bool exiting_without_image(std::uint32_t pid) {
  constexpr unsigned long kExiting = 0x4;          // PF_EXITING
  constexpr unsigned long kKernelThread = 0x200000;  // PF_KTHREAD
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat((proc + "/exe").c_str(), &st) == 0) return false;
  std::ifstream in(proc + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  // After the command's closing bracket: state, ppid, pgrp, session, tty, tpgid, flags.
  std::istringstream fields(line.substr(close + 1));
  std::string skipped;
  for (int i = 0; i < 6; ++i) fields >> skipped;
  unsigned long flags = 0;
  if (!(fields >> flags)) return false;
  return (flags & kExiting) != 0 && (flags & kKernelThread) == 0;
}

// Whether the system still holds the file as a running image: it then refuses to open it for
// writing (nothing is written; the descriptor is closed at once).
bool image_still_executing(const ProtectedFile& file) {
  const std::string self = "/proc/self/fd/" + std::to_string(file.handle().get());
  const int fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // Anything else than "in use" leaves the question open: look for processes on their way out.
  return true;
}

// The ids of the processes under /proc, listed whatever their image.
std::vector<std::uint32_t> all_process_ids() {
  std::vector<std::uint32_t> ids;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return ids;
}

}  // namespace

base::Result<bool, FileError> await_image_release(const ProtectedFile& file,
                                                  std::chrono::steady_clock::time_point deadline) {
  struct stat image {};
  if (::fstat(file.handle().get(), &image) != 0) return fail(FileError::Persistence);
  std::vector<ProcessHandle> running;
  for (const ProcessEntry& entry : snapshot_processes()) {
    if (!runs_image(entry.pid, image)) continue;
    auto process = ProcessHandle::open(entry.pid);
    // Ended meanwhile, or its number since taken by a program of another file.
    if (!process || !runs_image(entry.pid, image)) continue;
    running.push_back(std::move(*process));
  }
  // Only a file still in use with nobody seen running it is worth the wait for processes on
  // their way out: any process anywhere may be ending, and none of them holds a file that is free.
  if (running.empty() && image_still_executing(file)) {
    for (const std::uint32_t pid : all_process_ids()) {
      if (!exiting_without_image(pid)) continue;
      auto process = ProcessHandle::open(pid);
      // Ended meanwhile, or its number since taken by another program.
      if (process && process->running() && exiting_without_image(pid)) {
        running.push_back(std::move(*process));
      }
    }
  }
  for (const ProcessHandle& process : running) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (process.running() &&
        !wait_for_process_end(process, std::max(left, std::chrono::milliseconds(0)))) {
      return fail(FileError::PendingOperation);
    }
  }
  return !running.empty();
}

base::Result<void, FileError> await_exclusive_use(const ProtectedFile& file,
                                                  std::chrono::steady_clock::time_point deadline) {
  if (!lock_file_range_until(file.handle(), 0, std::numeric_limits<std::int64_t>::max(),
                             deadline)) {
    return fail(FileError::PendingOperation);
  }
  return {};
}

}  // namespace quorvan::platform
