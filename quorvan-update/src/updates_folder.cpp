/*
 * Locates the product's Updates folder under ProgramData and appends lines to the updater log in
 * it. checked_updates_dir builds on updates_dir and adds the checks on links and existence, and
 * append_updater_log goes through it on each call. Logging reports nothing to its caller: when a
 * step fails, the line is dropped.
 */
#include "quorvan_update/updates_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/files/file_handle.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

// A path whose status cannot be read counts as no link, so a missing folder is left to the
// directory check to report.
bool is_link(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  return !error && fs::is_symlink(status);
}

std::string log_line(std::string_view text) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  std::string line = std::to_string(seconds < 0 ? 0 : seconds);
  line += ' ';
  line.append(text);
  line += '\n';
  return line;
}

}  // namespace

base::Result<fs::path> updates_dir() {
  const char* program_data = std::getenv("ProgramData");
  if (program_data == nullptr) return base::fail("ProgramData is missing");
  const fs::path folder(program_data);
  if (!folder.is_absolute()) return base::fail("ProgramData must be absolute");
  return folder / "Quorvan" / migration::kUpdatesFolder;
}

base::Result<fs::path> checked_updates_dir() {
  auto folder = updates_dir();
  if (!folder.ok()) return folder;
  // A link anywhere on the way could move every updater file somewhere a player can write.
  for (fs::path step = folder.value();; step = step.parent_path()) {
    if (is_link(step)) return base::fail("updates directory path contains a reparse point");
    // The root is its own parent, which ends the walk after the root has been tested too.
    if (step == step.parent_path()) break;
  }
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder.value(), error))) {
    return base::fail("updates directory is missing; reinstall Quorvan");
  }
  return folder;
}

void append_updater_log(std::string_view text) {
  auto folder = checked_updates_dir();
  if (!folder.ok()) return;
  const fs::path log = folder.value() / migration::kUpdaterLogFile;
  std::error_code error;
  const auto status = fs::symlink_status(log, error);
  if (!error && fs::exists(status)) {
    if (fs::is_symlink(status)) return;
    const auto size = fs::file_size(log, error);
    // The rename replaces an earlier updater.old.log, so at most one older log is kept. The limit
    // is tested before the write, so the file can pass it by one line.
    if (!error && size > kMostLogBytes) fs::rename(log, folder.value() / "updater.old.log", error);
  }
  // O_NOFOLLOW makes the open itself refuse a link in the log's place, even one that appeared
  // after the status was read.
  const platform::FileHandle file(
      ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) return;
  const std::string line = log_line(text);
  (void)!::write(file.get(), line.data(), line.size());
}

}  // namespace quorvan::quorvan_update
