#include "quorvan_migration/recovery/recovery_package_reclaim.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/model/service_control.hpp"
#include "quorvan_migration/recovery/admission_reclaim.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/removal/package_retirement.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_candidate.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/removal/removal_observation.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "service_retirement.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Stage = RetirementStage;
using Variant = MigrationError::Variant;
namespace svc = platform::service;

// The error, with the step's detail set just before it is handed back.
MigrationError detailed(std::string_view detail, MigrationError error) {
  set_current_failure_detail(std::string(detail));
  return error;
}

bool sealed(const ProtectedInstallStore& store) {
  return store.slots().poisoned || store.slots().ledger.poisoned;
}

// The removal's retirement: the drain's when the removal has a drain, else the pre-driver one.
const Retirement* removal_retirement(const RemovalIntent& removal) {
  if (removal.native_drain) {
    return removal.native_drain->retirement ? &*removal.native_drain->retirement : nullptr;
  }
  if (removal.pre_driver_retirement) return &removal.pre_driver_retirement->retirement;
  return nullptr;
}

JournalIdentity identity_of(const Journal& journal) {
  return {journal.candidate, journal.transaction, journal.boot, journal.sequence};
}

// What the opened store must show for the reclaim to go on, and the retirement it finishes.
struct Reclaimable {
  Journal journal;
  Expected original{};
  Stage stage = Stage::disable_pending;
  Package package;
};

base::Result<Reclaimable, MigrationError> check_reclaimable_store(ProtectedInstallStore& store,
                                                                  const JournalIdentity& observed,
                                                                  const Id16& installation) {
  if (sealed(store)) return fail(MigrationError::plain(Variant::Persistence));
  const Journal journal = current_journal(store);
  if (store_busy_or_sealed(store)) return fail(MigrationError::plain(Variant::Persistence));
  if (auto valid = validate_journal_record(journal); !valid.ok()) return fail(valid.error());
  if (!journal.removal) return fail(MigrationError::Evidence);
  const Retirement* retirement = removal_retirement(*journal.removal);
  if (retirement == nullptr) return fail(MigrationError::Evidence);
  if (!(identity_of(journal) == observed) || store.installation() != installation) {
    return fail(MigrationError::Binding);
  }
  auto trusted = expected_payload_manifest_digest();
  if (!trusted.ok()) return fail(trusted.error());
  if (!check_reclaim_retirement(journal.candidate, trusted.value(), retirement->stage,
                                retirement->result)) {
    return fail(MigrationError::Binding);
  }
  if (!retirement->package) return fail(MigrationError::Evidence);
  return Reclaimable{journal, store.original(), retirement->stage, *retirement->package};
}

// The witness still naming the journal's boot: no restart since the record was written.
base::Result<bool, MigrationError> same_boot(const BootWitness& witness, const Id16& boot) {
  auto now = recheck_boot_witness(witness);
  if (!now.ok()) return fail(now.error());
  return boot_identity_bytes(now.value()) == boot;
}

base::Result<std::uint8_t, MigrationError> phase_byte(
    const base::Result<JournalPhase, MigrationError>& phase) {
  if (!phase.ok()) return fail(phase.error());
  return static_cast<std::uint8_t>(phase.value());
}

}  // namespace

bool check_reclaim_retirement(const Digest32& candidate, const Digest32& trusted,
                              RetirementStage stage, const std::optional<NativeResult>& result) {
  const bool reclaimable_stage = stage == Stage::uninstall_returned ||
                                 stage == Stage::await_package_restart ||
                                 stage == Stage::package_restart_observed;
  const bool outright = result && result->success && result->error == 0 && !result->restart;
  const auto& earlier = release_data().earlier_builds;
  return reclaimable_stage && outright && candidate != trusted &&
         std::find(earlier.begin(), earlier.end(), candidate) != earlier.end();
}

base::Result<void, MigrationError> verify_removal_absence(const RemovalContext& context,
                                                          const Package& package) {
  // Each observation under its label, the first failure being the result.
  const auto observed = [&context](std::string_view label,
                                   base::Result<void, MigrationError> result) {
    return report_removal_observation(context.mode, label, std::move(result));
  };
  if (auto files = observed("installed files and boot", revalidate_removal_context(context));
      !files.ok()) {
    return files;
  }
  const auto package_gone = [&]() -> base::Result<void, MigrationError> {
    auto removed = is_driver_package_removed(context, package);
    if (!removed.ok()) return fail(removed.error());
    if (!removed.value()) return fail(MigrationError::plain(Variant::PendingOperation));
    return {};
  };
  if (auto store = observed("driver store", package_gone()); !store.ok()) return store;
  if (!context.service_manager) return fail(MigrationError::Untrusted);
  if (auto earlier = observed("earlier services",
                              enumerate_product_services(*context.service_manager));
      !earlier.ok()) {
    return earlier;
  }
  if (auto modules = observed("loaded drivers", require_stable_module_inspection());
      !modules.ok()) {
    return modules;
  }
  if (auto filters = observed("filtering platform", public_roots_absent()); !filters.ok()) {
    return filters;
  }
  // A driver service still registered (the final clean-up deletes it) must be this package's,
  // on demand or disabled, and its status readable.
  auto present = probe_service_exists(*context.service_manager, kDriverServiceName);
  if (!present.ok()) return observed("driver service identity", fail(present.error()));
  if (present.value()) {
    std::optional<platform::ServiceHandle> driver;
    const auto identity = [&]() -> base::Result<void, MigrationError> {
      auto registered = verify_product_service_registration(context, kDriverServiceName,
                                                            svc::kDemandStart, &package, false);
      if (!registered.ok()) {
        registered = verify_product_service_registration(context, kDriverServiceName,
                                                         svc::kDisabled, &package, false);
      }
      if (!registered.ok()) return fail(registered.error());
      driver.emplace(std::move(registered).value());
      return {};
    };
    if (auto checked = observed("driver service identity", identity()); !checked.ok()) {
      return checked;
    }
    const auto readable = [&]() -> base::Result<void, MigrationError> {
      auto status = query_service_status_process(*driver);
      if (!status.ok()) return fail(status.error());
      return {};
    };
    if (auto status = observed("driver service status", readable()); !status.ok()) return status;
  }
  return revalidate_removal_context(context);
}

base::Result<void, MigrationError> disable_product_services_for_reclaim(
    const RemovalContext& context, const Package& package) {
  if (!context.service_manager) return fail(MigrationError::Untrusted);
  struct Listed {
    std::string_view name;
    platform::ServiceHandle service;
  };
  std::vector<Listed> listed;
  for (std::string_view name : kProductServices) {
    auto present = probe_service_exists(*context.service_manager, name);
    if (!present.ok()) return fail(present.error());
    if (!present.value()) continue;
    auto disabled =
        verify_product_service_registration(context, name, svc::kDisabled, &package, false);
    if (disabled.ok()) {
      if (auto stopped = require_service_stopped(disabled.value()); !stopped.ok()) return stopped;
      continue;
    }
    auto normal = verify_product_service_registration(
        context, name, installed_service_start_type(name), &package, false);
    if (!normal.ok()) return fail(normal.error());
    if (auto stopped = require_service_stopped(normal.value()); !stopped.ok()) return stopped;
    listed.push_back({name, std::move(normal.value())});
  }
  for (const Listed& entry : listed) {
    if (auto stopped = require_service_stopped(entry.service); !stopped.ok()) return stopped;
    if (auto disabled = modify_product_service(context, entry.name, ServiceOperation::Disable);
        !disabled.ok()) {
      return disabled;
    }
    auto again =
        verify_product_service_registration(context, entry.name, svc::kDisabled, &package, false);
    if (!again.ok()) return fail(again.error());
    if (auto stopped = require_service_stopped(again.value()); !stopped.ok()) return stopped;
  }
  return {};
}

base::Result<std::uint8_t, MigrationError> run_recovery_package_steps(
    RetirementStage stage, const RemovalContext& context, const Id16& boot,
    const Package& package, ProtectedInstallStore& store) {
  if (stage == Stage::await_package_restart) {
    if (!context.witness) return fail(MigrationError::Untrusted);
    auto unchanged = same_boot(*context.witness, boot);
    if (!unchanged.ok()) return fail(unchanged.error());
    if (unchanged.value()) return kReclaimAwaitRestart;
  }
  // The recorded package must be the installed release's driver package, artifact by artifact.
  const auto& members = context.record.members;
  if (members.size() < 5) return fail(MigrationError::Binding);
  for (std::size_t i = 0; i < package.artifacts.size(); ++i) {
    if (package.artifacts[i] != members[2 + i].sha256) return fail(MigrationError::Binding);
  }
  // A package that is still the namespace's own and that the driver store still holds is still
  // installed as recorded: not ours to reclaim, once the store shows it exactly. The recorded
  // package always matches the namespace (both come from the installed record), so the driver
  // store decides: one its uninstall took away is what the reclaim goes on to finish.
  if (match_package_to_removal_namespace(context, package).ok()) {
    auto removed = is_driver_package_removed(context, package);
    if (!removed.ok()) return fail(detailed(kReclaimIdentityDetail, removed.error()));
    if (!removed.value()) {
      if (auto present = verify_removal_driver_package(context, package, false); !present.ok()) {
        return fail(detailed(kReclaimIdentityDetail, present.error()));
      }
      return kReclaimNothingToDo;
    }
  }
  if (!verify_product_services_stopped(context, &package).ok()) {
    if (auto absent = verify_removal_absence(context, package); !absent.ok()) {
      return fail(detailed(kReclaimAbsenceDetail, absent.error()));
    }
    if (!context.service_manager) return fail(MigrationError::Untrusted);
    if (auto residue = probe_admission_reclaim_residue(*context.service_manager); !residue.ok()) {
      return fail(detailed(kReclaimResidueDetail, residue.error()));
    }
    if (auto disabled = disable_product_services_for_reclaim(context, package); !disabled.ok()) {
      return fail(detailed(kReclaimServicesDetail, disabled.error()));
    }
  }
  auto finished = phase_byte(finish_recovery_package_retirement(store, context));
  if (!finished.ok()) return fail(detailed(kReclaimCleanupDetail, finished.error()));
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return fail(checkpoint.error());
  }
  if (auto origin = verify_boot_origin_unchanged(store); !origin.ok()) return fail(origin.error());
  return finished;
}

base::Result<std::uint8_t, MigrationError> reclaim_recovery_package(const JournalIdentity& observed,
                                                                    const Id16& installation) {
  if (auto candidate = check_removal_candidate(
          {RemovalCandidateClaim::Kind::known_earlier, {}}, observed.candidate);
      !candidate.ok()) {
    return fail(candidate.error());
  }
  if (auto directory = open_protected_store_directory(); !directory.ok()) {
    return fail(directory.error());
  }
  std::optional<Reclaimable> found;
  {
    auto store = open_install_store();
    if (!store.ok()) return fail(detailed(kReclaimStoreDetail, store.error()));
    auto checked = check_reclaimable_store(store.value(), observed, installation);
    if (!checked.ok()) return fail(checked.error());
    found.emplace(std::move(checked).value());
  }
  const Reclaimable& reclaimable = *found;
  const Journal& journal = reclaimable.journal;
  if (reclaimable.stage == Stage::await_package_restart) {
    // An absent or unreadable witness means the machine may have restarted: go on.
    if (auto witness = ensure_boot_witness(false); witness.ok()) {
      auto unchanged = same_boot(witness.value(), journal.boot);
      if (unchanged.ok() && unchanged.value()) return kReclaimAwaitRestart;
    }
  }
  // The context is opened from the store as read; the store is then held again for the steps,
  // which it must still show unchanged.
  const StoreReading reading{installation, journal, reclaimable.original};
  auto context = open_removal_context_checked(
      reading, RemovalOrigin{kInstallerRemovalOrigin, journal.candidate, true});
  if (!context.ok()) return fail(detailed(kReclaimOpenDetail, context.error()));
  using Outcome = base::Result<std::uint8_t, MigrationError>;
  Outcome outcome = [&]() -> Outcome {
    auto store = open_install_store();
    if (!store.ok()) return fail(detailed(kReclaimStoreDetail, store.error()));
    if (store_busy_or_sealed(store.value())) {
      return fail(MigrationError::plain(Variant::Persistence));
    }
    if (store->installation() != installation || !(current_journal(store.value()) == journal)) {
      return fail(MigrationError::plain(Variant::PendingOperation));
    }
    return run_recovery_package_steps(reclaimable.stage, context.value(), journal.boot,
                                      reclaimable.package, store.value());
  }();
  if (auto restored = restore_removal_privilege(*context->privilege); !restored.ok()) {
    return fail(restored.error());
  }
  return outcome;
}

}  // namespace quorvan::migration
