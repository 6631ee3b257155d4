#include "earlier_retirement.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "platform/files/volumes.hpp"
#include "quorvan_enrollment/installer/earlier_entries.hpp"
#include "quorvan_enrollment/installer/earlier_files.hpp"
#include "quorvan_enrollment/installer/earlier_observation.hpp"
#include "quorvan_enrollment/installer/install_plan.hpp"
#include "quorvan_enrollment/installer/installation_abandon.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/earlier_classification.hpp"
#include "quorvan_migration/plan/earlier_services.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using Kind = PublicRetirementOutcome::Kind;
using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;
using migration::RetirementPlan;

constexpr std::chrono::seconds kProcessEndLimit{10};
constexpr std::size_t kMostProcessIds = 8192;

// The plan a snapshot gives, or why there is none.
struct Judged {
  std::optional<RetirementPlan> plan;
  std::optional<MigrationError> error;  // the snapshot failed
};

Judged judge_fresh_snapshot() {
  auto snapshot = observe_earlier_installation();
  if (!snapshot.ok()) return {std::nullopt, snapshot.error()};
  auto verdict = migration::classify_earlier_installation(snapshot.value());
  if (auto* plan = std::get_if<RetirementPlan>(&verdict)) return {std::move(*plan), std::nullopt};
  return {};
}

bool plans_equal(const RetirementPlan& a, const RetirementPlan& b) {
  return a.uninstallers.size() == b.uninstallers.size() &&
         migration::earlier_uninstallers_equal(a.uninstallers, b.uninstallers) &&
         a.uninstall_entries == b.uninstall_entries && a.services == b.services &&
         a.process_exclusions == b.process_exclusions && a.drivers == b.drivers &&
         a.driver_packages == b.driver_packages && a.install_folders == b.install_folders &&
         a.remove_updates_folder == b.remove_updates_folder &&
         a.remove_data_artifacts == b.remove_data_artifacts &&
         a.restart_tolerated == b.restart_tolerated;
}

// Until no earlier program runs, or `limit` has passed: each one found is awaited by its handle
// (its end wakes the wait), then the folders are looked at again.
bool earlier_programs_ended(const std::vector<std::string>& folders, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto running = find_earlier_process_list(folders, {}, kMostProcessIds);
    if (running.empty()) return true;
    for (const EarlierProcess& process : running) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // The marker of a failed enumeration names no process: nothing to await but time.
      if (process.pid == 0) return false;
      auto handle = platform::ProcessHandle::open(process.pid);
      if (!handle.ok()) continue;
      if (!platform::wait_for_process_end(handle.value(), left)) return false;
    }
  }
}

// The first failure of the removal steps is the one reported; later ones only run.
struct FirstFailure {
  std::optional<MigrationError> error;
  void record(const MigrationError& e) {
    if (!error) error = e;
  }
  template <typename T>
  void record_of(const base::Result<T, MigrationError>& result) {
    if (!result.ok()) record(result.error());
  }
};

}  // namespace

PublicRetirementOutcome retire_earlier_installation(const std::filesystem::path& payload) {
  if (auto loaded = load_install_payload(payload); !loaded.ok()) {
    return PublicRetirementOutcome::with(Kind::refused, loaded.error());
  }
  if (auto root = migration::verify_witness_registry_root(); !root.ok()) {
    return PublicRetirementOutcome::with(Kind::refused, root.error());
  }
  Judged first = judge_fresh_snapshot();
  if (first.error) return PublicRetirementOutcome::with(Kind::refused, *first.error);
  if (!first.plan) return PublicRetirementOutcome::of(Kind::present);
  const RetirementPlan& plan = *first.plan;

  // Held from before the busy check until each is started, so the checked files stay the ones
  // that run; one that cannot be opened and verified is left out and never run.
  std::vector<OpenUninstaller> uninstallers;
  for (const migration::EarlierUninstaller& uninstaller : plan.uninstallers) {
    if (auto opened = open_earlier_uninstaller(uninstaller)) {
      uninstallers.push_back(std::move(*opened));
    }
  }
  if (!find_earlier_processes(plan.install_folders, plan.process_exclusions).empty()) {
    return PublicRetirementOutcome::of(Kind::running);
  }
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return PublicRetirementOutcome::with(Kind::refused, manager.error());
  for (const std::string& service : plan.services) {
    auto stopped = migration::stop_earlier_service(manager.value(), service);
    if (!stopped.ok()) {
      return PublicRetirementOutcome::with(Kind::refused_at_route_stop, stopped.error());
    }
    if (!stopped.value()) {
      return PublicRetirementOutcome::with(Kind::refused_at_route_stop,
                                           MigrationError::plain(Variant::PendingOperation));
    }
  }
  if (!earlier_programs_ended(plan.install_folders, kProcessEndLimit)) {
    return PublicRetirementOutcome::of(Kind::running);
  }
  Judged second = judge_fresh_snapshot();
  if (second.error) return PublicRetirementOutcome::with(Kind::refused_at_route_stop, *second.error);
  if (!second.plan || !plans_equal(plan, *second.plan)) {
    return PublicRetirementOutcome::with(Kind::refused_at_route_stop, MigrationError::Binding);
  }

  // From here every step runs even when one before it failed; the first failure is kept.
  FirstFailure failure;
  bool restart = false;
  std::vector<std::string> disabled = plan.services;
  disabled.insert(disabled.end(), plan.drivers.begin(), plan.drivers.end());
  for (const std::string& service : disabled) {
    failure.record_of(migration::disable_earlier_service(manager.value(), service));
  }
  for (const std::string& service : plan.services) {
    auto stopped = migration::stop_earlier_service(manager.value(), service);
    if (!stopped.ok()) {
      failure.record(stopped.error());
    } else if (!stopped.value()) {
      failure.record(MigrationError::plain(Variant::PendingOperation));
    }
  }
  // The entry's disappearance is looked for once after each uninstaller returned: the registry
  // gives no notice of it, and an entry left behind is no failure by itself.
  for (OpenUninstaller& uninstaller : uninstallers) {
    failure.record_of(run_earlier_uninstaller(std::move(uninstaller)));
  }
  uninstallers.clear();
  std::vector<std::string> still_running;
  for (const std::string& driver : plan.drivers) {
    auto stopped = migration::stop_earlier_service(manager.value(), driver);
    if (!stopped.ok()) failure.record(stopped.error());
    if (!stopped.ok() || !stopped.value()) {
      restart = restart || stopped.ok();
      still_running.push_back(driver);
    }
  }
  if (still_running.empty()) {
    for (const std::string& package : plan.driver_packages) {
      auto uninstalled = migration::uninstall_earlier_driver_package(package);
      if (!uninstalled.ok()) {
        failure.record(uninstalled.error());
      } else if (uninstalled.value()) {
        restart = true;
      }
    }
  } else if (!plan.driver_packages.empty()) {
    restart = true;
  }
  if (auto data = data_folder_path(); !data.ok()) {
    failure.record(data.error());
  } else {
    if (plan.remove_updates_folder) {
      failure.record_of(delete_earlier_tree(data.value() / migration::kUpdatesFolder));
    }
    if (plan.remove_data_artifacts) failure.record_of(delete_data_artifacts(data.value()));
    if (!failure.error) {
      for (const std::string& service : disabled) {
        const bool running = std::find(still_running.begin(), still_running.end(), service) !=
                             still_running.end();
        auto deleted = migration::delete_earlier_service(
            manager.value(), service, std::chrono::seconds(running ? 5 : 30));
        if (!deleted.ok()) {
          failure.record(deleted.error());
        } else if (deleted.value()) {
          restart = true;
        }
      }
    }
    if (!failure.error) {
      for (const std::string& folder : plan.install_folders) {
        auto path = platform::local_path_on_machine(folder);
        if (!path.ok()) {
          failure.record(path.error());
          continue;
        }
        failure.record_of(delete_earlier_install_folder(path.value()));
      }
    }
    if (!failure.error) {
      for (const migration::EarlierEntryKey& entry : plan.uninstall_entries) {
        failure.record_of(delete_earlier_uninstall_entry(entry.app_id, entry.view64));
      }
    }
  }
  auto last = observe_earlier_installation();
  if (!last.ok()) return PublicRetirementOutcome::with(Kind::incomplete, last.error());
  if (failure.error) return PublicRetirementOutcome::with(Kind::incomplete, *failure.error);
  switch (migration::judge_earlier_retirement(last.value(), restart)) {
    case 0:
      return PublicRetirementOutcome::finished(migration::RetirementResult::replaced);
    case 1:
      return PublicRetirementOutcome::finished(migration::RetirementResult::restart_required);
    default:
      return PublicRetirementOutcome::with(Kind::incomplete, MigrationError::Evidence);
  }
}

PublicRetirementOutcome plan_earlier_retirement(const std::filesystem::path& payload) {
  auto snapshot = observe_earlier_installation();
  if (!snapshot.ok()) return PublicRetirementOutcome::with(Kind::refused, snapshot.error());
  const migration::EarlierVerdict verdict =
      migration::classify_earlier_installation(snapshot.value());
  if (std::holds_alternative<migration::NothingEarlier>(verdict)) {
    return retire_existing_public_installation(payload);
  }
  if (std::holds_alternative<migration::Refusal>(verdict)) {
    return PublicRetirementOutcome::of(Kind::present);
  }
  return retire_earlier_installation(payload);
}

}  // namespace quorvan::quorvan_enrollment
