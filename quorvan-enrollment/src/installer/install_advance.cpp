#include "quorvan_enrollment/installer/install_advance.hpp"

#include <cstdio>
#include <utility>

#include "base/json/writer.hpp"
#include "quorvan_enrollment/client/client_boundary.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;
using Variant = MigrationError::Variant;

MigrationError restart_not_observed() { return MigrationError::plain(Variant::RestartNotObserved); }

bool matches(const migration::ProtectedStoreSnapshot& store, const ExpectedJournal& expected) {
  const migration::Binding& binding = store.binding();
  return store.installation() == expected.installation &&
         binding.transaction == expected.transaction && binding.candidate == expected.candidate &&
         binding.boot == expected.boot && binding.sequence == expected.sequence;
}

// The witness for reading; one that is missing (the first run after a restart) is created.
base::Result<migration::BootWitness, MigrationError> open_witness_for_advance() {
  auto read = migration::ensure_boot_witness(false);
  if (read.ok() || !(read.error() == MigrationError::Untrusted)) return read;
  return migration::ensure_boot_witness(true);
}

// The advance step past its argument checks, under the privilege the caller holds.
base::Result<std::uint8_t, MigrationError> advance_with_privilege(
    const std::optional<ExpectedJournal>& expected, bool finish) {
  auto store = migration::open_protected_install_store();
  if (!store.ok()) return fail(store.error());
  if (auto same = migration::verify_store_file_identities(store.value()); !same.ok()) {
    return fail(same.error());
  }
  if (expected && !matches(store.value(), *expected)) return fail(MigrationError::Binding);
  auto witness = migration::ensure_boot_witness(true);
  if (!witness.ok()) return fail(witness.error());
  auto identity = migration::recheck_boot_witness(witness.value());
  if (!identity.ok()) return fail(identity.error());
  if (expected) {
    if (migration::boot_identity_bytes(identity.value()) != expected->boot) {
      return fail(restart_not_observed());
    }
    ensure_route_service_restart_configured(store.value());
  }
  if (auto completed = complete_installation(store.value(), expected, finish, witness.value());
      !completed.ok()) {
    return fail(completed.error());
  }
  if (auto same = migration::verify_store_file_identities(store.value()); !same.ok()) {
    return fail(same.error());
  }
  if (expected && !matches(store.value(), *expected)) return fail(MigrationError::Binding);
  auto after = migration::recheck_boot_witness(witness.value());
  if (!after.ok()) return fail(after.error());
  if (!(after.value() == identity.value())) return fail(restart_not_observed());
  return kCommittedOutcome;
}

}  // namespace

void ensure_route_service_restart_configured(const migration::ProtectedStoreSnapshot& store) {
  auto configured = [&]() -> base::Result<void, MigrationError> {
    if (auto same = migration::verify_store_file_identities(store); !same.ok()) return same;
    auto manager = migration::open_service_manager();
    if (!manager.ok()) return fail(manager.error());
    return migration::configure_route_service_failure_actions(manager.value());
  }();
  if (configured.ok()) return;
  base::json::Writer line;
  line.begin_object();
  line.key("route_service_restart_not_configured");
  line.string(configured.error().display());
  line.end_object();
  std::fprintf(stderr, "%s\n", line.text().c_str());
}

base::Result<void, MigrationError> complete_installation(
    const migration::ProtectedStoreSnapshot& store, const std::optional<ExpectedJournal>& expected,
    bool /*finish: the client side here only confirms what is deployed, it deploys nothing*/,
    const migration::BootWitness& witness) {
  if (auto same = migration::verify_store_file_identities(store); !same.ok()) return same;
  if (expected && store.binding().candidate != expected->candidate) {
    return fail(MigrationError::Binding);
  }
  // Only the release this program trusts is completed: the resume's cell, or the installer's own
  // build.
  auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  if (trusted.value() != store.binding().candidate) return fail(MigrationError::Binding);
  auto record = migration::read_installed_install_record(store.binding().candidate);
  if (!record.ok()) return fail(record.error());
  auto boot = migration::recheck_boot_witness(witness);
  if (!boot.ok()) return fail(boot.error());
  RuntimeStartContext start;
  start.store = &store;
  start.allow_start = true;
  start.post_commit_checks = true;
  start.binding_snapshot = store.binding();
  start.witness = &witness;
  start.expected_boot = boot.value();
  return confirm_client_boundary(record.value().release,
                                 [&] { return start_runtime_after_confirmation(start); });
}

base::Result<std::uint8_t, MigrationError> advance_install_step(
    const std::optional<ExpectedJournal>& expected, bool finish) {
  auto privilege = migration::acquire_removal_debug_privilege();
  if (!privilege.ok()) return fail(privilege.error());
  auto result = advance_with_privilege(expected, finish);
  // A privilege left enabled outweighs whatever the step reached.
  if (auto restored = migration::restore_removal_privilege(privilege.value()); !restored.ok()) {
    return fail(restored.error());
  }
  return result;
}

base::Result<std::uint8_t, MigrationError> advance_install() {
  auto witness = [&]() -> base::Result<migration::BootIdentity, MigrationError> {
    auto store = migration::open_protected_install_store();
    if (!store.ok()) return fail(store.error());
    if (auto same = migration::verify_store_file_identities(store.value()); !same.ok()) {
      return fail(same.error());
    }
    auto opened = open_witness_for_advance();
    if (!opened.ok()) return fail(opened.error());
    auto identity = migration::recheck_boot_witness(opened.value());
    if (!identity.ok()) return fail(identity.error());
    if (auto running = migration::start_route_service_and_wait(store.value()); !running.ok()) {
      return fail(running.error());
    }
    return identity.value();
  }();
  if (!witness.ok()) return fail(witness.error());
  auto outcome = advance_install_step(std::nullopt, true);
  auto reopened = migration::ensure_boot_witness(false);
  if (!reopened.ok()) return fail(reopened.error());
  auto after = migration::recheck_boot_witness(reopened.value());
  if (!after.ok()) return fail(after.error());
  if (!(after.value() == witness.value())) return fail(restart_not_observed());
  return outcome;
}

}  // namespace quorvan::quorvan_enrollment
