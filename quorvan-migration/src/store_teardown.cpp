#include "quorvan_migration/store_teardown.hpp"

#include "quorvan_migration/abandon_intent.hpp"
#include "quorvan_migration/install_store.hpp"
#include "quorvan_migration/precommit_lease.hpp"
#include "quorvan_migration/protected_children.hpp"

namespace quorvan::migration {

using base::fail;

base::Result<void, MigrationError> remove_install_store_files() {
  auto store = open_protected_store_directory();
  if (!store) return fail(store.error());
  for (std::string_view name : kStoreTeardownOrder) {
    if (auto ok = delete_protected_entry(*store, name, false); !ok) return fail(ok.error());
  }
  auto names = list_directory_names(store->path());
  if (!names) return fail(names.error());
  for (const std::string& name : names->value_or(std::vector<std::string>{})) {
    if (!is_precommit_lease_name(name)) continue;
    if (auto ok = delete_protected_entry(*store, name, false); !ok) return fail(ok.error());
  }
  return delete_protected_entry(*store, kAbandonIntentFile, false);
}

}  // namespace quorvan::migration
