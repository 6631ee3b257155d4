#pragma once

// The judgement of an earlier-edition snapshot: nothing earlier, a plan listing exactly what a
// retirement may remove, or a refusal with its one reason. Pure: it reads the snapshot and
// nothing else. Beside it, the tests the inventory and deletion share: which entries of an
// earlier program folder are its own, which access lists are trusted.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvan_migration/plan/earlier_snapshot.hpp"

namespace quorvan::migration {

struct EarlierUninstaller {
  std::string display_version;  // empty when the entry has none
  std::string install_directory;
  std::optional<std::string> program;  // set only when the uninstaller may run
  std::string app_id;
  int kind = 0;
  friend bool operator==(const EarlierUninstaller&, const EarlierUninstaller&) = default;
};

struct EarlierEntryKey {
  std::string app_id;
  bool view64 = true;
  friend bool operator==(const EarlierEntryKey&, const EarlierEntryKey&) = default;
};

struct RetirementPlan {
  std::vector<EarlierUninstaller> uninstallers;
  std::vector<EarlierEntryKey> uninstall_entries;
  std::vector<std::string> services;
  std::vector<std::string> process_exclusions;
  std::vector<std::string> drivers;
  std::vector<std::string> driver_packages;
  std::vector<std::string> install_folders;
  bool remove_updates_folder = false;
  bool remove_data_artifacts = false;
  bool restart_tolerated = false;
  friend bool operator==(const RetirementPlan&, const RetirementPlan&) = default;
};

struct NothingEarlier {
  friend bool operator==(const NothingEarlier&, const NothingEarlier&) = default;
};
struct Refusal {
  std::string reason;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};
using EarlierVerdict = std::variant<NothingEarlier, RetirementPlan, Refusal>;

EarlierVerdict classify_earlier_installation(const EarlierSnapshot& snapshot);
// The snapshot taken after a retirement: 0 done, 1 done once the machine restarts, 2 incomplete.
int judge_earlier_retirement(const EarlierSnapshot& snapshot, bool restart);

// A lower-case relative path of an earlier program folder's listing is one of its own files.
bool earlier_install_entry_allowed(std::string_view relative_path);
// An access list in text form that only SYSTEM, Administrators, TrustedInstaller and inherited
// creator-owner entries may change.
bool earlier_security_descriptor_trusted(std::string_view sddl);
// A program directly inside one of the editions' default folders that an earlier service ran.
bool earlier_program_path_allowed(std::string_view program_files_root, std::string_view program);
// An earlier kernel driver's image path: under System32\drivers or its amd64 driver-store folder.
bool earlier_driver_image_matches(std::string_view service_name, std::string_view inf_name,
                                  std::string_view image_path);
// Equal after mapping ASCII A to Z to lower case, and nothing else.
bool earlier_names_equal(std::string_view a, std::string_view b);
// Surrounding white space trimmed, then one pair of enclosing double quotes removed.
std::string unquote_command_path(std::string_view text);
bool earlier_uninstallers_equal(const std::vector<EarlierUninstaller>& a,
                                const std::vector<EarlierUninstaller>& b);

}  // namespace quorvan::migration
