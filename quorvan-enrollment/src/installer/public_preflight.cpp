// The preflight: whether this machine can take the install, and how, before anything changes.

#include <array>

#include "quorvan_enrollment/client/client_floor.hpp"
#include "quorvan_enrollment/installer/earlier_observation.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/installer/public_operations.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/client_migration.hpp"
#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Variant = MigrationError::Variant;
using migration::DecisionKind;

constexpr std::array<std::string_view, 4> kInstallModes = {
    "--package-only", "--authorization-pipe", "--authorization-stdin", "--existing-credentials"};

MigrationError installed(std::uint8_t& replace_class, std::uint8_t value) {
  replace_class = value;
  return MigrationError::plain(Variant::UnsupportedOrigin);
}

// An unfinished client update in the Updates folder blocks the install until it is settled.
base::Result<void, MigrationError> require_no_client_update() {
  auto data = migration::program_data_directory();
  // No ProgramData folder at all: nothing can be under way.
  if (!data.ok()) return {};
  const std::filesystem::path updates =
      data.value() / migration::kProductFolder / migration::kUpdatesFolder;
  for (const std::string_view name : migration::kClientUpdateFiles) {
    auto present = migration::probe_path_presence(updates / name);
    if (!present.ok()) return base::fail(MigrationError::Untrusted);
    if (present.value()) {
      migration::set_current_failure_detail(std::string(kClientFloorPresent));
      return base::fail(MigrationError::plain(Variant::PendingOperation));
    }
  }
  return {};
}

// What the existing installation of the current edition allows.
base::Result<void, MigrationError> judge_existing_installation(const std::filesystem::path& payload,
                                                               std::uint8_t& replace_class) {
  replace_class = 0;
  const migration::ExistingAssessment assessment = migration::assess_existing_installation();
  const migration::InstallationDecision& decision = assessment.decision;
  switch (decision.kind) {
    case DecisionKind::NoInstallation: {
      auto record = load_public_install_record(payload);
      if (!record.ok()) return base::fail(record.error());
      auto floor = assess_client_floor_for_install(record.value());
      if (!floor.ok()) return base::fail(floor.error());
      if (floor->kind == ClientFloor::Kind::ClientReplaceable) {
        return base::fail(installed(replace_class, 1));
      }
      if (floor->kind == ClientFloor::Kind::Blocked) {
        migration::set_current_failure_detail(std::string(floor->word));
        if (floor->word == kClientFloorNewer) return base::fail(installed(replace_class, 0));
        return base::fail(MigrationError::plain(Variant::PendingOperation));
      }
      return {};
    }
    case DecisionKind::ResumeCurrent:
      return require_no_client_update();
    case DecisionKind::CurrentCommitted:
    case DecisionKind::CurrentAwaitingRestart:
      return {};
    case DecisionKind::Replaceable: {
      const bool upgradable = assessment.replaces_known_earlier_build;
      if (decision.replaceable != migration::ReplaceableKind::earlier_build) {
        return base::fail(installed(replace_class, upgradable ? 4 : 1));
      }
      auto record = load_public_install_record(payload);
      if (!record.ok()) return base::fail(record.error());
      // The recorded install is replaced only when its client may be upgraded.
      auto blocked = assess_client_floor_for_upgrade(record.value());
      if (!blocked.ok()) return base::fail(blocked.error());
      if (blocked.value()) {
        migration::set_current_failure_detail(std::string(*blocked.value()));
        return base::fail(installed(replace_class, 0));
      }
      if (!upgradable) return base::fail(installed(replace_class, 1));
      auto restart = migration::upgrade_requires_restart();
      if (!restart.ok()) return base::fail(restart.error());
      return base::fail(installed(replace_class, restart.value() ? 3 : 2));
    }
    case DecisionKind::Refused:
      migration::set_current_failure_detail(std::string(decision.word));
      return base::fail(installed(replace_class, 0));
    case DecisionKind::RecoveryServicesActive:
      migration::set_current_failure_detail("earlier_quorvan_busy");
      return base::fail(MigrationError::plain(Variant::PendingOperation));
  }
  return {};
}

std::string taken_detail() {
  std::string detail = migration::current_failure_detail();
  migration::set_current_failure_detail({});
  return detail;
}

}  // namespace

base::Result<void, MigrationError> require_fresh_machine() {
  auto snapshot = observe_earlier_installation();
  if (!snapshot.ok()) return base::fail(snapshot.error());
  if (!std::holds_alternative<migration::NothingEarlier>(
          migration::classify_earlier_installation(snapshot.value()))) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  return migration::enumerate_product_services(manager.value());
}

std::optional<migration::EarlierVerdict> assess_earlier_artefacts() {
  auto snapshot = observe_earlier_installation();
  if (!snapshot.ok()) return std::nullopt;
  return migration::classify_earlier_installation(snapshot.value());
}

base::Result<void, MigrationError> run_preflight(const std::filesystem::path& payload,
                                                 std::string_view mode,
                                                 std::uint8_t& replace_class) {
  if (auto loaded = load_install_payload(payload); !loaded.ok()) return loaded;
  if (auto root = migration::verify_witness_registry_root(); !root.ok()) return root;
  if (auto fresh = require_fresh_machine(); !fresh.ok()) return fresh;
  if (auto existing = judge_existing_installation(payload, replace_class); !existing.ok()) {
    return existing;
  }
  for (std::string_view allowed : kInstallModes) {
    if (mode == allowed) return {};
  }
  return base::fail(MigrationError::plain(Variant::Authorization));
}

int preflight_command(const std::filesystem::path& payload, std::string_view mode,
                      PublicInstallReport& report) {
  std::uint8_t replace_class = 0;
  const base::Result<void, MigrationError> result = run_preflight(payload, mode, replace_class);
  if (result.ok()) {
    report.status = "validated";
    report.failure.reset();
    return 0;
  }
  const MigrationError& error = result.error();
  if (error.variant() == Variant::UnsupportedOrigin) {
    const auto assessment = assess_earlier_artefacts();
    if (assessment && std::holds_alternative<migration::RetirementPlan>(*assessment)) {
      report.status = "earlier_installation_replaceable";
      report.failure = "earlier_quorvan_installation_replaceable";
      return 22;
    }
    switch (replace_class) {
      case 0: {
        report.status = "earlier_installation_present";
        report.failure = "earlier_quorvan_installation_present";
        if (std::string detail = taken_detail(); !detail.empty()) report.detail = std::move(detail);
        return 21;
      }
      case 1:
        report.status = "incomplete_installation_replaceable";
        report.failure = "incomplete_quorvan_installation_replaceable";
        return 22;
      default:
        report.status = "earlier_version_upgradable";
        report.failure = "earlier_quorvan_version_upgradable";
        if (replace_class == 3) report.detail = "upgrade_restart_required";
        if (replace_class == 4) report.detail = "upgrade_in_progress";
        return 22;
    }
  }
  const std::string detail = taken_detail();
  if (error.variant() == Variant::PendingOperation && detail == "earlier_quorvan_busy") {
    report.status = "earlier_installation_running";
    report.failure = "earlier_quorvan_busy";
    return 23;
  }
  // Built afresh: only the failure's own keys differ from a new report.
  report = PublicInstallReport{};
  report.operation = "preflight";
  report.status = "invalid";
  report.error = error.display();
  report.stage = "preflight";
  if (!detail.empty()) report.detail = detail;
  return 1;
}

}  // namespace quorvan::quorvan_enrollment
