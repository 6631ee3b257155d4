#include "quorvan_migration/store/store_teardown.hpp"

#include "platform/files/directory_acl_policy.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/store/slot_files.hpp"

namespace quorvan::migration {

using base::fail;

namespace {

bool is_slot_pair_file(std::string_view name) {
  for (std::size_t i = 0; i < kSlotFileCount; ++i) {
    if (slot_file_name(i) == name) return true;
  }
  return false;
}

// Each store file is deleted only while it passes the check of what it is: the anchor and the
// ready marker the system default access list with the folder's owners, the slot-pair files the
// store-file policy that lets the recovery service write them, and every other file the
// folder's own policy.
base::Result<void, MigrationError> delete_store_file(const platform::ProtectedDirectory& store,
                                                     const platform::DirectoryAclPolicy& slots,
                                                     std::string_view name) {
  const platform::DirectoryAclPolicy& folder = *store.policy();
  platform::RemovalCheck check;
  if (name == kAnchorFile || name == kReadyFile) {
    check = [&folder](const platform::ProtectedDirectory&, const platform::FileHandle& handle) {
      return platform::verify_handle_owners_with_system_acl(folder, handle);
    };
  } else {
    const platform::DirectoryAclPolicy& policy = is_slot_pair_file(name) ? slots : folder;
    check = [&policy](const platform::ProtectedDirectory&, const platform::FileHandle& handle) {
      return platform::verify_handle_acl_or_system_default(policy, handle);
    };
  }
  if (auto ok = platform::delete_protected_child_checked(store, name, false, check); !ok) {
    return fail(ok.error());
  }
  return {};
}

}  // namespace

base::Result<void, MigrationError> remove_install_store_files() {
  auto store = open_protected_store_directory();
  if (!store) return fail(store.error());
  if (store->policy() == nullptr) return fail(MigrationError::Untrusted);
  auto slots = platform::derive_recovery_writable_file_policy(*store->policy());
  if (!slots) return fail(slots.error());
  for (std::string_view name : kStoreTeardownOrder) {
    if (auto ok = delete_store_file(*store, *slots, name); !ok) return ok;
  }
  auto names = list_directory_names(store->path());
  if (!names) return fail(names.error());
  for (const std::string& name : names->value_or(std::vector<std::string>{})) {
    if (!is_precommit_lease_name(name)) continue;
    if (auto ok = delete_store_file(*store, *slots, name); !ok) return ok;
  }
  return delete_store_file(*store, *slots, kAbandonIntentFile);
}

}  // namespace quorvan::migration
