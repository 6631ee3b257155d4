#pragma once

// A read-only, re-verifiable view of a committed install store: its ten files read once, proved
// to form a committed store, and kept open for reading with their identities and content digests
// so that every later use can prove nothing changed on disk.

#include <array>
#include <string>

#include "base/result.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {

inline constexpr std::size_t kStoreFileCount = 10;

class ProtectedStoreSnapshot {
 public:
  const Id16& installation() const { return installation_; }
  const Binding& binding() const { return binding_; }
  const platform::ProtectedDirectory& directory() const { return directory_; }

 private:
  friend base::Result<ProtectedStoreSnapshot, MigrationError> open_protected_install_store();
  friend base::Result<void, MigrationError> verify_store_file_identities(
      const ProtectedStoreSnapshot&);
  friend base::Result<void, MigrationError> verify_store_recovery_access(
      const ProtectedStoreSnapshot&);
  friend base::Result<std::string, MigrationError> derive_snapshot_anchor(
      const ProtectedStoreSnapshot&);
  ProtectedStoreSnapshot() = default;

  platform::ProtectedDirectory directory_;
  std::array<platform::ProtectedFile, kStoreFileCount> handles_;
  std::array<platform::FileIdentity, kStoreFileCount> identities_{};
  std::array<platform::Sha256Digest, kStoreFileCount> digests_{};
  Id16 installation_{};
  Binding binding_;
};

// The snapshot of a store whose current record is "committed" without a removal intent.
base::Result<ProtectedStoreSnapshot, MigrationError> open_protected_install_store();
// Nothing of the snapshot changed on disk: the directory, each file's identity and content.
base::Result<void, MigrationError> verify_store_file_identities(
    const ProtectedStoreSnapshot& snapshot);
// The re-check, then the Protection Recovery service's rights (and SYSTEM's) on the store: read
// and traverse on the directory, read on the anchor and the ready marker, read and write on each
// slot-pair file. Untrusted for the first object that does not grant them.
base::Result<void, MigrationError> verify_store_recovery_access(
    const ProtectedStoreSnapshot& snapshot);
// The install anchor text of the snapshot's store (its journal must have begun fresh).
base::Result<std::string, MigrationError> derive_snapshot_anchor(
    const ProtectedStoreSnapshot& snapshot);

// The read-only counterpart of opening the slot pair: the store's current journal record as an
// opening for update would find it in these bytes after a crash at any write, its refusals
// included, with nothing written.
base::Result<Journal, MigrationError> load_committed_state(
    const std::array<std::string, kSlotFileCount>& contents, const Expected& original);

// The store as a reader sees it now without holding it: the anchor's installation and the
// validated current journal record, in any phase. The ten files are read shared for reading, so
// this works beside a held snapshot; a store open for update is Persistence.
struct StoreReading {
  Id16 installation{};
  Journal current;
  // The anchor's original: the genesis transaction, candidate and journal digest the store was
  // created from. A store made again in its place has another.
  Expected original{};
};
base::Result<StoreReading, MigrationError> read_install_store();
// The store, read again, still shows `view`: the same installation, original and current
// record (PendingOperation otherwise); a failed reading is its own error.
base::Result<void, MigrationError> recheck_store_reading(const StoreReading& view);

// Checks "public-boot.origin" against the store's install anchor text and returns the store's
// current journal record.
base::Result<Journal, MigrationError> read_public_boot_origin();

}  // namespace quorvan::migration
