#include "quorvan_migration/uninstall_entry.hpp"

#include <array>
#include <vector>

#include "platform/program_folders.hpp"
#include "platform/registry.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/service_install.hpp"

namespace quorvan::migration {

namespace {

using platform::MigrationError;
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

bool quotable(std::string_view text) {
  return platform::utf16_from_utf8(text).has_value() && text.find('"') == std::string_view::npos;
}

// A REG_SZ: the text as UTF-16 little-endian with its terminating NUL.
std::vector<std::uint8_t> wide_value(std::string_view text) {
  const auto units = platform::utf16_from_utf8(text).value_or(std::u16string{});
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * (units.size() + 1));
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<std::uint8_t> dword_value(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The Uninstall list's key, its levels created as the system's key creation makes a path's
// missing keys.
base::Result<RegistryKey, MigrationError> create_uninstall_list() {
  RegistryKey at = RegistryKey::local_machine();
  std::string_view rest = kUninstallListKey;
  while (!rest.empty()) {
    const auto cut = rest.find('\\');
    const auto name = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    auto made = platform::reg_create_key(at, name, reg::kOptionNonVolatile,
                                         reg::kKeyWow64_64Key | reg::kKeyCreateSubKey, nullptr);
    if (!made.ok()) return base::fail(MigrationError::Persistence);
    at = std::move(made.value().key);
  }
  return at;
}

}  // namespace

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
    if (list.error() == platform::win32::kFileNotFound) return {};
    return base::fail(MigrationError::Persistence);
  }
  auto key = platform::reg_open_key(list.value(), kUninstallKeyName, reg::kOptionOpenLink,
                                    reg::kKeyWow64_64Key | reg::kKeyQueryValue);
  if (!key.ok()) {
    if (key.error() == platform::win32::kFileNotFound) return {};
    return base::fail(MigrationError::Persistence);
  }
  auto link = platform::reg_query_value_size(key.value(), "SymbolicLinkValue");
  if (!link.ok() && link.error() == platform::win32::kFileNotFound) return {};
  return base::fail(MigrationError::Untrusted);
}

base::Result<void, MigrationError> write_uninstall_entry(std::string_view client_version,
                                                         bool with_uninstaller) {
  auto install_folder = product_install_dir();
  if (!install_folder.ok()) return base::fail(install_folder.error());
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  auto install_dir = platform::system_drive_path(install_folder.value());
  if (!install_dir.ok()) return base::fail(install_dir.error());
  auto uninstaller = platform::system_drive_path(install_folder.value() / "QuorvanUninstall.exe");
  if (!uninstaller.ok()) return base::fail(uninstaller.error());
  auto recovery = platform::system_drive_path(boundary.value() / "QuorvanRecovery.exe");
  if (!recovery.ok()) return base::fail(recovery.error());

  if (!version_text(client_version)) return base::fail(MigrationError::Evidence);
  if (!quotable(install_dir.value())) return base::fail(MigrationError::Untrusted);
  auto command = with_uninstaller ? format_uninstall_command(uninstaller.value(), false, false)
                                  : format_uninstall_command(recovery.value(), true, false);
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

  if (auto ok = check_uninstall_key_not_link(); !ok.ok()) return base::fail(ok.error());
  auto list = create_uninstall_list();
  if (!list.ok()) return base::fail(list.error());
  auto key = platform::reg_create_key(list.value(), kUninstallKeyName, reg::kOptionNonVolatile,
                                      reg::kKeyWow64_64Key | reg::kKeySetValue, nullptr);
  if (!key.ok()) return base::fail(MigrationError::Persistence);
  for (const auto& value : values) {
    if (!platform::reg_set_value(key.value().key, value.name, value.type, value.data).ok()) {
      return base::fail(MigrationError::Persistence);
    }
  }
  return {};
}

}  // namespace quorvan::migration
