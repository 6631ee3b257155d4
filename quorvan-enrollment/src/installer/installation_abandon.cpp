#include "quorvan_enrollment/installer/installation_abandon.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/file_signature.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_security.hpp"
#include "quorvan_enrollment/client/client_floor.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_plan.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/leftover_entries.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/recovery/recovery_handoff.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/store_teardown.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;
namespace r = platform::service_rights;
namespace svc = platform::service;
using base::fail;
using Kind = PublicRetirementOutcome::Kind;
using platform::ProtectedDirectory;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::string_view kUpdatesFiles[] = {
    migration::kBoundaryManifestFile, migration::kClientVersionFile,
    migration::kDeploymentReadyFile, migration::kDeploymentAnchorFile};
// The payload's members, then the record that describes them.
constexpr std::string_view kInstallPayloadFiles[] = {"QuorvanGen2RouteService.exe",
                                                     "QuorvanRecovery.exe",
                                                     "QuorvanWfpV1Gen2.sys",
                                                     "QuorvanWfpV1Gen2.inf",
                                                     "QuorvanWfpV1Gen2.cat",
                                                     "gen2-service-ca.pem",
                                                     "gen2-permit.pub",
                                                     "approved-configuration.json",
                                                     "gen2-boundary.json",
                                                     "Quorvan.exe",
                                                     "QuorvanClient.exe",
                                                     "QuorvanUpdate.exe",
                                                     "QuorvanUninstall.exe",
                                                     "public-install.json"};
constexpr std::string_view kBoundaryFiles[] = {"QuorvanGen2RouteService.exe",
                                               "QuorvanRecovery.exe",
                                               "QuorvanWfpV1Gen2.sys",
                                               "QuorvanWfpV1Gen2.inf",
                                               "QuorvanWfpV1Gen2.cat",
                                               "gen2-service-ca.pem",
                                               "gen2-permit.pub"};
constexpr std::string_view kConfigurationFiles[] = {"configuration-data-0", "configuration-data-1",
                                                    "configuration-selector-0",
                                                    "configuration-selector-1"};
constexpr std::string_view kGen2Files[] = {"public-components.ready", "public-components.anchor",
                                           "public-install.json"};
constexpr std::string_view kGen2Folders[] = {"InstallPayload", "Boundary", "Configuration"};
constexpr std::size_t kMostEnrollmentEntries = 64;
constexpr std::string_view kRenewalPrefix = "Renewal-";

PublicRetirementOutcome incomplete(MigrationError error) {
  return PublicRetirementOutcome::with(Kind::incomplete, std::move(error));
}
PublicRetirementOutcome refused(MigrationError error) {
  return PublicRetirementOutcome::with(Kind::refused, std::move(error));
}
MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The label under which an entry of the product folder is moved into the store, if it is one.
std::optional<std::string_view> superseded_label(std::string_view name) {
  if (name == "Enrollment") return "enrollment";
  if (name.size() == kRenewalPrefix.size() + 64 && name.starts_with(kRenewalPrefix) &&
      std::all_of(name.begin() + kRenewalPrefix.size(), name.end(),
                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return "renewal";
  }
  return std::nullopt;
}

base::Result<ProtectedDirectory, MigrationError> open_folder_by_path(const fs::path& folder) {
  auto opened = ProtectedDirectory::open(folder);
  if (!opened) return fail(opened.error());
  return std::move(opened).value();
}

base::Result<ProtectedDirectory, MigrationError> open_configuration_folder(const fs::path&) {
  auto folder = platform::open_gen2_configuration_directory();
  if (!folder) return fail(folder.error());
  return std::move(folder).value();
}

// The named files of an existing folder, opened by `open` under its policy, deleted in order; an
// absent folder has nothing to delete. A signed member goes with the signature this platform
// keeps beside it.
template <std::size_t N, typename Open>
base::Result<void, MigrationError> delete_files_of(const fs::path& folder, const Open& open,
                                                   const std::string_view (&names)[N],
                                                   bool signed_members) {
  auto present = m::probe_path_presence(folder);
  if (!present) return fail(present.error());
  if (!*present) return {};
  auto directory = open(folder);
  if (!directory) return fail(directory.error());
  for (std::string_view name : names) {
    if (auto ok = m::delete_protected_entry(*directory, name, false); !ok) {
      return fail(ok.error());
    }
    if (!signed_members) continue;
    const std::string signature =
        platform::signature_path_of(fs::path(std::string(name))).filename().string();
    if (auto ok = m::delete_protected_entry(*directory, signature, false); !ok) {
      return fail(ok.error());
    }
  }
  return {};
}

base::Result<void, MigrationError> remove_gen2_tree(const fs::path& product) {
  const fs::path gen2 = product / "Gen2";
  auto present = m::probe_path_presence(gen2);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto ok = delete_files_of(gen2 / "InstallPayload", m::open_system_protected_folder,
                                kInstallPayloadFiles, true);
      !ok) {
    return ok;
  }
  if (auto ok = delete_files_of(gen2 / "Boundary", m::open_system_protected_folder, kBoundaryFiles,
                                true);
      !ok) {
    return ok;
  }
  if (auto ok = delete_files_of(gen2 / "Configuration", open_configuration_folder,
                                kConfigurationFiles, false);
      !ok) {
    return ok;
  }
  auto product_folder = m::open_system_protected_folder(product);
  if (!product_folder) return fail(product_folder.error());
  {
    auto folder = m::open_system_protected_folder(gen2);
    if (!folder) return fail(folder.error());
    // Credentials are moved aside, never deleted.
    if (auto ok = m::supersede_protected_child(*folder, "Credentials", true, *product_folder,
                                               "credentials");
        !ok) {
      return ok;
    }
    for (std::string_view name : kGen2Files) {
      if (auto ok = m::delete_protected_entry(*folder, name, false); !ok) return ok;
    }
    for (std::string_view name : kGen2Folders) {
      if (auto ok = m::delete_protected_entry(*folder, name, true); !ok) return ok;
    }
  }
  return m::delete_protected_entry(*product_folder, "Gen2", true);
}

base::Result<void, MigrationError> supersede_enrollment_entries(const fs::path& product) {
  auto names = m::list_directory_names(product);
  if (!names) return fail(names.error());
  if (!*names) return fail(MigrationError::Untrusted);
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const std::string& name : **names) {
    const auto label = superseded_label(name);
    if (!label) continue;
    if (entries.size() == kMostEnrollmentEntries) return fail(MigrationError::Evidence);
    entries.emplace_back(name, *label);
  }
  auto folder = m::open_system_protected_folder(product);
  if (!folder) return fail(folder.error());
  for (const auto& [name, label] : entries) {
    if (auto ok = m::supersede_protected_child(*folder, name, true, *folder, label); !ok) {
      return ok;
    }
  }
  return {};
}

// Deletes the Install Resume service when it is the product's own and at rest; an absent one
// is already gone.
// The delete itself, through a handle that closes when it returns.
base::Result<void, MigrationError> mark_install_resume_service_deleted(
    const platform::ScManagerHandle& manager) {
  auto service = m::open_service_with_access(manager, m::kInstallResumeServiceName,
                                             r::kDelete | r::kQueryStatus);
  if (!service) return fail(service.error());
  // A service of that name registered otherwise than the product registers it is never deleted.
  if (auto automatic = m::verify_install_resume_service(manager, svc::kAutoStart, true);
      !automatic) {
    auto disabled = m::verify_install_resume_service(manager, svc::kDisabled, true);
    if (!disabled) return fail(disabled.error());
  }
  auto status = ServiceApi::query_status(*service);
  if (!status) return fail(MigrationError::Evidence);
  if (status->status.current_state != svc::kStopped || status->process_id != 0) {
    return fail(pending());
  }
  auto removed = ServiceApi::remove(*service);
  if (!removed && removed.error().code != platform::win32::kServiceMarkedForDelete) {
    return fail(MigrationError::native("DeleteService.resume", removed.error().code));
  }
  return {};
}

base::Result<void, MigrationError> delete_install_resume_service() {
  auto manager = m::open_service_manager();
  if (!manager) return fail(manager.error());
  auto present = m::probe_service_exists(*manager, m::kInstallResumeServiceName);
  if (!present) return fail(present.error());
  if (!*present) return {};
  if (auto marked = mark_install_resume_service_deleted(*manager); !marked) return marked;
  // A stopped service goes once no handle is open, ours now closed too; one still listed (another
  // holder) is the next run's to find gone.
  auto still = m::probe_service_exists(*manager, m::kInstallResumeServiceName);
  if (!still) return fail(still.error());
  if (*still) return fail(pending());
  return {};
}

// A store that no write may go through: sealed, mid-write or with a witness pending.
bool store_busy(const m::ProtectedInstallStore& store) {
  const m::SlotPairState& slots = store.slots();
  return slots.poisoned || slots.ledger.poisoned || slots.ledger.pending;
}

// The journal of the store's anchor has retired the driver completely and kept its baseline.
bool retirement_done(const m::Journal& journal) {
  return !journal.baseline_restored && journal.removal &&
         m::removal_retirement_complete(*journal.removal);
}

PublicRetirementOutcome remove_deployment_after_check() {
  if (auto ok = m::verify_no_leftover_entries(true); !ok) return incomplete(ok.error());
  return remove_deployed_installation();
}

}  // namespace

PublicRetirementOutcome remove_deployed_installation() {
  if (auto programs = remove_program_files_install(false); !programs) {
    if (programs.error().variant() == Variant::PendingOperation) {
      return PublicRetirementOutcome::of(Kind::running);
    }
    return incomplete(programs.error());
  }
  if (auto link = m::check_uninstall_key_not_link(); !link) return incomplete(link.error());
  if (auto key = m::delete_uninstall_key(); !key) return incomplete(key.error());
  auto data = m::program_data_directory();
  if (!data) return incomplete(data.error());
  const fs::path product = *data / std::string(m::kProductFolder);
  // The deployment writes these files into a folder it opens by path, so they carry no
  // descriptor a policy check of theirs would accept: the folder is opened by path as well.
  if (auto ok = delete_files_of(product / migration::kUpdatesFolder, open_folder_by_path,
                                kUpdatesFiles, false);
      !ok) {
    return incomplete(ok.error());
  }
  // The client floor left in place blocks no later step; the report says it was deferred.
  if (auto floor = m::supersede_updater_client_state(); !floor) {
    m::set_current_failure_detail(std::string(kClientFloorRetireDeferred));
  }
  if (auto ok = remove_gen2_tree(product); !ok) return incomplete(ok.error());
  if (auto ok = supersede_enrollment_entries(product); !ok) return incomplete(ok.error());
  if (auto ok = m::remove_install_store_files(); !ok) return incomplete(ok.error());
  if (auto ok = m::verify_no_leftover_entries(true); !ok) return incomplete(ok.error());
  auto gen2 = m::probe_path_presence(product / "Gen2");
  if (!gen2) return incomplete(gen2.error());
  if (*gen2) return incomplete(MigrationError::Binding);
  return PublicRetirementOutcome::finished(m::RetirementResult::replaced);
}

base::Result<void, MigrationError> intent_matches_store(const m::Intent& intent,
                                                        const m::ProtectedInstallStore& store) {
  const m::Journal& journal = store.slots().ledger.tail;
  if (intent.kind != m::AbandonKind::Removed || intent.installation != store.installation() ||
      intent.transaction != store.original().transaction ||
      intent.candidate != store.original().candidate || !retirement_done(journal)) {
    return fail(MigrationError::Binding);
  }
  return {};
}

PublicRetirementOutcome finish_installation_abandon(const m::Intent& intent) {
  auto data = m::program_data_directory();
  if (!data) return incomplete(data.error());
  const fs::path store = *data / std::string(m::kProductFolder) / std::string(m::kStoreFolder);
  auto anchor = m::probe_path_presence(store / m::kAnchorFile);
  if (!anchor) return incomplete(anchor.error());
  const bool removed = intent.kind == m::AbandonKind::Removed;
  if (*anchor) {
    auto ready = m::probe_path_presence(store / m::kReadyFile);
    if (!ready) return incomplete(ready.error());
    // A give-up never attempted cannot have a ready store behind it.
    if (!removed && *ready) return incomplete(MigrationError::Binding);
    if (removed && *ready) {
      auto opened = m::open_install_store_anchor_read_only();
      if (!opened) return incomplete(opened.error());
      if (store_busy(*opened)) return incomplete(MigrationError::Persistence);
      if (auto ok = intent_matches_store(intent, *opened); !ok) return incomplete(ok.error());
    }
  }
  if (!removed) {
    if (auto ok = m::verify_no_leftover_entries(false); !ok) return incomplete(ok.error());
    if (auto ok = delete_install_resume_service(); !ok) return incomplete(ok.error());
  }
  return remove_deployment_after_check();
}

PublicRetirementOutcome abandon_torn_installation(const m::ExistingInstallation& observation) {
  const auto* torn = std::get_if<m::existing::Reserved>(&observation);
  if (torn == nullptr || torn->markers) return refused(MigrationError::Binding);
  if (auto ok = m::verify_no_leftover_entries(false); !ok) return refused(ok.error());
  m::Intent intent;
  intent.kind = m::AbandonKind::Unattempted;
  intent.transaction = torn->transaction;
  intent.candidate = torn->candidate;
  if (all_zero(intent.transaction) || all_zero(intent.candidate)) {
    return refused(MigrationError::Binding);
  }
  auto directory = m::open_protected_store_directory();
  if (!directory) return refused(directory.error());
  auto bytes = m::encode_abandon_intent(intent);
  if (!bytes) return refused(MigrationError::Evidence);
  if (auto ok = m::write_exact_file_at(*directory, m::kAbandonIntentFile, *bytes); !ok) {
    return refused(ok.error());
  }
  return finish_installation_abandon(intent);
}

PublicRetirementOutcome continue_installation_abandon() {
  auto directory = m::open_protected_store_directory();
  if (!directory) return refused(directory.error());
  auto present = m::probe_path_presence(directory->path() / std::string(m::kAbandonIntentFile));
  if (!present) return refused(present.error());
  if (*present) {
    std::optional<m::Intent> recorded;
    {
      // The intent's file is closed before the give-up goes on: its teardown deletes it last,
      // through an open that shares with no other.
      auto read = directory->read_file(m::kAbandonIntentFile, 8 * 1024 * 1024);
      if (!read) return refused(read.error());
      auto intent = m::decode_abandon_intent(
          std::string_view(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size()));
      if (!intent) return refused(intent.error());
      recorded = *intent;
    }
    return finish_installation_abandon(*recorded);
  }
  // No give-up recorded yet: a removal that retired the driver completely leaves this one.
  {
    // The store is closed once the give-up is recorded: its teardown deletes the store's files
    // through opens that share with no other.
    auto store = m::open_install_store_anchor_read_only();
    if (!store) return refused(store.error());
    if (store_busy(*store)) return refused(MigrationError::Persistence);
    m::Intent intent;
    intent.kind = m::AbandonKind::Removed;
    intent.installation = store->installation();
    intent.transaction = store->original().transaction;
    intent.candidate = store->original().candidate;
    if (!retirement_done(store->slots().ledger.tail) || all_zero(intent.installation) ||
        all_zero(intent.transaction) || all_zero(intent.candidate)) {
      return refused(MigrationError::Binding);
    }
    if (auto ok = m::verify_no_leftover_entries(true); !ok) return refused(ok.error());
    auto bytes = m::encode_abandon_intent(intent);
    if (!bytes) return refused(MigrationError::Evidence);
    if (auto ok = m::write_public_abandon_intent(*store, *bytes); !ok) return refused(ok.error());
  }
  return remove_deployed_installation();
}

PublicRetirementOutcome retire_existing_public_installation(const fs::path& payload) {
  if (auto loaded = load_install_payload(payload); !loaded) return refused(loaded.error());
  {
    auto witness = m::ensure_boot_witness(true);
    if (!witness) return refused(witness.error());
  }
  auto candidate = m::expected_payload_manifest_digest();
  if (!candidate) return refused(candidate.error());
  auto version = load_public_install_record(payload);
  if (!version) return refused(version.error());
  m::ExistingInstallation observation = m::observe_existing_installation();
  if (const auto* failed = std::get_if<m::existing::Unobservable>(&observation);
      failed != nullptr && failed->error == MigrationError::Persistence) {
    // A commit cut between its log entry and the entry's witness record (a power cut inside the
    // installed release's own removal) leaves the store pending, which the observation refuses
    // and which nothing else would settle: opening the store for update writes the missing
    // witness record, as the removal and the hand-off do before they act on the journal.
    // The store is closed again before the second look: it holds the store's files exclusively.
    if (m::open_install_store().ok()) observation = m::observe_existing_installation();
  }
  if (const auto* failed = std::get_if<m::existing::Unobservable>(&observation)) {
    return refused(failed->error);
  }
  const m::InstallationDecision decision =
      m::classify_existing_installation(observation, *candidate);
  switch (decision.kind) {
    case m::DecisionKind::NoInstallation: {
      auto floor = assess_client_floor_for_install(*version);
      if (!floor) return refused(floor.error());
      if (floor->kind != ClientFloor::Kind::ClientReplaceable) {
        return PublicRetirementOutcome::finished(m::RetirementResult::nothing_to_replace);
      }
      if (auto ok = m::supersede_updater_client_state(); !ok) return incomplete(ok.error());
      return PublicRetirementOutcome::finished(m::RetirementResult::replaced);
    }
    case m::DecisionKind::ResumeCurrent:
      return PublicRetirementOutcome::finished(m::RetirementResult::nothing_to_replace);
    case m::DecisionKind::Replaceable:
      switch (decision.replaceable) {
        case m::ReplaceableKind::reservation:
          return abandon_torn_installation(observation);
        case m::ReplaceableKind::journal:
          return m::hand_off_installed_removal(*candidate, continue_installation_abandon);
        case m::ReplaceableKind::removal:
          return continue_installation_abandon();
        case m::ReplaceableKind::earlier_build: {
          auto blocked = client_floor_blocks_upgrade(*version);
          if (!blocked) return refused(blocked.error());
          if (*blocked) return PublicRetirementOutcome::of(Kind::present);
          return m::hand_off_installed_removal(*candidate, continue_installation_abandon);
        }
      }
      break;
    case m::DecisionKind::Refused:
      m::set_current_failure_detail(std::string(decision.word));
      return PublicRetirementOutcome::of(Kind::present);
    case m::DecisionKind::RecoveryServicesActive:
      return PublicRetirementOutcome::of(Kind::running);
    case m::DecisionKind::CurrentCommitted:
    case m::DecisionKind::CurrentAwaitingRestart:
      return PublicRetirementOutcome::of(Kind::present);
  }
  return refused(MigrationError::Binding);
}

}  // namespace quorvan::quorvan_enrollment
