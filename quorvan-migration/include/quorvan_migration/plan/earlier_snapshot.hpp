#pragma once

// What earlier editions of the product left on a machine, gathered in one read-only pass: their
// program folders, data folder, services, driver packages, Uninstall entries and recovery tasks,
// and the traces of a current edition beside them. The snapshot owns its texts and holds no
// handles; two snapshots are compared only through the plans judged from them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvan_migration/plan/earlier_scan_lists.hpp"
#include "quorvan_migration/plan/earlier_services.hpp"

namespace quorvan::migration {

// The five earlier editions in their fixed order; the folder name is the display name.
struct EarlierEdition {
  std::string_view app_id;  // upper-case GUID text without braces
  std::string_view name;
};
inline constexpr std::array<EarlierEdition, 5> kEarlierEditions = {{
    {"6F0A3B52-1C4D-4E8A-9B27-3D5E7C1A2F90", "Quorvan"},
    {"A2C94E17-58B3-4F06-8D1E-7B4A0C63E295", "Quorvan v1 Dev"},
    {"3E7D1B08-C4A2-4B95-A6F3-0D8C2E5B7A14", "Quorvan V1 Owner Beta"},
    {"D81F6C2A-9E05-47B3-B2C8-5A1E4F0D9C63", "Quorvan Corwen Preview"},
    {"5B3A8E0D-2F7C-4D19-8E64-C0B7A2D5F318", "Quorvan Kestrin Test"},
}};

struct EarlierUninstallEntry {
  std::optional<std::string> display_name;
  std::optional<std::string> publisher;
  std::optional<std::string> display_version;
  std::optional<std::string> install_location;
  std::optional<std::string> uninstall_string;
  std::string app_id;
  bool view64 = true;
  friend bool operator==(const EarlierUninstallEntry&, const EarlierUninstallEntry&) = default;
};

struct EarlierFolder {
  std::vector<std::string> entries;  // sorted, lower-case, relative; folders end in a backslash
  std::string folder_name;
  bool trusted = false;
  friend bool operator==(const EarlierFolder&, const EarlierFolder&) = default;
};

struct EarlierDataFolder {
  std::vector<std::string> names;  // sorted top-level names; empty when `is_protected`
  bool is_protected = false;       // already carries the current edition's access list
  bool owner_trusted = false;      // owned by SYSTEM or Administrators
  friend bool operator==(const EarlierDataFolder&, const EarlierDataFolder&) = default;
};

enum class UpdatesFolder { Absent, Trusted, NotTrusted };

struct EarlierSnapshot {
  std::string program_files_root;
  std::vector<EarlierUninstallEntry> uninstall_entries;
  std::vector<EarlierService> services;
  std::vector<EarlierFolder> install_folders;
  std::vector<EarlierDriverPackage> driver_packages;
  std::vector<std::string> recovery_tasks;
  std::string program_data_root;
  std::vector<std::string> pending_renames;
  std::optional<EarlierDataFolder> data_folder;
  bool uninstall_key_present = false;
  bool gen2_present = false;
  UpdatesFolder updates_folder = UpdatesFolder::Absent;
};

}  // namespace quorvan::migration
