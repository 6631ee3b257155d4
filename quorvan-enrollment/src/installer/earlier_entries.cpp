/*
 * Finds what earlier installed editions left on a Windows machine (uninstall entries in the
 * registry, recovery task files, running programs) and starts their own uninstaller. The searches
 * only read, and what is absent comes back as an empty result and not as an error. To uninstall,
 * open_earlier_uninstaller first tests and holds the folder and its files, and
 * run_earlier_uninstaller then consumes that held set, letting each hold go at the moment the
 * child process needs it gone. The trust tests on handles come from earlier_files.
 */
#include "quorvan_enrollment/installer/earlier_entries.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/processes/child_process.hpp"
#include "platform/files/file_lock.hpp"
#include "platform/files/file_share.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/registry_views.hpp"
#include "platform/security/signature_inspection.hpp"
#include "platform/files/task_files.hpp"
#include "platform/text_case.hpp"
#include "platform/utf16.hpp"
#include "platform/files/volumes.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_enrollment/installer/earlier_files.hpp"
#include "quorvan_migration/plan/earlier_scan_lists.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;

constexpr std::uint64_t kMostValueBytes = 65536;
// 64 MiB, or 67,108,864 bytes; a program of exactly that size is still accepted.
constexpr std::uint64_t kMostUninstallerBytes = 64ull << 20;
// EnumProcesses into 32,768 bytes: an answer that fills them may have left processes out.
constexpr std::size_t kMostProcessIds = 32768 / 4;
constexpr std::size_t kMostSystemUnits = 32767;

// Each name is looked up as a task file and reported to the caller unchanged, so the spelling must
// match the name on disk.
constexpr std::array<std::string_view, 2> kRecoveryTasks = {
    "Quorvan V1 interrupted install recovery", "Quorvan Owner Beta interrupted install recovery"};

// Takes off every trailing backslash, so that a caller adding one ends up with exactly one:
// "C:\Apps\\" and "C:\Apps" both give "C:\Apps".
std::string without_trailing_separators(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

// A plain file of the uninstaller's folder, tested as the earlier files are and held so that
// nothing may write or delete it while it is open.
base::Result<platform::ProtectedFile, MigrationError> open_uninstaller_file(
    const platform::ProtectedDirectory& directory, const std::string& stem,
    std::string_view extension) {
  auto file = directory.open_file(stem + "." + std::string(extension), false);
  if (!file.ok()) return base::fail(file.error());
  // The share is claimed before the size is read, so the content cannot be rewritten between that
  // test and its use.
  if (auto held = platform::claim_file_share(file->handle(), 0x1, platform::file_share::kRead);
      !held.ok()) {
    return base::fail(MigrationError::Untrusted);
  }
  if (!handle_is_trusted(file->handle(), false)) return base::fail(MigrationError::Untrusted);
  auto size = file->checked_size();
  if (!size.ok()) return base::fail(MigrationError::Persistence);
  if (size.value() == 0) return base::fail(MigrationError::Untrusted);
  return std::move(file).value();
}

}  // namespace

// The braces are added here, so app_id must come without them: "X" gives a key ending in
// "\{X}_is1".
std::string earlier_uninstall_key(std::string_view app_id) {
  return std::string(migration::kUninstallListKey) + "\\{" + std::string(app_id) + "}_is1";
}

// Gives nothing for a value that is missing, is not REG_SZ (REG_EXPAND_SZ included), has no bytes
// or exceeds kMostValueBytes. A caller cannot tell these cases apart.
std::optional<std::string> read_registry_text(const platform::RegistryKey& key,
                                              std::string_view name) {
  auto size = platform::reg_query_value_size(key, name);
  if (!size.ok() || size->type != platform::registry::kRegSz) return std::nullopt;
  if (size->size == 0 || size->size > kMostValueBytes) return std::nullopt;
  // Read into the size first reported: a value that grew in between does not fit.
  auto value = platform::reg_query_value(key, name, size->size);
  // The value may be replaced between the two calls, so the type is compared again before the
  // bytes are taken for text.
  if (!value.ok() || value->type != size->type) return std::nullopt;
  std::u16string units;
  // Joins byte pairs, low byte first: 0x41 0x00 becomes 0x0041, "A". An odd last byte is ignored,
  // so 5 bytes give at most 2 units, and the first zero unit ends the text whether or not more
  // follows it.
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return platform::utf8_from_utf16(units);
}

// An absent key is a success without an entry; any other failure to open it is an error. Once the
// key is open an entry is returned even if some of its texts could not be read, and those fields
// stay empty.
base::Result<std::optional<migration::EarlierUninstallEntry>, MigrationError> read_uninstall_entry(
    std::string_view app_id, bool view64) {
  auto key = platform::reg_open_local_machine_view_key(earlier_uninstall_key(app_id), view64);
  if (!key.ok()) {
    if (key.error() == win32::kFileNotFound) {
      return std::optional<migration::EarlierUninstallEntry>{};
    }
    return base::fail(MigrationError::native("RegOpenKeyExW.earlier_entry", key.error()));
  }
  migration::EarlierUninstallEntry entry;
  entry.display_name = read_registry_text(key.value(), "DisplayName");
  entry.publisher = read_registry_text(key.value(), "Publisher");
  entry.display_version = read_registry_text(key.value(), "DisplayVersion");
  entry.install_location = read_registry_text(key.value(), "InstallLocation");
  entry.uninstall_string = read_registry_text(key.value(), "UninstallString");
  // The id and the view are what delete_earlier_uninstall_entry needs to reach this same key
  // again.
  entry.app_id = std::string(app_id);
  entry.view64 = view64;
  return std::optional(std::move(entry));
}

// Looks up each edition in the 64-bit view and then in the 32-bit one, so an edition present in
// both gives two entries. One failed read discards the whole list, so a caller does not take a
// partial answer for a full one.
base::Result<std::vector<migration::EarlierUninstallEntry>, MigrationError>
read_earlier_uninstall_entries() {
  std::vector<migration::EarlierUninstallEntry> out;
  for (const migration::EarlierEdition& edition : migration::kEarlierEditions) {
    for (const bool view64 : {true, false}) {
      auto entry = read_uninstall_entry(edition.app_id, view64);
      if (!entry.ok()) return base::fail(entry.error());
      if (entry.value()) out.push_back(std::move(*entry.value()));
    }
  }
  return out;
}

base::Result<void, MigrationError> delete_earlier_uninstall_entry(std::string_view app_id,
                                                                  bool view64) {
  auto deleted =
      platform::reg_delete_local_machine_view_key(earlier_uninstall_key(app_id), view64);
  // A key that is already gone counts as deleted, which lets an interrupted removal be repeated.
  if (deleted.ok() || deleted.error() == win32::kFileNotFound) return {};
  return base::fail(MigrationError::native("RegDeleteKeyExW.earlier_entry", deleted.error()));
}

base::Result<std::vector<std::string>, MigrationError> find_recovery_tasks() {
  auto windows = migration::windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  std::vector<std::string> out;
  for (std::string_view task : kRecoveryTasks) {
    std::error_code ec;
    // The status is taken without following links, so a link bearing the task's name counts as
    // present.
    const fs::file_status status =
        fs::symlink_status(platform::task_file_path(windows.value(), task), ec);
    // A missing path may set ec as well, so the type is tested first. In the other order an absent
    // task could be reported as a failure.
    if (status.type() == fs::file_type::not_found) continue;
    if (ec) return base::fail(MigrationError::Evidence);
    out.emplace_back(task);
  }
  return out;
}

// Keeps the paths and drops the process ids. The marker kProcessEnumerationFailed comes through as
// if it were a path, so callers must look for it.
std::vector<std::string> find_earlier_processes(const std::vector<std::string>& folders,
                                                const std::vector<std::string>& exceptions) {
  std::vector<std::string> out;
  for (EarlierProcess& process : find_earlier_process_list(folders, exceptions, kMostProcessIds)) {
    out.push_back(std::move(process.path));
  }
  return out;
}

// Compares each running program's lower-cased path with the lower-cased folders. The exceptions
// are compared as given, so they must be full paths already in lower case. Without folders no
// snapshot is taken.
std::vector<EarlierProcess> find_earlier_process_list(const std::vector<std::string>& folders,
                                                      const std::vector<std::string>& exceptions,
                                                      std::size_t most_processes) {
  if (folders.empty()) return {};
  std::vector<std::string> prefixes;
  for (const std::string& folder : folders) {
    // The closing backslash keeps sibling folders apart: "c:\apps\one\" does not match
    // "c:\apps\one2\x.exe".
    prefixes.push_back(platform::utf8_lower_lossy(without_trailing_separators(folder)) + "\\");
  }
  const std::vector<platform::ProcessEntry> processes = platform::snapshot_processes();
  // With kMostProcessIds at 8192, a snapshot of 8191 processes is searched and one of 8192 gives
  // only the marker, with process id 0.
  if (processes.size() >= most_processes) {
    return {EarlierProcess{0, std::string(kProcessEnumerationFailed)}};
  }
  std::vector<EarlierProcess> out;
  for (const platform::ProcessEntry& entry : processes) {
    // Windows gives ids 0 and 4 to its idle and System processes, which run no program from a
    // folder.
    if (entry.pid < 5) continue;
    auto process = platform::ProcessHandle::open(entry.pid);
    // A process may end between the snapshot and this call, so one that cannot be opened or named
    // is left out and the search goes on.
    if (!process.ok()) continue;
    auto image = platform::process_image_name(process.value());
    if (!image.ok()) continue;
    // A program outside this machine's drives lies in none of its folders.
    auto windows = platform::system_drive_path(image.value());
    if (!windows.ok()) continue;
    std::string path = platform::utf8_lower_lossy(windows.value());
    const bool inside = std::any_of(prefixes.begin(), prefixes.end(),
                                    [&](const std::string& p) { return path.starts_with(p); });
    if (!inside) continue;
    if (std::find(exceptions.begin(), exceptions.end(), path) != exceptions.end()) continue;
    out.push_back({entry.pid, std::move(path)});
  }
  return out;
}

// Accepts the program only if its Authenticode signer is the registered product signer. The size
// limit comes first, so that no oversized file is handed to the inspection.
base::Result<void, MigrationError> uninstaller_signed_by_product(
    const platform::ProtectedFile& program) {
  auto size = program.checked_size();
  if (!size.ok()) return base::fail(MigrationError::Persistence);
  if (size.value() == 0 || size.value() > kMostUninstallerBytes) {
    return base::fail(MigrationError::Untrusted);
  }
  auto inspection = platform::inspect_file_authenticode(program);
  if (!inspection.ok()) return base::fail(inspection.error());
  const auto signer = migration::registered_product_signer();
  // Without a registered signer there is nothing to compare with, so every program is refused.
  if (!signer) return base::fail(MigrationError::Untrusted);
  const platform::Sha256Digest allowed[] = {*signer};
  if (!platform::authenticode_signer_allowed(inspection.value(), allowed)) {
    return base::fail(MigrationError::Untrusted);
  }
  return {};
}

// Any failed step gives no result, without saying which. The folder is tested and held before
// anything in it is opened, so the later steps work inside a folder that cannot be swapped.
std::optional<OpenUninstaller> open_earlier_uninstaller(
    const migration::EarlierUninstaller& uninstaller) {
  if (!uninstaller.program) return std::nullopt;
  auto folder_path = platform::local_path_on_machine(uninstaller.install_directory);
  auto program_path = platform::local_path_on_machine(*uninstaller.program);
  if (!folder_path.ok() || !program_path.ok()) return std::nullopt;
  auto directory = platform::ProtectedDirectory::open(folder_path.value());
  if (!directory.ok() || !handle_is_trusted(directory->handle(), true)) return std::nullopt;
  // The folder stays as it is while it is held: nothing may rename or delete it.
  if (!platform::claim_file_share(directory->handle(), 0x1, platform::file_share::kRead).ok()) {
    return std::nullopt;
  }
  // The program must lie directly in the folder that was checked.
  if (program_path->parent_path() != folder_path.value()) return std::nullopt;
  const std::string stem = program_path->stem().string();
  if (!platform::utf16_from_utf8(stem)) return std::nullopt;
  auto program = open_uninstaller_file(directory.value(), stem, "exe");
  if (!program.ok() || !uninstaller_signed_by_product(program.value()).ok()) return std::nullopt;
  // The range starts at offset 0 and is 2^63 - 1 bytes long, so it covers the file whatever its
  // size.
  if (!platform::lock_file_range(program->handle(), 0, ~std::uint64_t{0} >> 1).ok()) {
    return std::nullopt;
  }
  // Both files share the program's stem and pass the same share, trust and non-empty tests; the
  // uninstaller is not offered unless both do.
  auto data = open_uninstaller_file(directory.value(), stem, "dat");
  auto messages = open_uninstaller_file(directory.value(), stem, "msg");
  if (!data.ok() || !messages.ok()) return std::nullopt;
  OpenUninstaller out;
  out.uninstaller = uninstaller;
  out.program_path = std::move(program_path).value();
  // Moving the objects into the result keeps their holds in force after this function returns.
  out.directory.emplace(std::move(directory).value());
  out.program.emplace(std::move(program).value());
  out.data.emplace(std::move(data).value());
  out.messages.emplace(std::move(messages).value());
  return out;
}

// Takes the held set by value, so it cannot be used for a second run. A finished run is a success
// here whatever its exit code, and the caller must judge that code.
base::Result<int, MigrationError> run_earlier_uninstaller(OpenUninstaller uninstaller,
                                                          std::chrono::milliseconds limit) {
  auto windows = migration::windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  // Windows keeps a process's working directory in use, so starting in the install folder would
  // hinder its removal.
  const fs::path system = windows.value() / "System32";
  auto units = platform::utf16_from_utf8(system.string());
  if (!units || units->empty() || units->size() > kMostSystemUnits) {
    return base::fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  }
  // These two are let go before the start, since the shares held on them would deny the
  // uninstaller writing or deleting its own files.
  uninstaller.data.reset();
  uninstaller.messages.reset();
  platform::ChildProgram program;
  program.program = uninstaller.program_path;
  program.arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
  platform::ChildStart start;
  start.working_directory = system;
  // The program and its folder are held until the process exists, so the file that was verified
  // is the one that runs.
  start.on_started = [&uninstaller] {
    // After the start these holds would only stand in the way, as they deny deletion of the
    // program and its folder.
    uninstaller.program.reset();
    uninstaller.directory.reset();
  };
  const platform::ChildRun run = platform::run_hidden_program(program, limit, start);
  switch (run.end) {
    // The general failure code is reported here whatever kept the process from starting.
    case platform::ChildRun::End::not_started:
      return base::fail(
          MigrationError::native("CreateProcessW.earlier_uninstaller", win32::kGenFailure));
    // Running past the limit has its own error, so a caller can tell it from a start that failed.
    case platform::ChildRun::End::timed_out:
      return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
    case platform::ChildRun::End::exited:
      break;
  }
  return run.exit_code;
}

}  // namespace quorvan::quorvan_enrollment
