/*
 * Maintains the registry traces of an installed product: its entry in the system's list of
 * programs, a run-once command that continues an uninstall after a restart, and the client's
 * autostart value. Command lines are built from resolved install paths and refused if they cannot
 * be quoted, then stored as raw registry bytes. The machine-wide entry reports its failures, while
 * clearing the per-user values is best effort and returns nothing. The autostart value is deleted
 * only when it holds the product's own command.
 */
#include "quorvan_migration/removal/uninstall_entry.hpp"

#include <array>
#include <filesystem>
#include <vector>

#include "platform/files/program_folders.hpp"
#include "platform/model/registry.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {

namespace {

using platform::RegistryKey;
namespace reg = platform::registry;

constexpr std::size_t kVersionLimit = 64;

bool version_text(std::string_view version) {
  if (version.empty() || version.size() > kVersionLimit) return false;
  for (char c : version) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '-' && c != '+') return false;
  }
  return true;
}

// Text containing a double quote would end the quoted program path early and turn the rest into
// arguments. Text that does not convert to UTF-16 is refused too, because wide_value would store
// it as an empty string.
bool quotable(std::string_view text) {
  return platform::utf16_from_utf8(text).has_value() && text.find('"') == std::string_view::npos;
}

// A REG_SZ: the text as UTF-16 little-endian with its terminating NUL.
std::vector<std::uint8_t> wide_value(std::string_view text) {
  // Unconvertible text becomes an empty value without any error, so callers validate variable text
  // first, through version_text, quotable or format_uninstall_command.
  const auto units = platform::utf16_from_utf8(text).value_or(std::u16string{});
  std::vector<std::uint8_t> bytes;
  // Two bytes per unit plus two for the terminator: "Quorvan" has 7 units and takes 16 bytes.
  bytes.reserve(2 * (units.size() + 1));
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Least significant byte first, as REG_DWORD data is stored: 1 becomes 01 00 00 00.
std::vector<std::uint8_t> dword_value(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// A key path under `at`, its missing levels created as the system's key creation makes them;
// the last level is opened with `access`.
base::Result<RegistryKey, MigrationError> create_key_path(RegistryKey at, std::string_view path,
                                                          std::uint32_t access) {
  while (!path.empty()) {
    const auto cut = path.find('\\');
    const auto name = path.substr(0, cut);
    // For the path A\B the first pass takes A and leaves B; the second finds no separator, takes B
    // whole and leaves the path empty, which ends the loop.
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    // The path has already been advanced, so empty means this is the last level. Levels above it
    // need only the right to create the next key.
    const std::uint32_t level_access = path.empty() ? access : reg::kKeyCreateSubKey;
    auto made = platform::reg_create_key(at, name, reg::kOptionNonVolatile, level_access, nullptr);
    if (!made.ok()) return base::fail(MigrationError::Persistence);
    at = std::move(made.value().key);
  }
  return at;
}

base::Result<RegistryKey, MigrationError> create_uninstall_list() {
  // The last level is opened in the 64-bit registry view with the right to create subkeys, because
  // the product's own key is created beneath it.
  return create_key_path(RegistryKey::local_machine(), kUninstallListKey,
                         reg::kKeyWow64_64Key | reg::kKeyCreateSubKey);
}

// An existing key path of the user's hive, opened level by level.
base::Result<RegistryKey, std::uint32_t> open_user_key(std::string_view path,
                                                       std::uint32_t access) {
  // Unlike create_key_path, this creates nothing: a missing level ends the walk, and the system's
  // error code is returned unchanged.
  RegistryKey at = RegistryKey::current_user();
  while (!path.empty()) {
    const auto cut = path.find('\\');
    const auto name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
    auto next = platform::reg_open_key(at, name, reg::kOptionNonVolatile,
                                       path.empty() ? access : reg::kKeyQueryValue);
    if (!next.ok()) return base::fail(next.error());
    at = std::move(next).value();
  }
  return at;
}

// The uninstaller and recovery tool as the system names them.
struct UninstallPrograms {
  // Kept as a filesystem path for checking the file on disk; the two strings below are the forms
  // placed in command lines.
  std::filesystem::path uninstaller_file;
  std::string uninstaller;
  std::string recovery;
};

base::Result<UninstallPrograms, MigrationError> uninstall_programs() {
  auto install_folder = product_install_dir();
  if (!install_folder.ok()) return base::fail(install_folder.error());
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  // Only the paths are worked out here. Whether either program exists is not checked, so the
  // caller has to choose between them.
  const auto file = install_folder.value() / "QuorvanUninstall.exe";
  auto uninstaller = platform::system_drive_path(file);
  if (!uninstaller.ok()) return base::fail(uninstaller.error());
  auto recovery = platform::system_drive_path(boundary.value() / "QuorvanRecovery.exe");
  if (!recovery.ok()) return base::fail(recovery.error());
  return UninstallPrograms{file, std::move(uninstaller).value(), std::move(recovery).value()};
}

// In bytes, so at most 2048 UTF-16 units including any terminator. A larger value is left alone
// without being read.
constexpr std::uint64_t kAutostartValueLimit = 4096;

}  // namespace

// The program is always quoted, so spaces in its path do not split it. For the recovery tool after
// a restart, C:\Q\R.exe gives "C:\Q\R.exe" --uninstall --after-restart; the uninstaller never gets
// --uninstall.
base::Result<std::string, MigrationError> format_uninstall_command(std::string_view program,
                                                                   bool is_recovery_tool,
                                                                   bool after_restart) {
  if (program.empty() || !quotable(program)) return base::fail(MigrationError::Untrusted);
  std::string command = "\"" + std::string(program) + "\"";
  if (is_recovery_tool) command += " --uninstall";
  if (after_restart) command += " --after-restart";
  return command;
}

base::Result<void, MigrationError> check_uninstall_key_not_link() {
  auto list = platform::reg_open_local_machine_key(kUninstallListKey);
  if (!list.ok()) {
    // No list means no entry beneath it, so there is nothing that could be a link.
    if (list.error() == platform::win32::kFileNotFound) return {};
    return base::fail(MigrationError::Persistence);
  }
  // The open-link option opens the key itself. Without it, a link would be followed and the query
  // below would look at its target.
  auto key = platform::reg_open_key(list.value(), kUninstallKeyName, reg::kOptionOpenLink,
                                    reg::kKeyWow64_64Key | reg::kKeyQueryValue);
  if (!key.ok()) {
    if (key.error() == platform::win32::kFileNotFound) return {};
    return base::fail(MigrationError::Persistence);
  }
  auto link = platform::reg_query_value_size(key.value(), "SymbolicLinkValue");
  // Only a definite "not found" for the link value proves an ordinary key. A value that exists and
  // a query that fails for another reason both end as Untrusted.
  if (!link.ok() && link.error() == platform::win32::kFileNotFound) return {};
  return base::fail(MigrationError::Untrusted);
}

bool uninstall_key_absent() {
  auto list = platform::reg_open_local_machine_key(kUninstallListKey);
  // Only "not found" counts as absent. Any other error, such as denied access, returns false, so
  // an unreadable key is not reported as removed.
  if (!list.ok()) return list.error() == platform::win32::kFileNotFound;
  auto key = platform::reg_open_key(list.value(), kUninstallKeyName, 0,
                                    reg::kKeyWow64_64Key | reg::kKeyQueryValue);
  return !key.ok() && key.error() == platform::win32::kFileNotFound;
}

base::Result<void, MigrationError> delete_uninstall_key() {
  auto list = platform::reg_open_local_machine_key(kUninstallListKey);
  if (!list.ok()) {
    if (list.error() == platform::win32::kFileNotFound) return {};
    return base::fail(MigrationError::Persistence);
  }
  auto deleted = platform::reg_delete_key(list.value(), kUninstallKeyName);
  // A key that is already gone counts as deleted, which makes the call repeatable.
  if (deleted.ok() || deleted.error() == platform::win32::kFileNotFound) return {};
  return base::fail(MigrationError::Persistence);
}

// Paths, version and command are all resolved and validated before the registry is touched, so bad
// input leaves an existing entry as it was. Without the uninstaller, the entry's command starts
// the recovery tool with --uninstall instead.
base::Result<void, MigrationError> write_uninstall_entry(std::string_view client_version,
                                                         bool with_uninstaller) {
  auto install_folder = product_install_dir();
  if (!install_folder.ok()) return base::fail(install_folder.error());
  auto install_dir = platform::system_drive_path(install_folder.value());
  if (!install_dir.ok()) return base::fail(install_dir.error());
  auto programs = uninstall_programs();
  if (!programs.ok()) return base::fail(programs.error());

  if (!version_text(client_version)) return base::fail(MigrationError::Evidence);
  if (!quotable(install_dir.value())) return base::fail(MigrationError::Untrusted);
  auto command = with_uninstaller
                     ? format_uninstall_command(programs.value().uninstaller, false, false)
                     : format_uninstall_command(programs.value().recovery, true, false);
  if (!command.ok()) return base::fail(command.error());

  const struct {
    std::string_view name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  } values[] = {
      {"DisplayName", reg::kRegSz, wide_value("Quorvan")},
      {"DisplayVersion", reg::kRegSz, wide_value(client_version)},
      {"Publisher", reg::kRegSz, wide_value("Quorvan")},
      {"DisplayIcon", reg::kRegSz, wide_value(install_dir.value() + "\\Quorvan.exe,0")},
      {"InstallLocation", reg::kRegSz, wide_value(install_dir.value())},
      {"UninstallString", reg::kRegSz, wide_value(command.value())},
      {"NoModify", reg::kRegDword, dword_value(1)},
      {"NoRepair", reg::kRegDword, dword_value(1)},
  };

  // Must come before the key is created: creating a key by name follows a registry link, and the
  // values would land in its target.
  if (auto ok = check_uninstall_key_not_link(); !ok.ok()) return base::fail(ok.error());
  auto list = create_uninstall_list();
  if (!list.ok()) return base::fail(list.error());
  auto key = platform::reg_create_key(list.value(), kUninstallKeyName, reg::kOptionNonVolatile,
                                      reg::kKeyWow64_64Key | reg::kKeySetValue, nullptr);
  if (!key.ok()) return base::fail(MigrationError::Persistence);
  // Values are written one by one, and the first failure ends the call with the earlier ones
  // already stored. Calling again rewrites them all.
  for (const auto& value : values) {
    if (!platform::reg_set_value(key.value().key, value.name, value.type, value.data).ok()) {
      return base::fail(MigrationError::Persistence);
    }
  }
  return {};
}

// The value sits under the current user's run-once key, so the command is started at that user's
// next sign-in. Writing it again replaces the earlier command under the same name.
base::Result<void, MigrationError> write_uninstall_continuation() {
  auto programs = uninstall_programs();
  if (!programs.ok()) return base::fail(programs.error());
  // The uninstaller's own entry, not what a link under its name points at.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(programs.value().uninstaller_file, ec);
  // A missing file, a link, a directory or a failed status read all select the recovery tool, so
  // the continuation does not depend on an uninstaller that may already be deleted.
  const bool uninstaller = !ec && std::filesystem::is_regular_file(status);
  auto command = uninstaller ? format_uninstall_command(programs.value().uninstaller, false, true)
                             : format_uninstall_command(programs.value().recovery, true, true);
  if (!command.ok()) return base::fail(command.error());
  auto key = create_key_path(RegistryKey::current_user(), kRunOnceKey, reg::kKeySetValue);
  if (!key.ok()) return base::fail(key.error());
  if (!platform::reg_set_value(key.value(), kUninstallContinuationValue, reg::kRegSz,
                               wide_value(command.value()))
           .ok()) {
    return base::fail(MigrationError::Persistence);
  }
  return {};
}

bool uninstall_continuation_present() {
  // Goes through create_key_path, so asking also creates missing levels of the run-once path. A
  // key that cannot be opened is reported as no continuation.
  auto key = create_key_path(RegistryKey::current_user(), kRunOnceKey, reg::kKeyQueryValue);
  if (!key.ok()) return false;
  return platform::reg_query_value_size(key.value(), kUninstallContinuationValue).ok();
}

void delete_uninstall_continuation() {
  auto key = create_key_path(RegistryKey::current_user(), kRunOnceKey, reg::kKeySetValue);
  // Both a key that cannot be opened and a failed deletion are ignored; a caller that needs
  // certainty can ask uninstall_continuation_present.
  if (key.ok()) (void)platform::reg_delete_value(key.value(), kUninstallContinuationValue);
}

bool registry_text_equals_ignoring_ascii_case(std::uint32_t type, std::span<const char16_t> units,
                                              std::string_view expected) {
  // Only a plain string matches. An expandable string is refused even when its text is identical.
  if (type != reg::kRegSz) return false;
  std::size_t end = 0;
  while (end < units.size() && units[end] != u'\0') ++end;
  // Registry strings may carry no terminator or several, so trailing NULs are accepted. Text after
  // a NUL is not: "ab" followed by two NULs equals "ab", while "ab", NUL, "c" matches nothing.
  for (std::size_t i = end; i < units.size(); ++i) {
    if (units[i] != u'\0') return false;
  }
  const auto text = platform::utf8_from_utf16(std::u16string_view(units.data(), end));
  return text.has_value() && names_equal_ignore_ascii_case(*text, expected);
}

// Serves as the exact text to compare against when the autostart is removed, so it has to stay
// identical to the command stored for the client. For C:\Q it gives "C:\Q\QuorvanClient.exe"
// --background.
std::string client_autostart_command(std::string_view install_dir) {
  return "\"" + std::string(install_dir) + "\\QuorvanClient.exe\" --background";
}

void remove_client_autostart() {
  auto install_folder = product_install_dir();
  if (!install_folder.ok()) return;
  auto install_dir = platform::system_drive_path(install_folder.value());
  // An empty or unquotable folder would give an expected command that names no real client, so
  // nothing is compared or deleted.
  if (!install_dir.ok() || install_dir.value().empty() || !quotable(install_dir.value())) return;
  const std::string expected = client_autostart_command(install_dir.value());
  auto key = open_user_key(kRunKey, reg::kKeySetValue | reg::kKeyQueryValue);
  if (!key.ok()) return;
  auto size = platform::reg_query_value_size(key.value(), kClientAutostartValue);
  // The size is checked before any data is read. An odd byte count cannot be whole UTF-16 units,
  // and an empty value has nothing to compare.
  if (!size.ok() || size.value().size == 0 || size.value().size > kAutostartValueLimit ||
      size.value().size % 2 != 0) {
    return;
  }
  auto value = platform::reg_query_value(key.value(), kClientAutostartValue, size.value().size);
  // A length that differs from the size just queried means the value is not the one measured, so
  // it is left in place.
  if (!value.ok() || value.value().data.size() != size.value().size) return;
  std::u16string units(value.value().data.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Joins each byte pair with the low byte first, the reverse of wide_value: 51 00 becomes
    // 0x0051, the letter Q.
    units[i] =
        static_cast<char16_t>(value.value().data[2 * i] | (value.value().data[2 * i + 1] << 8));
  }
  // A value the user or another program has changed to a different command does not match and
  // stays. Differences in ASCII letter case are tolerated, as Windows paths normally ignore case.
  if (registry_text_equals_ignoring_ascii_case(value.value().type, units, expected)) {
    (void)platform::reg_delete_value(key.value(), kClientAutostartValue);
  }
}

}  // namespace quorvan::migration
