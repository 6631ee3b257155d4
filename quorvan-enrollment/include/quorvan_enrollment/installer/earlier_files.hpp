#pragma once

// The files earlier editions left in ordinary folders: their program folders under Program Files
// and the data folder "Quorvan" under ProgramData. Every object is opened without following a
// link and tested (a plain local object of the kind it claims to be, owned and guarded as the
// earlier setup left it) before it is listed as trusted and again before it is deleted. Deletion
// goes deepest first and marks each object by its handle.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "quorvan_migration/plan/earlier_snapshot.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

struct EarlierTreeInventory {
  // Relative, lower-cased, byte-ordered; a folder ends in "\"; "<link>" and "<too deep>" stand
  // for what was not followed.
  std::vector<std::string> entries;
  bool trusted = false;
};

inline constexpr std::size_t kMostEarlierEntries = 4096;
inline constexpr int kEarlierTreeLevels = 8;

// Its identity is that of a plain object of the expected kind, and its owner and access list are
// ones the earlier setup gave.
bool handle_is_trusted(const platform::FileHandle& handle, bool expect_folder);
// The owner and access list as descriptor text, or none when they cannot be read or the text is
// longer than 32,770 UTF-16 units.
std::optional<std::string> read_owner_and_dacl_text(const platform::FileHandle& handle);

// None when the path is not there; Evidence for a listing that fails or passes its limits.
base::Result<std::optional<EarlierTreeInventory>, MigrationError> inventory_earlier_tree(
    const std::filesystem::path& path);
// The data folder's top level: none when it is not there.
base::Result<std::optional<migration::EarlierDataFolder>, MigrationError> list_data_folder(
    const std::filesystem::path& path);
// ProgramData\Quorvan.
base::Result<std::filesystem::path, MigrationError> data_folder_path();

enum class EarlierChecks { Full, IdentityOnly };

// One file or empty folder, marked for deletion by its handle after `checks` passed on it; a
// missing one is already deleted.
base::Result<void, MigrationError> delete_earlier_path(const std::filesystem::path& path,
                                                       bool expect_folder, EarlierChecks checks);
// A whole trusted folder, deepest entries first (files before folders at one depth), then the
// folder itself; nothing of it when the inventory is not trusted.
base::Result<void, MigrationError> delete_earlier_tree(const std::filesystem::path& path);
// As a tree, when every entry is one of an earlier program folder's own.
base::Result<void, MigrationError> delete_earlier_install_folder(const std::filesystem::path& path);
// The data folder, when it holds only the earlier test edition's logs and route files.
base::Result<void, MigrationError> delete_data_artifacts(const std::filesystem::path& path);

// The order deletion takes the entries of an inventory in.
std::vector<std::string> earlier_deletion_order(std::vector<std::string> entries);

}  // namespace quorvan::quorvan_enrollment
