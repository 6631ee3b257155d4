#include "quorvan_enrollment/recovery/native_continuation.hpp"

#include <cstdio>
#include <utility>

#include "platform/model/service_control.hpp"

#include "quorvan_migration/operations/client_migration.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/recovery/resume_journal_steps.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_enrollment/client/client_deployment.hpp"
#include "quorvan_enrollment/installer/install_advance.hpp"
#include "quorvan_enrollment/installer/install_publication.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_enrollment/enrollment/installed_identity.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/enrollment/installer_enrollment.hpp"
#include "deployment_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;

// The client side the payload leaves: the Updates folder, the configuration rotation files,
// the configuration the payload's approved configuration gives, its boundary manifest and its
// client version; the marker written only in migrate_preferences.
base::Result<migration::ClientMigrationRecord, MigrationError> build_client_record(
    migration::ProtectedInstallStore& store, const std::filesystem::path& payload_folder,
    const migration::InstallRelease& release) {
  const migration::Member* configuration = nullptr;
  const migration::Member* boundary = nullptr;
  for (const auto& member : release.members) {
    if (member.name == "approved-configuration.json") configuration = &member;
    if (member.name == "gen2-boundary.json") boundary = &member;
  }
  if (configuration == nullptr || boundary == nullptr) return fail(MigrationError::Evidence);
  auto approved = payload_member(payload_folder, *configuration);
  if (!approved.ok()) return fail(approved.error());
  auto files = verify_install_approved_configuration(approved.value(), release.authority);
  if (!files.ok()) return fail(files.error());
  auto manifest = payload_member(payload_folder, *boundary);
  if (!manifest.ok()) return fail(manifest.error());
  auto data = migration::program_data_directory();
  if (!data.ok()) return fail(data.error());
  auto updates =
      platform::ProtectedDirectory::open(data.value() / "Quorvan" / migration::kUpdatesFolder);
  if (!updates.ok()) return fail(updates.error());
  auto rotation = migration::open_rotation_files();
  if (!rotation.ok()) return fail(rotation.error());
  return migration::build_client_migration_record(
      store, std::move(rotation.value()), std::move(updates.value()),
      {files->data0, files->data1, files->selector0, files->selector1}, manifest.value(),
      release.client_version);
}

// The installed pair as the store's context proves it, with the client deployment.
base::Result<void, MigrationError> verify_pair_with_client(migration::ProtectedInstallStore& store,
                                                           const std::filesystem::path& payload) {
  const InstallStoreView view = held_store_view(store);
  auto context = migration::open_install_context(store, payload);
  if (!context.ok()) return fail(context.error());
  return migration::verify_installed_pair(
      context.value(), [&] { return verify_client_deployment(view, context.value().payload); });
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
  if (auto origin = migration::verify_boot_origin_unchanged(*store_); !origin.ok()) {
    return fail(origin.error());
  }
  if (precommit_) {
    if (auto held = migration::check_precommit_reservation(precommit_->lease, *store_);
        !held.ok()) {
      return fail(held.error());
    }
  }
  if (client_migration_) return migration::recheck_client_migration(*client_migration_, *store_);
  return {};
}

base::Result<void, MigrationError> ContinuationContext::close() {
  client_migration_.reset();
  fresh_.reset();
  handoff_.reset();
  base::Result<void, MigrationError> result;
  if (precommit_) {
    PrecommitResult held = std::move(*precommit_);
    precommit_.reset();
    result = await_precommit_run_exit(std::move(held));
  }
  if (store_ != nullptr) {
    if (auto checkpoint = migration::load_store_checkpoint(*store_);
        !checkpoint.ok() && result.ok()) {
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

base::Result<void, MigrationError> ContinuationContext::enroll_credential(
    migration::ProtectedInstallStore& store, const migration::ContinuationBinding& binding) {
  store_ = &store;
  if (auto bound = verify_handoff_binding(binding); !bound.ok()) return bound;
  if (credential_) {
    // Taken out of the context: wiped when `taken` goes, whatever the enrollment's result.
    const InstallAuthorization taken = std::move(*credential_);
    credential_.reset();
    auto record = migration::parse_credential_wire_reply(taken.text());
    if (!record.ok()) return fail(MigrationError::plain(MigrationError::Variant::Authorization));
    auto enrolled =
        enroll_installation_from_payload(store, payload_, record.value(), taken.private_key());
    if (!enrolled.ok()) return fail(enrolled.error());
  }
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  auto payload = migration::load_verified_install_payload(payload_, trusted.value());
  if (!payload.ok()) return fail(payload.error());
  auto ca = read_payload_service_ca(payload_, payload.value().release);
  if (!ca.ok()) return fail(ca.error());
  auto identity = load_verified_identity_credential(store.installation(), ca.value());
  if (!identity.ok()) return fail(identity.error());
  if (identity->issued.binding.installation != store.installation()) {
    return fail(MigrationError::Binding);
  }
  if (auto valid = plan_identity_renewal(identity.value()); !valid.ok()) {
    return fail(valid.error());
  }
  return verify_handoff_binding(binding);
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
  auto restart = migration::observe_driver_installation(context.value());
  if (!restart.ok()) return fail(restart.error());
  if (!restart.value()) return false;
  // A package placed in the driver store whose driver is not loaded yet needs no restart: the
  // service starts it later. An observation that fails leaves the restart required.
  auto loaded = migration::observe_installed_driver(context.value());
  if (loaded.ok() && loaded->driver_state == platform::service::kStopped &&
      loaded->driver_process_id == 0 && loaded->service_set_verified &&
      loaded->native_modules_clean && loaded->no_product_pending_rename) {
    std::fputs("{\"public_driver_need_reboot\":\"skipped_driver_installed_not_loaded\"}\n",
               stderr);
    return false;
  }
  return true;
}

base::Result<InstalledPairObservation, MigrationError> ContinuationContext::observe_verified_pair(
    migration::ProtectedInstallStore& store, bool pair) {
  auto context = migration::open_install_context(store, payload_);
  if (!context.ok()) return fail(context.error());
  if (auto files = migration::verify_installed_driver_files(context.value()); !files.ok()) {
    return fail(files.error());
  }
  if (!precommit_) {
    if (!pair) {
      if (auto intent = migration::record_verifier_intent(store); !intent.ok()) {
        return fail(intent.error());
      }
      // The runtime services made ready for the driver alone: created or hardened while the
      // driver is stopped, else verified, both stopped.
      if (auto ready = migration::prepare_installed_runtime_services(context.value());
          !ready.ok()) {
        return fail(ready.error());
      }
    } else if (auto both = verify_pair_with_client(store, payload_); !both.ok()) {
      return fail(both.error());
    }
    // The driver started from its proved package (contents and signers) and its loaded image
    // checked, before the route service's precommit run asks it for its record.
    if (auto started = migration::start_installed_driver_service(context.value());
        !started.ok()) {
      return fail(started.error());
    }
    auto exchanged = run_precommit_exchange(context.value());
    if (!exchanged.ok()) return fail(exchanged.error());
    precommit_.emplace(std::move(exchanged.value()));
  }
  if (auto image = migration::verify_driver_service_image(context.value()); !image.ok()) {
    return fail(image.error());
  }
  auto observed = observe_installed_pair(context.value(), *precommit_, pair);
  if (!observed.ok()) return fail(observed.error());
  auto boot = recheck_boot();
  if (!boot.ok()) return fail(boot.error());
  if (migration::is_zero(boot.value()) || boot.value() != observed->observation.boot) {
    return fail(MigrationError::Binding);
  }
  if (migration::store_busy_or_sealed(store)) return fail(MigrationError::Persistence);
  if (boot.value() != migration::current_journal(store).boot) return fail(MigrationError::Binding);
  if (auto current = migration::handoff_descriptor_is_current(observed->record); !current.ok()) {
    return fail(current.error());
  }
  if (handoff_ && (handoff_->digest != observed->handoff_digest ||
                   handoff_->generation != observed->handoff_generation)) {
    return fail(MigrationError::Binding);
  }
  if (!handoff_) handoff_.emplace(Handoff{observed->handoff_digest, observed->handoff_generation});
  return observed;
}

base::Result<migration::PairObservation, MigrationError>
ContinuationContext::open_verified_install_pair(migration::ProtectedInstallStore& store,
                                                bool pair) {
  auto observed = observe_verified_pair(store, pair);
  if (!observed.ok()) return fail(observed.error());
  if (pair) {
    if (auto both = verify_pair_with_client(store, payload_); !both.ok()) return fail(both.error());
  }
  return observed->observation;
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
  auto payload = migration::load_verified_install_payload(payload_, trusted.value());
  if (!payload.ok()) return fail(payload.error());
  if (auto pair = verify_pair_with_client(store, payload_); !pair.ok()) return fail(pair.error());
  client_migration_.reset();
  auto record = build_client_record(store, payload_, payload->release);
  if (!record.ok()) return fail(record.error());
  client_migration_.emplace(std::move(record.value()));
  if (auto checked = migration::recheck_client_migration(*client_migration_, store);
      !checked.ok()) {
    return fail(checked.error());
  }
  // The client side proved as the payload left it, the preferences and saved games untouched.
  return std::array<bool, 3>{true, true, true};
}

base::Result<migration::PairObservation, MigrationError> ContinuationContext::reconcile_policy_phase(
    migration::ProtectedInstallStore& store) {
  if (auto pair = verify_pair_with_client(store, payload_); !pair.ok()) return fail(pair.error());
  {
    auto context = migration::open_install_context(store, payload_);
    if (!context.ok()) return fail(context.error());
    if (auto image = migration::verify_driver_service_image(context.value()); !image.ok()) {
      return fail(image.error());
    }
  }
  if (!client_migration_) {
    // A run that starts here rebuilds the record from what is on disk; the marker must be there.
    auto trusted = migration::expected_payload_manifest_digest();
    if (!trusted.ok()) return fail(trusted.error());
    auto payload = migration::load_verified_install_payload(payload_, trusted.value());
    if (!payload.ok()) return fail(payload.error());
    auto record = build_client_record(store, payload_, payload->release);
    if (!record.ok()) return fail(record.error());
    client_migration_.emplace(std::move(record.value()));
  }
  if (auto checked = migration::recheck_client_migration(*client_migration_, store);
      !checked.ok()) {
    return fail(checked.error());
  }
  auto observed = observe_verified_pair(store, true);
  if (!observed.ok()) return fail(observed.error());
  // The driver's record must show nothing outstanding before the policy is reconciled.
  if (observed->record.pbr1.used != 0) {
    return fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  if (auto files = migration::load_store_checkpoint(store); !files.ok()) {
    return fail(files.error());
  }
  if (!client_migration_) return fail(MigrationError::Evidence);
  if (auto checked = migration::recheck_client_migration(*client_migration_, store);
      !checked.ok()) {
    return fail(checked.error());
  }
  return open_verified_install_pair(store, true);
}

}  // namespace quorvan::quorvan_enrollment
