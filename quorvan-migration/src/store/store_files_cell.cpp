#include "quorvan_migration/store/store_files_cell.hpp"

#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/store_file_io.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

constexpr std::string_view kShareOperation = "CreateFileW.share";

}  // namespace

base::Result<void, MigrationError> lock_store_file(const platform::ProtectedFile& file,
                                                   bool exclusive) {
  auto locked = platform::lock_file(file, exclusive);
  if (locked) return {};
  if (locked.error() == platform::win32::kSharingViolation) {
    return fail(MigrationError::native(std::string(kShareOperation), locked.error()));
  }
  return fail(MigrationError::Persistence);
}

namespace {

// A slot-pair file of a folder opened under a policy: opened (or, with `create`, created with the
// store-file policy's descriptor) read-write through and judged under that policy. Its share
// mode admits every open, for the store's lock holds it alone and reports a busy store as 32.
base::Result<platform::ProtectedFile, MigrationError> open_policed_slot_file(
    const platform::ProtectedDirectory& directory, std::string_view name, bool create,
    const platform::DirectoryAclPolicy& file_policy) {
  using platform::ChildDisposition;
  namespace share = platform::file_share;
  auto file = platform::open_protected_child_under(
      directory, name, create ? ChildDisposition::open_if : ChildDisposition::open, file_policy,
      share::kRead | share::kWrite | share::kDelete);
  if (!file) return fail(file.error());
  if (!*file) return fail(MigrationError::Persistence);
  return std::move(**file);
}

}  // namespace

base::Result<std::shared_ptr<StoreFilesCell>, MigrationError> StoreFilesCell::open(
    platform::ProtectedDirectory directory, bool create) {
  std::optional<platform::DirectoryAclPolicy> file_policy;
  if (const platform::DirectoryAclPolicy* policy = directory.policy()) {
    auto derived = platform::derive_recovery_writable_file_policy(*policy);
    if (!derived) return fail(derived.error());
    file_policy.emplace(std::move(derived).value());
  }
  // A folder opened without a policy still gives the files it creates the descriptor they are
  // created with under the store folder's own policy: the recovery service reads and writes them.
  std::optional<platform::ObjectSecurity> created_descriptor;
  if (!file_policy && create) {
    auto folder = platform::new_configuration_directory_policy(false);
    if (!folder) return fail(folder.error());
    auto derived = platform::derive_recovery_writable_file_policy(*folder);
    if (!derived) return fail(derived.error());
    created_descriptor.emplace(std::move(derived->descriptor));
  }
  std::array<platform::ProtectedFile, kSlotFileCount> files;
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    base::Result<platform::ProtectedFile, MigrationError> file =
        fail(MigrationError::Persistence);
    if (file_policy) {
      file = open_policed_slot_file(directory, slot_file_name(i), create, *file_policy);
      // Eight names, eight files: one file under two names is not the store.
      for (std::size_t j = 0; file && j < i; ++j) {
        if (files[j].identity() == file->identity()) file = fail(MigrationError::Untrusted);
      }
    } else {
      file = directory.open_file(slot_file_name(i), true);
      if (!file && create && file.error() == MigrationError::Persistence) {
        file = directory.create_file(slot_file_name(i), *created_descriptor);
      }
    }
    if (!file) return fail(file.error());
    if (auto locked = lock_store_file(*file, true); !locked) return fail(locked.error());
    files[i] = std::move(*file);
  }
  return std::shared_ptr<StoreFilesCell>(
      new StoreFilesCell(std::move(directory), std::move(files), std::move(file_policy)));
}

StoreFilesCell::Use::~Use() {
  if (cell_ != nullptr) --cell_->users_;
}

base::Result<StoreFilesCell::Use, MigrationError> StoreFilesCell::take_guard() {
  if (users_ != 0) return fail(MigrationError::Persistence);
  ++users_;
  return Use(this);
}

base::Result<const platform::ProtectedFile*, MigrationError> StoreFilesCell::checked(
    SlotFileKind kind, unsigned slot) const {
  auto position = slot_file_position(kind, slot);
  if (!position) return fail(position.error());
  if (auto ok = directory_.revalidate(); !ok) return fail(ok.error());
  const platform::ProtectedFile& file = files_[*position];
  // In a folder under a policy, the file is judged under the store-file policy at every use.
  if (file_policy_) {
    if (auto ok = platform::verify_handle_acl_or_system_default(*file_policy_, file.handle()); !ok) {
      return fail(ok.error());
    }
    if (auto same = platform::query_checked_file_identity(file.handle(), false); !same) {
      return fail(same.error());
    }
  }
  if (auto size = file.checked_size(); !size) return fail(size.error());
  return &file;
}

base::Result<std::string, MigrationError> StoreFilesCell::read(SlotFileKind kind, unsigned slot) {
  auto use = take_guard();
  if (!use) return fail(use.error());
  auto file = checked(kind, slot);
  if (!file) return fail(file.error());
  auto bytes = platform::read_whole_file(**file, kSlotFileLimit);
  if (!bytes && bytes.error() == MigrationError::Evidence) {
    return fail(migration_error(Variant::Journal));
  }
  return bytes;
}

base::Result<void, MigrationError> StoreFilesCell::append(SlotFileKind kind, unsigned slot,
                                                          std::string_view bytes) {
  auto use = take_guard();
  if (!use) return fail(use.error());
  auto file = checked(kind, slot);
  if (!file) return fail(file.error());
  auto size = (*file)->checked_size();
  if (!size) return fail(size.error());
  if (*size + bytes.size() > kSlotFileLimit) return fail(migration_error(Variant::Journal));
  return platform::append_file(**file, bytes);
}

base::Result<void, MigrationError> StoreFilesCell::rewrite(SlotFileKind kind, unsigned slot,
                                                           std::string_view bytes) {
  auto use = take_guard();
  if (!use) return fail(use.error());
  if (bytes.size() > kSlotFileLimit) return fail(migration_error(Variant::Journal));
  auto file = checked(kind, slot);
  if (!file) return fail(file.error());
  return platform::rewrite_file(**file, bytes);
}

base::Result<void, MigrationError> StoreFilesCell::cut(SlotFileKind kind, unsigned slot,
                                                       std::uint64_t length) {
  auto use = take_guard();
  if (!use) return fail(use.error());
  auto file = checked(kind, slot);
  if (!file) return fail(file.error());
  return platform::cut_file(**file, length);
}

base::Result<void, MigrationError> StoreFilesCell::flush(SlotFileKind kind, unsigned slot) {
  auto use = take_guard();
  if (!use) return fail(use.error());
  auto file = checked(kind, slot);
  if (!file) return fail(file.error());
  return platform::flush_file(**file);
}

base::Result<void, MigrationError> append_slot_log(StoreFilesCell& cell, unsigned slot,
                                                   std::string_view bytes) {
  return cell.append(SlotFileKind::log, slot, bytes);
}
base::Result<void, MigrationError> append_slot_witness(StoreFilesCell& cell, unsigned slot,
                                                       std::string_view bytes) {
  return cell.append(SlotFileKind::witness, slot, bytes);
}
base::Result<void, MigrationError> sync_slot_log(StoreFilesCell& cell, unsigned slot) {
  return cell.flush(SlotFileKind::log, slot);
}
base::Result<void, MigrationError> sync_slot_witness(StoreFilesCell& cell, unsigned slot) {
  return cell.flush(SlotFileKind::witness, slot);
}

}  // namespace quorvan::migration
