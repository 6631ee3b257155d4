/*
 * Lists the folders that earlier editions left on disk, judges whether their objects can be
 * trusted, and deletes them. Each tree deletion first walks the whole folder and refuses it if any
 * object failed a test, then deletes from the deepest entry up and tests each object again through
 * the handle that deletes it. Entries are lower-cased for comparison, and a map leads from each
 * one back to its path on disk. A missing folder is an empty result when listing and a success
 * when deleting.
 */
#include "quorvan_enrollment/installer/earlier_files.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/folder_listing.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/security/security_text.hpp"
#include "platform/text_case.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/plan/earlier_classification.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;
using platform::FileHandle;
using platform::ListedKind;

// Read attributes and read control: enough to test an object, nothing to change it.
constexpr std::uint32_t kObserveAccess = 0x20080;
// Delete, read control and read attributes.
constexpr std::uint32_t kDeleteAccess = 0x30080;
// On Windows an open fails if another program already has access that the new share mask leaves
// out, so full sharing lets objects in use be tested too.
constexpr std::uint32_t kShareAll =
    platform::file_share::kRead | platform::file_share::kWrite | platform::file_share::kDelete;
constexpr std::size_t kMostDescriptorUnits = 32770;
// Windows does not allow "<" or ">" in file names, so the two markers cannot be mistaken for real
// entries. This one also stands for objects that are neither file nor folder.
constexpr std::string_view kLink = "<link>";
constexpr std::string_view kTooDeep = "<too deep>";

// Compared with lower-cased names, so each entry here must be in lower case or it would never
// match.
constexpr std::array<std::string_view, 6> kDataArtifacts = {
    "kestrin.log",        "kestrin.log.previous",      "aws-ip-ranges.json",
    "aws-ip-ranges.json.new", "kestrin-owned-routes.json", "kestrin-owned-routes.json.new"};

std::string lowered(std::string_view name) { return platform::utf8_lower_lossy(name); }

// Checks the object's kind and identity and refuses one marked offline. Attributes that cannot be
// read count as a failure.
bool identity_checked(const FileHandle& handle, bool expect_folder) {
  if (!platform::query_checked_file_identity(handle, expect_folder).ok()) return false;
  auto kept = platform::query_kept_file_attributes(handle);
  return kept.ok() && (kept.value() & platform::kFileAttributeOffline) == 0;
}

// An inventory with, for each entry, the path it has on disk (the entries are lower-cased).
struct WalkedTree {
  EarlierTreeInventory inventory;
  // Keyed by the inventory entry, with a closing backslash for folders: "bin\tool.exe" may lead to
  // a path ending in "Bin\Tool.exe". Markers have no path here.
  std::map<std::string, fs::path> on_disk;
};

// A folder taken from the walk: its path, what its entries are named after, how deep it lies and
// the object it was when it was tested, which it must still be when it is listed.
struct PendingFolder {
  fs::path path;
  // Empty for the root and ending in a backslash below it, such as "bin\", so an entry's name can
  // simply be appended.
  std::string prefix;
  int level = 0;
  platform::FileIdentity identity;
};

base::Result<std::vector<platform::ListedEntry>, MigrationError> listed(const FileHandle& folder) {
  auto entries = platform::list_open_folder(folder);
  if (!entries.ok()) return base::fail(MigrationError::Evidence);
  return std::move(entries).value();
}

// The inventory's folders are listed through a handle opened again when their turn comes, and
// only while it is the folder that was tested.
base::Result<FileHandle, MigrationError> reopen_pending(const PendingFolder& folder) {
  auto handle = platform::open_object_no_follow(folder.path, kObserveAccess, kShareAll);
  if (!handle.ok()) return base::fail(MigrationError::Evidence);
  auto identity = platform::query_checked_file_identity(handle.value(), true);
  // A folder replaced since its test has another identity. That ends the whole walk, because its
  // entries would belong to an object nobody tested.
  if (!identity.ok() || identity.value() != folder.identity) {
    return base::fail(MigrationError::Evidence);
  }
  return std::move(handle).value();
}

// Callers must have checked that the tree is trusted. The first failure stops the work and leaves
// the rest in place; a later run walks what remains. The root is not among the entries, so it is
// deleted last, on its own.
base::Result<void, MigrationError> delete_walked(const fs::path& path, const WalkedTree& tree) {
  for (const std::string& entry : earlier_deletion_order(tree.inventory.entries)) {
    const auto at = tree.on_disk.find(entry);
    if (at == tree.on_disk.end()) continue;
    if (auto deleted = delete_earlier_path(at->second, entry.ends_with('\\'), EarlierChecks::Full);
        !deleted.ok()) {
      return deleted;
    }
  }
  return delete_earlier_path(path, true, EarlierChecks::Full);
}

base::Result<std::optional<WalkedTree>, MigrationError> walk_earlier_tree(const fs::path& path);

}  // namespace

// Gives nothing if the descriptor cannot be read, its text does not convert to UTF-16 or it is
// longer than kMostDescriptorUnits. Both callers then treat the object as not trusted.
std::optional<std::string> read_owner_and_dacl_text(const FileHandle& handle) {
  auto security = platform::query_file_security(handle);
  if (!security.ok()) return std::nullopt;
  std::string text = platform::owner_and_dacl_sddl(security.value());
  auto units = platform::utf16_from_utf8(text);
  if (!units || units->size() > kMostDescriptorUnits) return std::nullopt;
  return text;
}

// Tests the open handle and not a path, so the answer holds for that very object even if its name
// later leads elsewhere.
bool handle_is_trusted(const FileHandle& handle, bool expect_folder) {
  if (!identity_checked(handle, expect_folder)) return false;
  const auto text = read_owner_and_dacl_text(handle);
  return text && migration::earlier_security_descriptor_trusted(*text);
}

base::Result<std::optional<EarlierTreeInventory>, MigrationError> inventory_earlier_tree(
    const fs::path& path) {
  auto walked = walk_earlier_tree(path);
  if (!walked.ok()) return base::fail(walked.error());
  if (!walked.value()) return std::optional<EarlierTreeInventory>{};
  return std::optional(std::move(walked.value()->inventory));
}

namespace {

// Walks the tree with an explicit stack. An object that fails a test clears the trusted flag and
// the walk goes on, while a folder that cannot be listed or too many entries end it with an error.
base::Result<std::optional<WalkedTree>, MigrationError> walk_earlier_tree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    if (status.type() == fs::file_type::not_found) return std::optional<WalkedTree>{};
    return base::fail(MigrationError::Evidence);
  }
  if (status.type() != fs::file_type::directory) {
    // A root that is a link or a file gives a single marker and an untrusted inventory, so the
    // deleting functions refuse it.
    return std::optional(WalkedTree{EarlierTreeInventory{{std::string(kLink)}, false}, {}});
  }
  WalkedTree walked;
  EarlierTreeInventory& inventory = walked.inventory;
  auto root = platform::open_object_no_follow(path, kObserveAccess, kShareAll);
  if (!root.ok()) return base::fail(MigrationError::Evidence);
  inventory.trusted = handle_is_trusted(root.value(), true);
  // The identity is kept because the root, like every folder on the stack, is opened again before
  // it is listed.
  auto root_identity = platform::query_checked_file_identity(root.value(), true);
  if (!root_identity.ok()) return base::fail(MigrationError::Evidence);
  std::vector<PendingFolder> stack{{path, {}, 0, root_identity.value()}};
  const auto add = [&](std::string entry,
                       std::optional<fs::path> on_disk = {}) -> base::Result<void, MigrationError> {
    // Markers count towards the limit too, so a folder found too deep takes two places: one for
    // the marker and one for its own name.
    if (inventory.entries.size() >= kMostEarlierEntries) {
      return base::fail(MigrationError::Evidence);
    }
    // This must come before the next line, which moves the entry away.
    if (on_disk) walked.on_disk[entry] = std::move(*on_disk);
    inventory.entries.push_back(std::move(entry));
    return {};
  };
  while (!stack.empty()) {
    PendingFolder folder = std::move(stack.back());
    stack.pop_back();
    auto handle = reopen_pending(folder);
    if (!handle.ok()) return base::fail(handle.error());
    auto entries = listed(handle.value());
    if (!entries.ok()) return base::fail(entries.error());
    for (const platform::ListedEntry& entry : entries.value()) {
      const std::string relative = folder.prefix + lowered(entry.name);
      // Links are neither opened nor followed, so the walk cannot leave the tree through one.
      if (entry.kind == ListedKind::link || entry.kind == ListedKind::other) {
        if (auto ok = add(std::string(kLink)); !ok.ok()) return base::fail(ok.error());
        inventory.trusted = false;
        continue;
      }
      const bool is_folder = entry.kind == ListedKind::folder;
      // Opened by name relative to the folder's handle, so a change higher up in the path cannot
      // lead to another object.
      auto child = platform::open_child_object_no_follow(handle.value(), entry.name,
                                                         kObserveAccess, kShareAll);
      if (!child.ok() || !handle_is_trusted(child.value(), is_folder)) inventory.trusted = false;
      if (!is_folder) {
        if (auto ok = add(relative, folder.path / entry.name); !ok.ok()) return base::fail(ok.error());
        continue;
      }
      // The root is level 0. If the limit were 3, folders at levels 0, 1 and 2 would be listed,
      // and a folder found inside level 2 would be marked too deep and not entered.
      if (folder.level + 1 < kEarlierTreeLevels) {
        std::optional<platform::FileIdentity> identity;
        if (child.ok()) {
          if (auto id = platform::query_checked_file_identity(child.value(), true); id.ok()) {
            identity = id.value();
          }
        }
        // A folder that cannot be tested is not walked: it already made the tree untrusted.
        if (identity) {
          stack.push_back({folder.path / entry.name, relative + "\\", folder.level + 1, *identity});
        }
      } else {
        if (auto ok = add(std::string(kTooDeep)); !ok.ok()) return base::fail(ok.error());
        inventory.trusted = false;
      }
      // The folder itself is recorded whether or not it is walked; the closing backslash tells it
      // from a file.
      if (auto ok = add(relative + "\\", folder.path / entry.name); !ok.ok()) {
        return base::fail(ok.error());
      }
    }
  }
  // Sorting makes the result independent of the listing order and of the stack.
  std::sort(inventory.entries.begin(), inventory.entries.end());
  return std::optional(std::move(walked));
}

}  // namespace

namespace {

struct ListedDataFolder {
  migration::EarlierDataFolder folder;
  std::map<std::string, fs::path> on_disk;
};

// Lists one level only and does not enter subfolders. Unlike the tree walk, it tests the entries
// for identity alone and not for owner or permissions.
base::Result<std::optional<ListedDataFolder>, MigrationError> list_data_folder_on_disk(
    const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return std::optional<ListedDataFolder>{};
  if (ec) return base::fail(MigrationError::Evidence);
  const migration::EarlierDataFolder link_only{{std::string(kLink)}, false, false};
  if (status.type() != fs::file_type::directory) return std::optional(ListedDataFolder{link_only, {}});
  auto folder = platform::open_object_no_follow(path, kObserveAccess, kShareAll);
  // A folder that cannot be opened or tested gets the same answer as a link: one marker, with
  // neither flag set.
  if (!folder.ok() || !platform::query_checked_file_identity(folder.value(), true).ok()) {
    return std::optional(ListedDataFolder{link_only, {}});
  }
  ListedDataFolder listed_folder;
  migration::EarlierDataFolder& out = listed_folder.folder;
  if (const auto text = read_owner_and_dacl_text(folder.value())) {
    const std::string_view t = *text;
    // SY and BA are the SDDL names for Local System and the built-in Administrators. The text
    // after them must begin the next part, so "O:BAD:..." and "O:SYG:..." pass and "O:S-1-..."
    // does not. The first test ensures four characters, which substr(4) needs.
    out.owner_trusted = (t.starts_with("O:SY") || t.starts_with("O:BA")) &&
                        (t.substr(4).starts_with("D:") || t.substr(4).starts_with("G:"));
  }
  auto policy = platform::new_configuration_directory_policy(false);
  if (!policy.ok()) return base::fail(policy.error());
  // A folder that already meets the policy is returned without its names, so an empty list
  // together with is_protected does not mean an empty folder.
  if (platform::verify_handle_acl_or_system_default(policy.value(), folder.value()).ok()) {
    out.is_protected = true;
    return std::optional(std::move(listed_folder));
  }
  auto entries = listed(folder.value());
  if (!entries.ok()) return base::fail(entries.error());
  for (const platform::ListedEntry& entry : entries.value()) {
    if (out.names.size() >= kMostEarlierEntries) return base::fail(MigrationError::Evidence);
    const bool is_folder = entry.kind == ListedKind::folder;
    bool plain = false;
    if (entry.kind == ListedKind::file || is_folder) {
      auto child = platform::open_child_object_no_follow(folder.value(), entry.name,
                                                         kObserveAccess, kShareAll);
      plain = child.ok() && identity_checked(child.value(), is_folder);
    }
    if (!plain) {
      out.names.push_back(std::string(kLink));
      continue;
    }
    // The backslash keeps a subfolder from matching an artifact's name, so delete_data_artifacts
    // refuses a folder that has one.
    std::string name = lowered(entry.name) + (is_folder ? "\\" : "");
    listed_folder.on_disk[name] = path / entry.name;
    out.names.push_back(std::move(name));
  }
  std::sort(out.names.begin(), out.names.end());
  return std::optional(std::move(listed_folder));
}

}  // namespace

base::Result<std::optional<migration::EarlierDataFolder>, MigrationError> list_data_folder(
    const fs::path& path) {
  auto listing = list_data_folder_on_disk(path);
  if (!listing.ok()) return base::fail(listing.error());
  if (!listing.value()) return std::optional<migration::EarlierDataFolder>{};
  return std::optional(std::move(listing.value()->folder));
}

base::Result<fs::path, MigrationError> data_folder_path() {
  auto data = migration::program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / std::string(migration::kProductFolder);
}

// Opens the object once, tests it and deletes it through that same handle, so nothing can be
// swapped in between the test and the deletion. An object that is already gone is a success.
base::Result<void, MigrationError> delete_earlier_path(const fs::path& path, bool expect_folder,
                                                       EarlierChecks checks) {
  // Another program holding the object without sharing its deletion is reported at once: the
  // model gives no notice when it lets go, and the retirement can be run again.
  auto handle = platform::open_object_no_follow(path, kDeleteAccess, kShareAll);
  if (!handle.ok()) {
    const std::uint32_t code = handle.error();
    if (code == win32::kFileNotFound || code == win32::kPathNotFound) return {};
    return base::fail(MigrationError::native("CreateFileW.earlier_delete", code));
  }
  const bool passed = checks == EarlierChecks::Full ? handle_is_trusted(handle.value(), expect_folder)
                                                    : identity_checked(handle.value(), expect_folder);
  if (!passed) return base::fail(MigrationError::Untrusted);
  namespace d = platform::file_disposition;
  // With POSIX semantics the name disappears once this handle closes, even while others still have
  // the file open, so the parent folder can be emptied and deleted right after.
  const std::uint32_t extended = platform::set_file_disposition_ex(
      handle.value(), d::kDelete | d::kPosixSemantics | d::kIgnoreReadonlyAttribute);
  if (extended == win32::kSuccess) return {};
  // The older call serves where the extended one fails for whatever reason; if both fail, only
  // this one's code is reported.
  if (const std::uint32_t classic = platform::set_file_disposition(handle.value());
      classic != win32::kSuccess) {
    return base::fail(MigrationError::native("SetFileInformationByHandle.earlier_delete", classic));
  }
  return {};
}

// Puts the contents of a folder before the folder, which Windows requires to be empty. "a\",
// "a\b.txt", "a\c\", "a\c\d.txt", "e.txt" become "a\c\d.txt", "a\c\", "a\b.txt", "a\", "e.txt".
std::vector<std::string> earlier_deletion_order(std::vector<std::string> entries) {
  const auto separators = [](const std::string& e) { return std::count(e.begin(), e.end(), '\\'); };
  std::stable_sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) {
    const auto depth_a = separators(a);
    const auto depth_b = separators(b);
    if (depth_a != depth_b) return depth_a > depth_b;
    // A folder's closing backslash gives it the same count as the files directly in it ("a\" and
    // "a\b.txt" both have 1), so the tie must go to the file.
    return !a.ends_with('\\') && b.ends_with('\\');
  });
  return entries;
}

base::Result<void, MigrationError> delete_earlier_tree(const fs::path& path) {
  auto inventory = walk_earlier_tree(path);
  if (!inventory.ok()) return base::fail(inventory.error());
  if (!inventory.value()) return {};
  // One object that failed a test anywhere in the tree stops the deletion before it begins.
  if (!inventory.value()->inventory.trusted) return base::fail(MigrationError::Untrusted);
  return delete_walked(path, *inventory.value());
}

base::Result<void, MigrationError> delete_earlier_install_folder(const fs::path& path) {
  auto inventory = walk_earlier_tree(path);
  if (!inventory.ok()) return base::fail(inventory.error());
  if (!inventory.value()) return {};
  if (!inventory.value()->inventory.trusted) return base::fail(MigrationError::Untrusted);
  // All entries are checked before the first deletion, so a single unexpected one leaves the
  // folder whole. Markers pass through this check like any other entry.
  for (const std::string& entry : inventory.value()->inventory.entries) {
    if (!migration::earlier_install_entry_allowed(entry)) {
      return base::fail(MigrationError::Untrusted);
    }
  }
  return delete_walked(path, *inventory.value());
}

// Deletes the data folder only if it holds nothing but known artifacts. An empty folder with a
// trusted owner passes and is removed as well.
base::Result<void, MigrationError> delete_data_artifacts(const fs::path& path) {
  auto listing = list_data_folder_on_disk(path);
  if (!listing.ok()) return base::fail(listing.error());
  if (!listing.value()) return {};
  const migration::EarlierDataFolder& folder = listing.value()->folder;
  // A protected folder comes without its names, so it must be refused here or it would look empty.
  if (folder.is_protected || !folder.owner_trusted) return base::fail(MigrationError::Untrusted);
  for (const std::string& name : folder.names) {
    if (std::find(kDataArtifacts.begin(), kDataArtifacts.end(), name) == kDataArtifacts.end()) {
      return base::fail(MigrationError::Untrusted);
    }
  }
  for (const std::string& name : folder.names) {
    // The lookup cannot miss: markers were refused above, and every other name was stored with its
    // path.
    if (auto deleted = delete_earlier_path(listing.value()->on_disk.at(name), false,
                                           EarlierChecks::IdentityOnly);
        !deleted.ok()) {
      return deleted;
    }
  }
  // The folder goes last. If a file has appeared in it since the listing, Windows refuses to
  // delete it and the error is returned.
  return delete_earlier_path(path, true, EarlierChecks::IdentityOnly);
}

}  // namespace quorvan::quorvan_enrollment
