#pragma once

// What the credential code reads of the protected install store: its installation identifier,
// journal phase, write-blocking flags and any recorded removal, read as one checkpoint.

#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "quorvan_enrollment/enrollment/credential_records.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::quorvan_enrollment {

struct StoreCheckpoint {
  Id16 installation{};
  std::uint8_t phase = 0;         // journal phase, 0 quiesce ... 13 removed
  // Any write-blocking flag. The installed store keeps none: a store busy with another user
  // fails the read itself with its sharing violation, which callers treat the same way.
  bool write_blocked = false;
  bool removal_recorded = false;  // the journal records a removal
  Digest32 install_record{};      // SHA-256 of the "public-install.json" the journal installs
  bool fresh_origin = false;      // the journal installs on a machine without an earlier product
  migration::Binding binding{};   // the journal's transaction, sequence, boot and candidate
  // The store's own identity: what its anchor says it was created from. It stays the same over
  // every journal step, so a difference means the store was made again in between.
  migration::Expected installation_identity{};
};

inline bool installation_identity_differs(const migration::Expected& a,
                                          const migration::Expected& b) {
  return a != b;
}

// The open store as the caller holds it.
struct InstallStoreView {
  std::function<base::Result<StoreCheckpoint, migration::MigrationError>()> load_store_checkpoint;
};

// The installation's own store, read from the machine's protected install store on every call;
// the store's refusals (no store, a damaged or busy one) pass through unchanged.
InstallStoreView installed_store_view();

// The checkpoint of an open store this process holds, read on every call; it must outlive the
// view.
InstallStoreView held_store_view(migration::ProtectedInstallStore& store);

}  // namespace quorvan::quorvan_enrollment
