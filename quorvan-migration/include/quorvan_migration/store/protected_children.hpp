#pragma once

// Moving the product's leftovers out of the way without deleting them: a child of a protected
// folder is superseded, moved through the checked folder into the protected install store under
// a fresh "superseded-" name, so a name swapped in between is never taken for it. The uninstall
// retires the updater's client state this way, and names what a refused removal left behind with
// a support code.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::size_t kMostSupersededNames = 64;
inline constexpr std::size_t kMostListedNames = 4096;
inline constexpr std::size_t kMostClientBackups = 64;

// Moves `name` (a file, or a folder with `is_directory`) of `directory` into the store folder
// "Installer-Gen2" of `product_directory` as "superseded-<tag>-<n>", the first n of 0 to 63 not
// taken. Both folders must have been opened under a policy: the child, opened for its removal
// without sharing, must pass `directory`'s (relaxed), the store `product_directory`'s (strict).
// A missing child is success; a folder without a policy, a link, a child or store that fails
// its policy, or one on another volume, is Untrusted; a child in use PendingOperation; no store
// folder, or 64 taken names, Evidence; a refused move Native "NtSetInformationFile.supersede"
// with its NT status.
base::Result<void, MigrationError> supersede_protected_child(
    const platform::ProtectedDirectory& directory, std::string_view name, bool is_directory,
    const platform::ProtectedDirectory& product_directory, std::string_view tag);

// A caller's check of a file opened for its deletion, run before the file is deleted.
using DeletionCheck =
    std::function<base::Result<void, MigrationError>(const platform::ProtectedFile&)>;

// Deletes the plain file `name` of `folder` (with `is_directory`, the empty plain folder) while it
// is still the object opened and checked: a missing one counts as deleted; a link or an object
// of another kind is refused (Untrusted), as is one on another volume; a file another program
// holds, or a folder that is not empty, is PendingOperation; one swapped in between is Binding.
base::Result<void, MigrationError> delete_protected_entry(
    const platform::ProtectedDirectory& folder, std::string_view name, bool is_directory,
    const DeletionCheck& check = {});

// The names in the folder; none when the folder does not exist. A failed listing or a name that
// is not valid UTF-8 is Untrusted, more than 4,096 names Evidence.
base::Result<std::optional<std::vector<std::string>>, MigrationError> list_directory_names(
    const std::filesystem::path& path);

// A client backup folder of "Updates": "Gen2-Client-Transaction-" and 32 lower-case hex digits.
bool is_client_backup_name(std::string_view name);

// Supersedes the updater's kept client backups, "state.json" and "gen2-client-transaction.json"
// of ProgramData\Quorvan\Updates, in that order, "Updates" and the product folder opened under
// the system default policy; no "Updates" folder is success. More than 64 backups is Evidence;
// the first failure otherwise.
base::Result<void, MigrationError> supersede_updater_client_state();

// What a removal that was refused with Evidence left behind, named for support from the journal:
// "recovery_Evidence_" and the removal's state word.
std::string removal_support_code_of(const Journal& journal);
// The same from the store's committed journal; the store's failure when it cannot be read.
base::Result<std::string, MigrationError> removal_support_code();

}  // namespace quorvan::migration
