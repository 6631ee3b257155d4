#include "quorvan_migration/recovery/recovery_handoff.hpp"

#include <array>
#include <cstdio>
#include <iostream>
#include <memory>

#include "platform/processes/child_process.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/service_api.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/client_close.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/protected_children.hpp"
#include "quorvan_migration/recovery/recovery_outcome.hpp"
#include "quorvan_migration/recovery/recovery_package_reclaim.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using base::fail;
using Kind = PublicRetirementOutcome::Kind;
using Variant = MigrationError::Variant;

constexpr std::size_t kOutputLimit = 65'536;
constexpr std::chrono::milliseconds kCapabilityLimit{10'000};
constexpr std::chrono::seconds kRouteStopLimit{59};
constexpr std::chrono::milliseconds kRouteStopRound{250};
constexpr std::uint32_t kStopControl = 1;
constexpr std::uint32_t kCannotAcceptControl = 1061;
constexpr std::uint32_t kNotActive = 1062;
constexpr std::uint32_t kKernelDriverType = 0x1;
constexpr std::uint32_t kStartPending = 2;

constexpr std::array<std::string_view, 10> kStageNames = {
    "DisablePending",      "AwaitDriverRestart",     "DriverRestartObserved", "UninstallPending",
    "UninstallReturned",   "AwaitPackageRestart",    "PackageRestartObserved", "Complete",
    "AwaitDriverUnload",   "DriverUnloadObserved"};

PublicRetirementOutcome incomplete(MigrationError error) {
  return PublicRetirementOutcome::with(Kind::incomplete, std::move(error));
}
PublicRetirementOutcome refused(MigrationError error) {
  return PublicRetirementOutcome::with(Kind::refused, std::move(error));
}
RecoveryRun ran(int code) { return {code, {}}; }
RecoveryRun ended(PublicRetirementOutcome outcome) { return {std::nullopt, std::move(outcome)}; }

const Retirement* retirement_of(const RemovalIntent& removal) {
  if (removal.native_drain && removal.native_drain->retirement) {
    return &*removal.native_drain->retirement;
  }
  if (removal.pre_driver_retirement) return &removal.pre_driver_retirement->retirement;
  return nullptr;
}

bool is_accepted_earlier_build(const Digest32& digest) {
  const auto& list = release_data().earlier_builds;
  return std::find(list.begin(), list.end(), digest) != list.end();
}

bool in_process_build(const Digest32& digest) {
  const std::vector<Digest32>& nameable = release_data().nameable_releases;
  return std::find(nameable.begin(), nameable.end(), digest) != nameable.end();
}

// A snapshot only counts when it is of the very recovery tool the installed record names.
std::optional<RemovalStateSnapshot> counted_snapshot(const Digest32& recorded_program) {
  auto snapshot = read_removal_state_snapshot();
  if (!snapshot.ok() || snapshot->recovery_program != recorded_program) return std::nullopt;
  return snapshot.value();
}

// After the driver package uninstall returned cleanly for an accepted earlier build, the rest of
// its removal runs in this process.
bool continues_in_process(const RemovalStateSnapshot& snapshot, const Digest32& this_build) {
  const bool stage = snapshot.retirement_stage >= 4 && snapshot.retirement_stage <= 6;
  const bool returned = snapshot.driver_return && snapshot.driver_return->success &&
                        snapshot.driver_return->error == 0 && !snapshot.driver_return->restart;
  return stage && returned && snapshot.candidate != this_build &&
         is_accepted_earlier_build(snapshot.candidate);
}

// An earlier release's own removal that stopped after its driver package was uninstalled,
// finished in this process by the recovery package reclaim: the journal phase the reclaim
// reached, or none when the package is still installed as recorded and there is nothing to
// reclaim. The earlier release's installer origin would be refused here: that removal is the
// earlier release's own, which this installer only finishes.
base::Result<std::optional<JournalPhase>, MigrationError> reclaim_earlier_removal(
    const RemovalStateSnapshot& snapshot) {
  auto outcome = reclaim_recovery_package(
      JournalIdentity{snapshot.candidate, snapshot.transaction, snapshot.boot, snapshot.sequence},
      snapshot.installation);
  if (!outcome) return fail(outcome.error());
  if (*outcome == kReclaimNothingToDo) return std::optional<JournalPhase>{};
  return std::optional<JournalPhase>{static_cast<JournalPhase>(*outcome)};
}

struct RouteStop {
  enum class End { absent, stopped, stop_pending, not_stop_pending } end = End::absent;
};

// Stops the route service before the recovery tool runs, sending the stop again while the
// service cannot take it yet, each round awaiting the service's own status change.
base::Result<RouteStop, MigrationError> stop_route_service_before_recovery_launch(
    const platform::ScManagerHandle& manager, std::chrono::steady_clock::time_point start) {
  auto exists = probe_service_exists(manager, kRouteServiceName);
  if (!exists) return fail(exists.error());
  if (!*exists) return RouteStop{RouteStop::End::absent};
  auto route = platform::ServiceApi::open_service(manager, kRouteServiceName,
                                                  r::kQueryStatus | r::kStop);
  if (!route) return fail(MigrationError::native("OpenServiceW", route.error().code));
  bool accepted = false;
  for (;;) {
    auto status = platform::ServiceApi::query_status(*route);
    if (!status) return fail(MigrationError::Evidence);
    const std::uint32_t state = status->status.current_state;
    if (state == svc::kStopped) return RouteStop{RouteStop::End::stopped};
    if (std::chrono::steady_clock::now() - start > kRouteStopLimit) {
      return RouteStop{state == svc::kStopPending ? RouteStop::End::stop_pending
                                                  : RouteStop::End::not_stop_pending};
    }
    if (state != svc::kStopPending && !accepted) {
      auto sent = platform::ServiceApi::control(*route, kStopControl);
      if (sent) {
        accepted = true;
      } else if (sent.error().code != kCannotAcceptControl && sent.error().code != kNotActive) {
        return fail(MigrationError::native("ControlService.route_before_recovery_launch",
                                           sent.error().code));
      }
    }
    // The next round begins when the service stops or the round's budget ends.
    (void)platform::ServiceApi::wait_status(*route, svc::kStopped, kRouteStopRound);
  }
}

// The kernel driver service is starting or stopping.
bool driver_service_in_transition() {
  auto manager = open_service_manager();
  if (!manager) return false;
  auto driver =
      platform::ServiceApi::open_service(*manager, kDriverServiceName, r::kQueryStatus);
  if (!driver) return false;
  auto status = platform::ServiceApi::query_status(*driver);
  if (!status) return false;
  const std::uint32_t state = status->status.current_state;
  return status->status.service_type == kKernelDriverType &&
         (state == kStartPending || state == svc::kStopPending);
}

std::string hex4(const Digest32& digest) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < 4; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

PublicRetirementOutcome after_continuation(
    const base::Result<JournalPhase, MigrationError>& phase) {
  if (!phase) return incomplete(phase.error());
  if (*phase == JournalPhase::removed) return PublicRetirementOutcome::of(Kind::done);
  if (*phase == JournalPhase::await_restart) {
    return PublicRetirementOutcome::finished(RetirementResult::restart_required);
  }
  return incomplete(MigrationError::plain(Variant::PendingOperation));
}

// What is left once the installed build's own code removed it: the give-up carried on.
PublicRetirementOutcome continue_after_removal(const Digest32& candidate,
                                               AbandonContinuation continue_abandon) {
  const ExistingInstallation observation = observe_existing_installation();
  if (const auto* failed = std::get_if<existing::Unobservable>(&observation)) {
    return incomplete(failed->error);
  }
  const InstallationDecision decision = classify_existing_installation(observation, candidate);
  if (decision.kind != DecisionKind::Replaceable ||
      decision.replaceable != ReplaceableKind::removal) {
    return incomplete(MigrationError::Binding);
  }
  PublicRetirementOutcome outcome = continue_abandon();
  // The removal already changed the machine: nothing that follows it is a refusal.
  if ((outcome.kind == Kind::refused || outcome.kind == Kind::refused_at_route_stop) &&
      outcome.error) {
    return incomplete(*outcome.error);
  }
  return outcome;
}

}  // namespace

bool snapshot_advanced(const RemovalStateSnapshot& before, const RemovalStateSnapshot& later) {
  return later.installation == before.installation && later.transaction == before.transaction &&
         later.candidate == before.candidate &&
         later.recovery_program == before.recovery_program && later.boot == before.boot &&
         later.sequence > before.sequence && later.retirement_stage != before.retirement_stage;
}

base::Result<RemovalStateSnapshot, MigrationError> read_removal_state_snapshot() {
  auto journal = read_public_boot_origin();
  if (!journal) return fail(journal.error());
  if (auto valid = validate_journal_record(*journal); !valid) return fail(valid.error());
  auto reading = read_install_store();
  if (!reading) return fail(reading.error());
  if (journal->baseline_restored || !(reading->current == *journal)) {
    return fail(MigrationError::Binding);
  }
  if (!journal->removal) return fail(MigrationError::Evidence);
  auto expected = expected_payload_manifest_digest();
  if (!(expected && journal->candidate == *expected) &&
      !is_accepted_earlier_build(journal->candidate)) {
    return fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  auto installed = read_installed_install_record(journal->candidate);
  if (!installed) return fail(installed.error());
  const Member* program = nullptr;
  for (const Member& member : installed->release.members) {
    if (member.name == kRecoveryProgramName) program = &member;
  }
  if (program == nullptr) return fail(MigrationError::Binding);
  RemovalStateSnapshot snapshot;
  snapshot.installation = reading->installation;
  snapshot.transaction = journal->transaction;
  snapshot.candidate = journal->candidate;
  snapshot.recovery_program = program->sha256;
  snapshot.boot = journal->boot;
  snapshot.sequence = journal->sequence;
  if (const Retirement* retirement = retirement_of(*journal->removal)) {
    snapshot.retirement_stage = static_cast<std::uint8_t>(retirement->stage);
    if (retirement->result) {
      snapshot.driver_return = DriverRemovalReturn{retirement->result->error,
                                                   retirement->result->success,
                                                   retirement->result->restart};
    }
  }
  return snapshot;
}

base::Result<Digest32, MigrationError> read_installed_candidate_digest() {
  if (auto committed = open_protected_install_store()) return committed->binding().candidate;
  auto store = open_install_store_anchor_read_only();
  if (!store) return fail(store.error());
  const SlotPairState& slots = store->slots();
  // A store some write left unfinished is not read; a recorded removal is what a hand-off
  // continues, so it is no reason to refuse. Nor is a commit a power cut stopped between its
  // entry and its witness record: the release the anchor names is the same either way, and the
  // removal the hand-off starts settles the entry before it reads the journal.
  if (slots.poisoned || slots.ledger.poisoned) return fail(MigrationError::Persistence);
  return store->original().candidate;
}

base::Result<LocatedRecoveryProgram, MigrationError> locate_installed_recovery_program() {
  auto candidate = read_installed_candidate_digest();
  if (!candidate) return fail(candidate.error());
  auto installed = read_installed_install_record(*candidate);
  if (!installed) return fail(installed.error());
  for (const Member& member : installed->release.members) {
    if (member.name != kRecoveryProgramName) continue;
    if (!member.signer) return fail(MigrationError::Untrusted);
    auto boundary = gen2_boundary_dir();
    if (!boundary) return fail(boundary.error());
    return LocatedRecoveryProgram{member.sha256, *member.signer, member.bytes, *boundary};
  }
  return fail(MigrationError::Evidence);
}

base::Result<OpenRecoveryProgram, MigrationError> open_recovery_program(
    const LocatedRecoveryProgram& located) {
  auto windows_boundary = platform::system_drive_path(located.boundary);
  if (!windows_boundary) return fail(windows_boundary.error());
  auto boundary = platform::open_system_protected_directory(*windows_boundary);
  if (!boundary) return fail(boundary.error());
  auto file = boundary->open_file(kRecoveryProgramName, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  if (*size != located.bytes) return fail(MigrationError::Binding);
  if (auto ok = verify_file_digest_and_signer(*file, located.sha256, located.signer); !ok) {
    return fail(ok.error());
  }
  auto member = std::make_unique<Member>(
      Member{std::string(kRecoveryProgramName), located.bytes, located.sha256, located.signer});
  const Member* pointer = member.get();
  OpenRecoveryProgram program{std::move(*boundary), std::move(member),
                              HeldMember{pointer, std::move(*file)}};
  if (auto same = revalidate_recovery_program(program); !same) return fail(same.error());
  return program;
}

base::Result<void, MigrationError> revalidate_recovery_program(
    const OpenRecoveryProgram& program) {
  return recheck_held_member(program.boundary, program.held);
}

base::Result<void, MigrationError> verify_file_digest_and_signer(
    const platform::ProtectedFile& file, const Digest32& digest, const Digest32& signer) {
  auto content = platform::sha256_of_open_file(file);
  if (!content) return fail(content.error());
  if (*content != digest) return fail(MigrationError::Untrusted);
  auto inspection = platform::inspect_file_authenticode(file);
  if (!inspection) return fail(MigrationError::Untrusted);
  const platform::Sha256Digest allowed[] = {signer};
  if (!platform::authenticode_signer_allowed(*inspection, allowed)) {
    return fail(MigrationError::Untrusted);
  }
  return {};
}

std::optional<std::vector<std::string>> recovery_handoff_arguments(
    const std::optional<RemovalStateSnapshot>& snapshot, bool allow_driver_unload) {
  if (!snapshot) {
    std::vector<std::string> arguments = {"--remove-protection"};
    if (allow_driver_unload) arguments.emplace_back("--allow-driver-unload");
    return arguments;
  }
  if (snapshot->retirement_stage == 1 || snapshot->retirement_stage == 5) {
    // The restart the removal waits for has not happened while the witness still names its boot.
    if (auto witness = ensure_boot_witness(false)) {
      if (auto boot = recheck_boot_witness(*witness);
          boot && boot_identity_bytes(*boot) == snapshot->boot) {
        return std::nullopt;
      }
    }
  }
  return std::vector<std::string>{"--continue-removal"};
}

bool recovery_tool_supports_driver_unload() {
  auto located = locate_installed_recovery_program();
  if (!located) return false;
  auto program = open_recovery_program(*located);
  if (!program) return false;
  const platform::ChildRun run = platform::run_hidden_program(
      {program->boundary.path() / kRecoveryProgramName, {"--capabilities"}, false},
      kCapabilityLimit);
  if (run.end != platform::ChildRun::End::exited) return false;
  if (!revalidate_recovery_program(*program)) return false;
  if (run.exit_code != 0) return false;
  return parse_recovery_capabilities(run.output);
}

std::string removal_observation_line(const RemovalStateSnapshot& after) {
  std::string line = "Quorvan removal observation: build " + hex4(after.candidate) + ", step " +
                     std::string(kStageNames[std::min<std::size_t>(after.retirement_stage, 9)]) +
                     ", record " + std::to_string(after.sequence) + ", driver removal: ";
  if (after.driver_return) {
    line += std::string("success=") + (after.driver_return->success ? "true" : "false") +
            ", error=" + std::to_string(after.driver_return->error) +
            ", restart=" + (after.driver_return->restart ? "true" : "false");
  } else {
    line += "no return recorded";
  }
  return line;
}

RecoveryRun run_recovery_removal(bool allow_driver_unload,
                                 const std::optional<RemovalStateSnapshot>& expected) {
  auto located = locate_installed_recovery_program();
  if (!located) return ended(refused(located.error()));
  auto program = open_recovery_program(*located);
  if (!program) return ended(refused(program.error()));
  const std::optional<RemovalStateSnapshot> before = counted_snapshot(located->sha256);
  if (expected && !(before && *before == *expected)) {
    return ended(incomplete(MigrationError::plain(Variant::PendingOperation)));
  }
  const auto arguments = recovery_handoff_arguments(before, allow_driver_unload);
  if (!arguments) {
    set_current_failure_detail("retirement_restart_pending");
    return ran(3010);
  }
  const platform::ChildRun run = platform::run_hidden_program(
      {program->boundary.path() / kRecoveryProgramName, *arguments, true}, platform::kNoChildLimit);
  if (run.end == platform::ChildRun::End::not_started) {
    return ended(refused(MigrationError::native("CreateProcessW.recovery", 0)));
  }
  if (run.end != platform::ChildRun::End::exited) {
    return ended(incomplete(MigrationError::Persistence));
  }
  if (auto same = revalidate_recovery_program(*program); !same) return ended(incomplete(same.error()));
  // What the tool reports is read within its bounds: standard output cut, standard error dropped.
  const std::string_view output = std::string_view(run.output).substr(0, kOutputLimit);
  std::optional<std::string_view> errors;
  if (run.error_output.size() <= kOutputLimit) errors = run.error_output;
  const int code = run.exit_code;
  const auto word = classify_recovery_removal(code, output, errors);
  if (!word) return ran(code);
  if (classify_recovery_exit(code, output) != "recovery_Evidence") {
    set_current_failure_detail(std::string(*word));
    return ran(code);
  }

  // The tool refused with Evidence: see whether its removal moved on meanwhile.
  const std::optional<RemovalStateSnapshot> after = counted_snapshot(located->sha256);
  bool observed = false;
  if (after && (!before || snapshot_advanced(*before, *after))) {
    auto this_build = expected_payload_manifest_digest();
    if (!this_build) return ended(incomplete(this_build.error()));
    if (continues_in_process(*after, *this_build)) {
      auto reclaimed = reclaim_earlier_removal(*after);
      if (!reclaimed) return ended(incomplete(reclaimed.error()));
      // Nothing to reclaim (the package is still installed as recorded): the removal itself
      // goes on here, as it went on before the reclaim.
      auto phase = *reclaimed ? base::Result<JournalPhase, MigrationError>(**reclaimed)
                              : continue_public_removal(
                                    RemovalOrigin{kInstallerRemovalOrigin, after->candidate}, false);
      if (!phase) return ended(incomplete(phase.error()));
      if (*phase == JournalPhase::await_restart) return ran(3010);
      if (*phase == JournalPhase::removed) return ran(0);
      return ended(incomplete(MigrationError::plain(Variant::PendingOperation)));
    }
    observed = true;
  } else if (after) {
    observed = true;
  }
  if (observed) std::cerr << removal_observation_line(*after) << "\n" << std::flush;
  if (*word != "recovery_Evidence") {
    set_current_failure_detail(std::string(*word));
    return ran(code);
  }
  std::string detail = "recovery_Evidence";
  if (observed && before && snapshot_advanced(*before, *after)) {
    detail = "recovery_retirement_advanced";
  } else if (observed && after->retirement_stage == 0 && driver_service_in_transition()) {
    detail = "recovery_driver_transition";
  } else if (auto support = removal_support_code()) {
    detail = *support;
  }
  set_current_failure_detail(std::move(detail));
  return ran(code);
}

PublicRetirementOutcome hand_off_installed_removal(const Digest32& candidate,
                                                   AbandonContinuation continue_abandon) {
  auto installed = read_installed_candidate_digest();
  if (!installed) return refused(installed.error());
  const Digest32 d = *installed;
  if (d != candidate && in_process_build(d)) {
    const auto outcome =
        after_continuation(run_removal_engine(RemovalOrigin{kInstallerRemovalOrigin, d}, false));
    if (outcome.kind != Kind::done || outcome.result != RetirementResult::replaced) return outcome;
    return continue_after_removal(candidate, continue_abandon);
  }
  const auto map_run = [&](const RecoveryRun& run) -> PublicRetirementOutcome {
    if (!run.exit_code) return run.outcome;
    switch (*run.exit_code) {
      case 0:
        return continue_after_removal(candidate, continue_abandon);
      case 23:
        return PublicRetirementOutcome::of(Kind::running);
      case 25:
        return PublicRetirementOutcome::of(Kind::route_stopping);
      case 3010:
        return PublicRetirementOutcome::finished(RetirementResult::restart_required);
      default:
        return incomplete(MigrationError::native(
            "QuorvanRecovery.remove_protection", static_cast<std::uint32_t>(*run.exit_code)));
    }
  };
  auto snapshot = read_removal_state_snapshot();
  if (snapshot) {
    if (snapshot->candidate != d) return incomplete(MigrationError::Binding);
    auto this_build = expected_payload_manifest_digest();
    if (!this_build) return incomplete(this_build.error());
    if (continues_in_process(*snapshot, *this_build)) {
      auto reclaimed = reclaim_earlier_removal(*snapshot);
      if (!reclaimed) return incomplete(reclaimed.error());
      // Nothing to reclaim (the package is still installed as recorded): the removal itself
      // goes on here, as it went on before the reclaim.
      const auto outcome =
          *reclaimed ? after_continuation(**reclaimed)
                     : after_continuation(continue_public_removal(
                           RemovalOrigin{kInstallerRemovalOrigin, snapshot->candidate}, false));
      if (outcome.kind != Kind::done || outcome.result != RetirementResult::replaced) {
        return outcome;
      }
      return continue_after_removal(candidate, continue_abandon);
    }
    return map_run(run_recovery_removal(false, *snapshot));
  }
  const auto& second = release_data().second_earlier_builds;
  const bool allow_driver_unload =
      d != candidate && std::find(second.begin(), second.end(), d) == second.end() &&
      !in_process_build(d) && recovery_tool_supports_driver_unload();
  const auto start = std::chrono::steady_clock::now();
  const ClientCloseResult client = close_client_windows(start);
  if (allow_driver_unload && client != ClientCloseResult::NoneRunning &&
      client != ClientCloseResult::Closed) {
    set_current_failure_detail("client_still_open");
    return PublicRetirementOutcome::of(Kind::running);
  }
  {
    auto manager = open_service_manager();
    if (!manager) return PublicRetirementOutcome::with(Kind::refused_at_route_stop, manager.error());
    auto stopped = stop_route_service_before_recovery_launch(*manager, start);
    if (!stopped) {
      return PublicRetirementOutcome::with(Kind::refused_at_route_stop, stopped.error());
    }
    if (stopped->end == RouteStop::End::stop_pending) {
      const auto& earlier = release_data().earlier_builds;
      const auto first_three = earlier.begin() + std::min<std::ptrdiff_t>(3, earlier.size());
      const bool unbounded = d != candidate && std::find(earlier.begin(), first_three, d) != first_three;
      set_current_failure_detail(unbounded ? "route_stop_unbounded" : "route_stop_pending");
      return PublicRetirementOutcome::of(Kind::route_stopping);
    }
    if (stopped->end == RouteStop::End::not_stop_pending) {
      set_current_failure_detail("route_stop_not_accepted");
      return PublicRetirementOutcome::of(Kind::route_stopping);
    }
  }
  return map_run(run_recovery_removal(allow_driver_unload, std::nullopt));
}

}  // namespace quorvan::migration
