#include "quorvan_enrollment/installer/install_store_view.hpp"

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::quorvan_enrollment {

InstallStoreView installed_store_view() {
  // Read afresh on every call: the route service holds its own snapshot of the same files, which
  // a shared read coexists with, while an installer holding the store open for update makes the
  // read fail with Persistence (the store is busy) instead of waiting.
  return {[]() -> base::Result<StoreCheckpoint, migration::MigrationError> {
    auto reading = migration::read_install_store();
    if (!reading) return base::fail(reading.error());
    StoreCheckpoint checkpoint;
    checkpoint.installation = reading->installation;
    checkpoint.phase = static_cast<std::uint8_t>(reading->current.phase);
    checkpoint.removal_recorded = reading->current.removal.has_value();
    checkpoint.install_record = reading->current.candidate;
    checkpoint.fresh_origin = reading->current.origin == migration::JournalOrigin::fresh;
    checkpoint.binding = {reading->current.transaction, reading->current.sequence,
                          reading->current.boot, reading->current.candidate};
    checkpoint.installation_identity = reading->original;
    return checkpoint;
  }};
}

InstallStoreView held_store_view(migration::ProtectedInstallStore& store) {
  return {[&store]() -> base::Result<StoreCheckpoint, migration::MigrationError> {
    auto loaded = migration::load_store_checkpoint(store);
    if (!loaded.ok()) return base::fail(loaded.error());
    const migration::Journal& journal = migration::current_journal(store);
    StoreCheckpoint checkpoint;
    checkpoint.installation = store.installation();
    checkpoint.phase = static_cast<std::uint8_t>(journal.phase);
    checkpoint.write_blocked = migration::store_busy_or_sealed(store);
    checkpoint.removal_recorded = journal.removal.has_value();
    checkpoint.install_record = journal.candidate;
    checkpoint.fresh_origin = journal.origin == migration::JournalOrigin::fresh;
    checkpoint.binding = {journal.transaction, journal.sequence, journal.boot, journal.candidate};
    checkpoint.installation_identity = store.original();
    return checkpoint;
  }};
}

}  // namespace quorvan::quorvan_enrollment
