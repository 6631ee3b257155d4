#include "quorvan_migration/store/leftover_entries.hpp"

#include <algorithm>
#include <array>

#include "platform/files/file_signature.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using base::fail;

struct KnownName {
  std::string_view name;
  bool only_when_ready;  // a leftover before the store became ready
};

// The store folder's names: the store's own files, its evidence folders and the markers of the
// install steps. A lease and a superseded folder are known by their form.
constexpr KnownName kStoreNames[] = {
    {kAbandonIntentFile, false},
    {"PublicInstallEvidence", false},
    {"PublicRemovalEvidence", false},
    {"slot0.log", false},
    {"slot1.log", false},
    {"slot0.meta", false},
    {"slot1.meta", false},
    {"slot0.witness", false},
    {"slot1.witness", false},
    {"selector0", false},
    {"selector1", false},
    {kAnchorFile, false},
    {kBootOriginMarker, false},
    {kInstallReservationFile, false},
    {kResumeIntentFile, false},
    {kResumeBindingMarker, false},
    {kReadyFile, true},
    {kInitialStateMarker, true},
    {kDriverIntentMarker, true},
    {kDriverNativeMarker, true},
    {kDriverOutcomeMarker, true},
    {kVerifierIntentMarker, true},
};

constexpr KnownName kGen2Names[] = {
    {"InstallPayload", false},       {"Boundary", false},
    {kInstallRecordName, false},     {"Configuration", true},
    {"Credentials", true},           {"public-components.ready", true},
    {"public-components.anchor", true},
};

constexpr std::string_view kInstallPayloadNames[] = {
    "Quorvan.exe",          "QuorvanClient.exe",    "QuorvanUpdate.exe",
    "QuorvanUninstall.exe", "QuorvanRecovery.exe",  "QuorvanGen2RouteService.exe",
    "QuorvanWfpV1Gen2.sys", "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat",
    "gen2-service-ca.pem",  "gen2-permit.pub",      "gen2-boundary.json",
    "approved-configuration.json", kInstallRecordName};
constexpr std::string_view kBoundaryNames[] = {
    "QuorvanRecovery.exe",  "QuorvanGen2RouteService.exe", "QuorvanWfpV1Gen2.sys",
    "QuorvanWfpV1Gen2.inf", "QuorvanWfpV1Gen2.cat",        "gen2-service-ca.pem",
    "gen2-permit.pub"};
constexpr std::string_view kConfigurationNames[] = {
    "configuration-data-0", "configuration-data-1", "configuration-selector-0",
    "configuration-selector-1"};
constexpr std::string_view kSupersededPrefix = "superseded-";

template <std::size_t N>
bool known_in(const KnownName (&table)[N], std::string_view name, bool allow_ready_store) {
  return std::any_of(std::begin(table), std::end(table), [&](const KnownName& known) {
    return known.name == name && (allow_ready_store || !known.only_when_ready);
  });
}

// A member, or the signature the model keeps beside a member rather than inside it.
template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::any_of(std::begin(names), std::end(names), [&](std::string_view member) {
    return member == name ||
           platform::signature_path_of(fs::path(std::string(member))).filename() == name;
  });
}

MigrationError leftover() {
  set_current_failure_detail(std::string(kLeftoverNameUnrecognised));
  return MigrationError::Untrusted;
}

// Every name of `folder` must be known; an absent folder is `absent_is` (none: nothing to check).
template <class Known>
base::Result<std::optional<std::vector<std::string>>, MigrationError> check_folder(
    const fs::path& folder, Known&& known, bool absent_is_evidence) {
  auto names = list_directory_names(folder);
  if (!names) return fail(names.error());
  if (!*names) {
    if (absent_is_evidence) return fail(MigrationError::Evidence);
    return names;
  }
  for (const std::string& name : **names) {
    if (!known(name)) return fail(leftover());
  }
  return names;
}

}  // namespace

bool store_name_known(std::string_view name, bool allow_ready_store) {
  if (known_in(kStoreNames, name, allow_ready_store)) return true;
  if (name.size() >= kSupersededPrefix.size() && name.starts_with(kSupersededPrefix)) return true;
  return allow_ready_store && is_precommit_lease_name(name);
}

bool gen2_name_known(std::string_view name, bool allow_ready_store) {
  return known_in(kGen2Names, name, allow_ready_store);
}

base::Result<void, MigrationError> verify_no_registered_services(bool allow_ready_store) {
  auto privilege = acquire_removal_debug_privilege();
  if (!privilege) return fail(privilege.error());
  const auto detected = verify_fresh_machine(!allow_ready_store);
  if (auto restored = restore_removal_privilege(*privilege); !restored) {
    set_current_failure_detail({});
    return restored;
  }
  return detected;
}

base::Result<void, MigrationError> verify_no_leftover_entries(bool allow_ready_store) {
  if (auto services = verify_no_registered_services(allow_ready_store); !services) {
    return services;
  }
  if (!allow_ready_store) {
    if (auto evidence = check_public_install_evidence(); !evidence) return evidence;
  }
  auto data = program_data_directory();
  if (!data) return fail(data.error());
  const fs::path product = *data / kProductFolder;
  const fs::path store = product / kStoreFolder;
  const fs::path gen2 = product / "Gen2";
  auto store_names = check_folder(
      store, [&](std::string_view n) { return store_name_known(n, allow_ready_store); }, true);
  if (!store_names) return fail(store_names.error());
  auto gen2_names = check_folder(
      gen2, [&](std::string_view n) { return gen2_name_known(n, allow_ready_store); }, false);
  if (!gen2_names) return fail(gen2_names.error());
  if (*gen2_names) {
    const auto present = [&](std::string_view name) {
      return std::find((*gen2_names)->begin(), (*gen2_names)->end(), name) != (*gen2_names)->end();
    };
    const std::pair<std::string_view, bool (*)(std::string_view)> folders[] = {
        {"InstallPayload", [](std::string_view n) { return listed(kInstallPayloadNames, n); }},
        {"Boundary", [](std::string_view n) { return listed(kBoundaryNames, n); }},
        {"Configuration", [](std::string_view n) { return listed(kConfigurationNames, n); }},
    };
    for (const auto& [folder, known] : folders) {
      if (!present(folder)) continue;
      // A folder gone since the listing counts as empty.
      auto inner = check_folder(gen2 / std::string(folder), known, false);
      if (!inner) return fail(inner.error());
    }
  }
  if (!allow_ready_store) {
    auto removal = list_directory_names(store / "PublicRemovalEvidence");
    if (!removal) return fail(removal.error());
    if (*removal && !(*removal)->empty()) return fail(MigrationError::Untrusted);
    auto ready = probe_path_presence(product / kUpdatesFolder / kDeploymentReadyFile);
    if (!ready || *ready) return fail(MigrationError::Untrusted);
  }
  if (auto services = verify_no_registered_services(allow_ready_store); !services) {
    return services;
  }
  return check_public_install_evidence();
}

}  // namespace quorvan::migration
