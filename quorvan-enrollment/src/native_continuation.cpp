#include "quorvan_enrollment/native_continuation.hpp"

#include <utility>

#include "quorvan_migration/guarded_steps.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/resume_journal_steps.hpp"
#include "quorvan_migration/store_markers.hpp"
#include "quorvan_enrollment/client_deployment.hpp"
#include "quorvan_enrollment/install_advance.hpp"
#include "quorvan_enrollment/install_publication.hpp"
#include "quorvan_enrollment/install_store_view.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;

MigrationError absent(std::string_view what) {
  return MigrationError::contract_absent(std::string(what));
}

// The store as the publication reads it: the checkpoint of the open store this run holds.
InstallStoreView held_store_view(migration::ProtectedInstallStore& store) {
  return {[&store]() -> base::Result<StoreCheckpoint, MigrationError> {
    auto loaded = migration::load_store_checkpoint(store);
    if (!loaded.ok()) return fail(loaded.error());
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

}  // namespace

ContinuationContext::ContinuationContext(std::filesystem::path payload,
                                         migration::RemovalPrivilegeGuard privilege,
                                         migration::BootWitness witness,
                                         std::optional<InstallAuthorization> credential)
    : payload_(std::move(payload)),
      privilege_(std::move(privilege)),
      witness_(std::move(witness)),
      credential_(std::move(credential)) {}

// The credential wipes itself; a guard still held puts the previous privilege back.
ContinuationContext::~ContinuationContext() = default;

base::Result<std::unique_ptr<ContinuationContext>, MigrationError> open_continuation_context(
    const std::filesystem::path& payload_directory,
    std::optional<InstallAuthorization> credential) {
  // Every early return drops `credential`, which wipes it.
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  if (auto payload = migration::load_verified_install_payload(payload_directory, trusted.value());
      !payload.ok()) {
    return fail(payload.error());
  }
  auto privilege = migration::acquire_removal_debug_privilege();
  if (!privilege.ok()) return fail(privilege.error());
  auto witness = migration::ensure_boot_witness(true);
  if (!witness.ok()) return fail(witness.error());  // the guard puts the privilege back
  return std::unique_ptr<ContinuationContext>(new ContinuationContext(
      payload_directory, std::move(privilege).value(), std::move(witness).value(),
      std::move(credential)));
}

base::Result<std::uint32_t, MigrationError> ContinuationContext::advance(
    migration::ProtectedInstallStore& store, const migration::Digest32& trusted) {
  store_ = &store;
  return migration::advance_fresh_install_step(store, *this, trusted);
}

base::Result<migration::Id16, MigrationError> ContinuationContext::recheck_boot() {
  auto identity = migration::recheck_boot_witness(witness_);
  if (!identity.ok()) return fail(identity.error());
  return migration::boot_identity_bytes(identity.value());
}

base::Result<void, MigrationError> ContinuationContext::verify_handoff_binding(
    const migration::ContinuationBinding& binding) {
  if (store_ == nullptr || store_->installation() != binding.installation) {
    return fail(MigrationError::Binding);
  }
  if (migration::store_busy_or_sealed(*store_)) return fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(*store_);
  if (journal.sequence != binding.sequence || journal.transaction != binding.transaction ||
      journal.boot != binding.boot || journal.candidate != binding.candidate) {
    return fail(MigrationError::Binding);
  }
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  if (trusted.value() != binding.candidate) return fail(MigrationError::Binding);
  auto boot = recheck_boot();
  if (!boot.ok()) return fail(boot.error());
  if (boot.value() != binding.boot) return fail(MigrationError::Binding);
  return migration::verify_boot_origin_unchanged(*store_);
}

base::Result<void, MigrationError> ContinuationContext::close() {
  fresh_.reset();
  base::Result<void, MigrationError> result;
  if (store_ != nullptr) {
    if (auto checkpoint = migration::load_store_checkpoint(*store_); !checkpoint.ok()) {
      result = fail(checkpoint.error());
    }
    store_ = nullptr;
  }
  if (privilege_) {
    auto restored = migration::restore_removal_privilege(*privilege_);
    privilege_.reset();
    if (result.ok() && !restored.ok()) result = fail(restored.error());
  }
  return result;
}

base::Result<migration::JournalPhase, MigrationError> ContinuationContext::verify_committed(
    const migration::ContinuationBinding& binding) {
  auto reached = advance_install_step(binding, true);
  if (!reached.ok()) return fail(reached.error());
  if (reached.value() != kCommittedOutcome) {
    return fail(MigrationError::plain(MigrationError::Variant::Transition));
  }
  return migration::JournalPhase::committed;
}

void ContinuationContext::keep_fresh_install_witness(migration::FreshInstallWitness witness) {
  fresh_.emplace(std::move(witness));
}

base::Result<bool, MigrationError> ContinuationContext::run_install_driver_phase(
    migration::ProtectedInstallStore& store) {
  auto begun = migration::probe_public_driver_markers(store);
  if (!begun.ok()) return fail(begun.error());
  // Before the driver step begins, the machine must still be as the quiesce step found it.
  if (!begun.value() && fresh_) {
    if (auto same = migration::check_fresh_install_witness(*fresh_, store); !same.ok()) {
      return fail(same.error());
    }
  }
  if (auto published = publish_install_payload(held_store_view(store), payload_);
      !published.ok()) {
    return fail(published.error());
  }
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  return migration::observe_driver_installation(context.value());
}

base::Result<migration::PairObservation, MigrationError>
ContinuationContext::open_verified_install_pair(migration::ProtectedInstallStore& store, bool) {
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  if (auto files = migration::verify_installed_driver_files(context.value()); !files.ok()) {
    return fail(files.error());
  }
  return fail(absent(kPairObservationAbsent));
}

base::Result<void, MigrationError> ContinuationContext::install_components_phase(
    migration::ProtectedInstallStore& store) {
  const InstallStoreView view = held_store_view(store);
  if (auto published = publish_install_payload(view, payload_); !published.ok()) {
    return fail(published.error());
  }
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  return migration::verify_installed_pair(context.value(), [&] {
    return verify_client_deployment(view, context.value().payload);
  });
}

base::Result<std::array<bool, 3>, MigrationError> ContinuationContext::migrate_preferences_phase(
    migration::ProtectedInstallStore& store) {
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  if (auto payload = migration::load_verified_install_payload(payload_, trusted.value());
      !payload.ok()) {
    return fail(payload.error());
  }
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  return fail(absent(kClientMigrationAbsent));
}

base::Result<migration::PairObservation, MigrationError> ContinuationContext::reconcile_policy_phase(
    migration::ProtectedInstallStore& store) {
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  return fail(absent(kClientMigrationAbsent));
}

}  // namespace quorvan::quorvan_enrollment
