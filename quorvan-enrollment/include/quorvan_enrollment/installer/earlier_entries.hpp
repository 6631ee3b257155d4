#pragma once

// What the earlier editions' setup registered beside their files: one Uninstall entry per
// edition in either registry view, an uninstaller with its data and message files in the program
// folder, and in two editions a scheduled recovery task; and the earlier programs still running.
// Values that do not read as text are missing, never errors; a verified uninstaller is held
// without sharing from its check until its process exists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/registry.hpp"
#include "quorvan_migration/plan/earlier_classification.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::string_view kProcessEnumerationFailed = "<process enumeration failed>";

// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\{<id>}_is1".
std::string earlier_uninstall_key(std::string_view app_id);

// A plain string value of 1 to 65,536 bytes that reads as UTF-16, up to its first zero unit.
std::optional<std::string> read_registry_text(const platform::RegistryKey& key,
                                              std::string_view name);
base::Result<std::optional<migration::EarlierUninstallEntry>, MigrationError> read_uninstall_entry(
    std::string_view app_id, bool view64);
// Each edition in table order, the 64-bit view before the 32-bit one.
base::Result<std::vector<migration::EarlierUninstallEntry>, MigrationError>
read_earlier_uninstall_entries();
base::Result<void, MigrationError> delete_earlier_uninstall_entry(std::string_view app_id,
                                                                  bool view64);

// The earlier recovery tasks whose task files exist, in their fixed order.
base::Result<std::vector<std::string>, MigrationError> find_recovery_tasks();

// The lower-cased program paths of running processes inside one of `folders` (Windows paths),
// except those equal to one of `exceptions`; "<process enumeration failed>" when the processes
// cannot all be seen.
std::vector<std::string> find_earlier_processes(const std::vector<std::string>& folders,
                                                const std::vector<std::string>& exceptions);
// The same with each process's id (0 for the marker), and a bound on the process ids one
// enumeration takes (8,192 on this system).
struct EarlierProcess {
  std::uint32_t pid = 0;
  std::string path;
};
std::vector<EarlierProcess> find_earlier_process_list(const std::vector<std::string>& folders,
                                                      const std::vector<std::string>& exceptions,
                                                      std::size_t most_processes);

// A plan's uninstaller with its folder, program, data and message files held open: the program
// and the folder without sharing write or delete, so what was verified is what is started.
struct OpenUninstaller {
  migration::EarlierUninstaller uninstaller;
  std::filesystem::path program_path;  // on this machine
  std::optional<platform::ProtectedDirectory> directory;
  std::optional<platform::ProtectedFile> program;
  std::optional<platform::ProtectedFile> data;
  std::optional<platform::ProtectedFile> messages;
};

// None when the uninstaller has no program or any of its files fails its checks.
std::optional<OpenUninstaller> open_earlier_uninstaller(
    const migration::EarlierUninstaller& uninstaller);
// Its exit code; PendingOperation when it has not ended within `limit` (ten minutes).
base::Result<int, MigrationError> run_earlier_uninstaller(
    OpenUninstaller uninstaller,
    std::chrono::milliseconds limit = std::chrono::milliseconds(600000));

// The program file is 1 byte to 64 MiB and signed, with a timestamp, by the product's signer.
base::Result<void, MigrationError> uninstaller_signed_by_product(
    const platform::ProtectedFile& program);

}  // namespace quorvan::quorvan_enrollment
