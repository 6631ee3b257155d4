#include "quorvan_enrollment/recovery/install_resume_service.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/files/machine_root.hpp"
#include "platform/model/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_enrollment/enrollment/identity_enrollment.hpp"
#include "quorvan_enrollment/installer/install_advance.hpp"
#include "quorvan_enrollment/enrollment/install_authorization.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_enrollment/installed_backend.hpp"
#include "quorvan_enrollment/recovery/native_continuation.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_plan.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/recovery/resume_journal_steps.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"
#include "quorvan_migration/recovery/install_resume_codes.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace service = platform::service;

constexpr std::size_t kMostArgumentUnits = 32767;

void report_stopped(const platform::ServiceStatusHandle& handle,
                    const migration::ResumeStopCode& code) {
  platform::ServiceStatus stopped;
  stopped.current_state = service::kStopped;
  stopped.win32_exit_code = code.win32_exit;
  stopped.service_specific_exit_code = code.specific_exit;
  // The run is over either way; a report the manager does not take changes nothing.
  (void)platform::set_service_status(handle, stopped);
}

void install_resume_service_main(const std::vector<std::string>& arguments) {
  auto handle = platform::register_service_ctrl_handler_ex(
      migration::kInstallResumeServiceName,
      [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) {
        return platform::win32::kCallNotImplemented;
      });
  if (!handle.ok()) return;
  const auto mode = install_resume_mode(arguments);
  platform::ServiceStatus running;
  running.current_state = service::kRunning;
  if (!platform::set_service_status(handle.value(), running).ok()) return;
  migration::current_failure_code() = {};
  install_authorization_refused() = false;
  if (!mode) {
    report_stopped(handle.value(),
                   {platform::win32::kServiceSpecificError, migration::kResumeArgumentsRefused});
    return;
  }
  const auto outcome = run_install_resume(*mode);
  const migration::CurrentFailure failure = std::exchange(migration::current_failure_code(), {});
  const bool refused = std::exchange(install_authorization_refused(), false);
  report_stopped(handle.value(), migration::install_resume_stop_code(outcome, refused, failure));
}

}  // namespace

std::optional<InstallResumeMode> install_resume_mode(std::span<const std::string> start_arguments) {
  if (start_arguments.empty() || start_arguments.size() > 2) return std::nullopt;
  for (const auto& argument : start_arguments) {
    const auto units = platform::utf16_from_utf8(argument);
    if (!units || units->size() > kMostArgumentUnits) return std::nullopt;
  }
  if (start_arguments[0] != migration::kInstallResumeServiceName) return std::nullopt;
  if (start_arguments.size() == 1) return InstallResumeMode::plain;
  if (start_arguments[1] == "--from-setup") return InstallResumeMode::from_setup;
  if (start_arguments[1] == "--credentials") return InstallResumeMode::credentials;
  return std::nullopt;
}

base::Result<void, migration::MigrationError> check_resume_preconditions() {
  auto own = migration::open_checked_process(platform::current_process_id());
  if (!own.ok()) return base::fail(own.error());
  if (auto elevated = migration::require_elevated_live_process(own.value()); !elevated.ok()) {
    return base::fail(elevated.error());
  }
  auto boundary = migration::gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  return migration::verify_process_image_path(own.value(),
                                              boundary.value() / std::string(kRecoveryProgramFile));
}

namespace {

using migration::MigrationError;
using Variant = MigrationError::Variant;
using Outcome8 = base::Result<std::uint8_t, MigrationError>;
namespace rights = platform::service_rights;

constexpr std::uint64_t kResumeBindingLimit = 8'192;
constexpr std::chrono::seconds kResumeServiceWait{600};
constexpr std::chrono::milliseconds kResumeServiceRound{1'000};
// How long a retried start waits at most for the route service's process to be gone.
constexpr std::chrono::milliseconds kRouteGoneWait{2'000};
// PendingOperation at the precommit start stage with a sharing or device-not-ready error: the
// route service was still letting go of what the service needed, worth one more start.
constexpr std::uint32_t kRetryableStops[] = {0x24050020, 0x24050015};

using migration::TrustedDigestScope;

base::Result<std::filesystem::path, MigrationError> install_payload_directory() {
  auto data = migration::program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / std::string(migration::kProductFolder) / "Gen2" / "InstallPayload";
}

base::Result<VerifiedRecoveryMember, MigrationError> verified_member(
    const migration::Digest32& candidate) {
  FailureCodeCell cell;
  auto member = open_verified_recovery_member(candidate, cell);
  if (!member.ok()) return base::fail(member.error());
  if (auto same = recheck_verified_recovery_member(member.value()); !same.ok()) {
    return base::fail(same.error());
  }
  return std::move(member).value();
}

// The registration exact with its access list, then at rest or run by this very process.
base::Result<void, MigrationError> check_resume_registration() {
  {
    auto manager = migration::open_service_manager();
    if (!manager.ok()) return base::fail(manager.error());
    auto service =
        migration::verify_install_resume_service(manager.value(), service::kAutoStart, true);
    if (!service.ok()) return base::fail(service.error());
  }
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  return migration::probe_install_resume_service(manager.value());
}

// "public-resume.binding" of a committed store, against the array rebuilt from it.
base::Result<void, MigrationError> verify_committed_resume_binding(
    const migration::ProtectedStoreSnapshot& store) {
  auto anchor = migration::derive_snapshot_anchor(store);
  if (!anchor.ok()) return base::fail(anchor.error());
  auto command = migration::install_resume_service_command();
  if (!command.ok()) return base::fail(command.error());
  const std::string expected = migration::encode_install_resume_binding(
      store.installation(), store.binding().transaction, store.binding().candidate,
      anchor.value(), command.value());
  auto read = store.directory().read_file(migration::kResumeBindingMarker, kResumeBindingLimit);
  if (!read.ok()) return base::fail(read.error());
  const auto& bytes = read.value().bytes;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != expected) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

// A committed installation: the recovery program and the binding proved, the registration
// checked, then the advance step under the candidate's trusted digest.
Outcome8 run_credential_resume(migration::ProtectedStoreSnapshot store);

Outcome8 resume_committed(InstallResumeMode mode, migration::ProtectedStoreSnapshot store) {
  const migration::Digest32 candidate = store.binding().candidate;
  auto member = verified_member(candidate);
  if (!member.ok()) return base::fail(member.error());
  if (auto bound = verify_committed_resume_binding(store); !bound.ok()) {
    return base::fail(bound.error());
  }
  if (auto registered = check_resume_registration(); !registered.ok()) {
    return base::fail(registered.error());
  }
  TrustedDigestScope trusted;
  if (auto set = trusted.set(candidate); !set.ok()) return base::fail(set.error());
  auto outcome = advance_install();
  if (!outcome.ok()) return outcome;
  if (auto same = migration::verify_store_file_identities(store); !same.ok()) {
    return base::fail(same.error());
  }
  if (auto same = recheck_verified_recovery_member(member.value()); !same.ok()) {
    return base::fail(same.error());
  }
  if (mode == InstallResumeMode::credentials) return run_credential_resume(std::move(store));
  return outcome;
}

// The setup user's answer on the install-authorization pipe, for the committed store held open
// for update: one challenge of this installation, one credential of that user back.
base::Result<InstallAuthorization, MigrationError> serve_install_credential(
    migration::ProtectedInstallStore& store, const migration::InstallReservation& evidence) {
  if (migration::store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(store);
  if (journal.phase != migration::JournalPhase::committed) {
    return base::fail(MigrationError::Binding);
  }
  if (auto held = migration::verify_install_reservation(evidence); !held.ok()) {
    return base::fail(held.error());
  }
  const platform::Sid& setup_user = evidence.record.owner;
  auto pipe = create_install_authorization_pipe(setup_user);
  if (!pipe.ok()) return base::fail(pipe.error());
  migration::InstallationChallenge challenge;
  challenge.schema = 1;
  challenge.installation = store.installation();
  challenge.transaction = journal.transaction;
  challenge.candidate = journal.candidate;
  challenge.boot = journal.boot;
  if (!platform::fill_system_random(challenge.nonce).ok()) {
    return base::fail(MigrationError::Persistence);
  }
  auto credential = serve_install_authorization(
      pipe.value(), std::chrono::milliseconds(kInstallAuthorizationConnectWait), setup_user,
      challenge);
  if (!credential.ok()) return base::fail(credential.error());
  if (auto checkpoint = migration::load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (auto held = migration::verify_install_reservation(evidence); !held.ok()) {
    return base::fail(held.error());
  }
  return std::move(credential).value();
}

// Steps after the route service has stopped: the store proved again as the one the run began
// with, the setup user's credential taken over the pipe, and its enrollment.
base::Result<void, MigrationError> take_install_credential(
    migration::ProtectedStoreSnapshot snapshot) {
  const ExpectedJournal expected{snapshot.installation(), snapshot.binding().candidate,
                                 snapshot.binding().transaction, snapshot.binding().boot,
                                 snapshot.binding().sequence};
  { const migration::ProtectedStoreSnapshot released = std::move(snapshot); }
  if (auto directory = migration::open_protected_store_directory(); !directory.ok()) {
    return base::fail(directory.error());
  }
  auto opened = migration::open_install_store();
  if (!opened.ok()) return base::fail(opened.error());
  migration::ProtectedInstallStore& store = opened.value();
  if (auto checkpoint = migration::load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  auto anchor = migration::derive_store_anchor(store);
  if (!anchor.ok()) return base::fail(anchor.error());
  if (auto origin = migration::verify_public_boot_origin(store, anchor.value()); !origin.ok()) {
    return origin;
  }
  if (migration::store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(store);
  if (store.installation() != expected.installation || journal.candidate != expected.candidate ||
      journal.transaction != expected.transaction || journal.boot != expected.boot ||
      journal.sequence != expected.sequence ||
      journal.phase != migration::JournalPhase::committed ||
      journal.origin != migration::JournalOrigin::fresh || journal.removal.has_value()) {
    return base::fail(MigrationError::Binding);
  }
  const auto& trusted = migration::trusted_digest_override();
  if (!trusted.has_value()) return base::fail(MigrationError::Untrusted);
  if (*trusted != journal.candidate) return base::fail(MigrationError::Binding);
  auto evidence = migration::reserve_install_for_store(store);
  if (!evidence.ok()) return base::fail(evidence.error());
  if (auto bound = verify_resume_binding(store); !bound.ok()) return bound;
  auto credential = serve_install_credential(store, evidence.value());
  if (!credential.ok()) {
    const auto kind = credential.error().variant();
    if (kind == Variant::Authorization || kind == Variant::PendingOperation) {
      install_authorization_refused() = true;
    }
    return base::fail(credential.error());
  }
  // The credential is wiped as it goes out of scope, whatever the enrollment's result.
  auto record = migration::parse_credential_wire_reply(credential.value().text());
  if (!record.ok()) {
    install_authorization_refused() = true;
    return base::fail(MigrationError::plain(Variant::Authorization));
  }
  // A demo build enrolls with its installer's loopback backend, as its route service talks to.
  EnrollmentApi api;
  if (installed_backend_configured()) {
    auto endpoint = installed_backend_endpoint();
    if (!endpoint) return base::fail(MigrationError::Evidence);
    api.endpoint = std::move(endpoint).value();
  }
  auto enrolled =
      run_credential_enrollment(held_store_view(store), record.value(),
                                credential.value().private_key(), api);
  if (!enrolled.ok()) {
    if (enrolled.error().variant() == Variant::Authorization) install_authorization_refused() = true;
    return base::fail(enrolled.error());
  }
  return {};
}

// The "--credentials" start on a committed store: the route service stopped (routes in use end
// the run at once), the credential taken and enrolled, then the advance step in every case but
// that one; an earlier failure outweighs the advance's result.
Outcome8 run_credential_resume(migration::ProtectedStoreSnapshot store) {
  auto stopped = migration::stop_route_service_before_credentials(store);
  if (!stopped.ok() && stopped.error().variant() == Variant::RouteBusy) {
    return base::fail(stopped.error());
  }
  std::optional<MigrationError> failed;
  if (!stopped.ok()) {
    failed = stopped.error();
  } else if (auto taken = take_install_credential(std::move(store)); !taken.ok()) {
    failed = taken.error();
  }
  auto advanced = advance_install();
  if (failed) return base::fail(*failed);
  return advanced;
}

bool phase_is(const migration::ProtectedInstallStore& store, migration::JournalPhase phase) {
  return migration::current_journal(store).phase == phase;
}

// The boot origin unchanged, the store usable, and its journal a fresh install's without a
// removal record.
base::Result<void, MigrationError> check_in_progress_journal(
    migration::ProtectedInstallStore& store) {
  if (auto same = migration::verify_boot_origin_unchanged(store); !same.ok()) return same;
  if (migration::store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const migration::Journal& journal = migration::current_journal(store);
  if (journal.removal.has_value() || journal.origin != migration::JournalOrigin::fresh) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

// The recovery program, the resume evidence and the binding of an install still in progress.
struct InProgressProof {
  VerifiedRecoveryMember member;
  migration::InstallReservation evidence;
};
base::Result<InProgressProof, MigrationError> prove_in_progress(
    migration::ProtectedInstallStore& store) {
  auto member = verified_member(migration::current_journal(store).candidate);
  if (!member.ok()) return base::fail(member.error());
  auto evidence = migration::reserve_install_for_store(store);
  if (!evidence.ok()) return base::fail(evidence.error());
  if (auto bound = verify_resume_binding(store); !bound.ok()) return base::fail(bound.error());
  return InProgressProof{std::move(member).value(), std::move(evidence).value()};
}

Outcome8 resume_in_progress(InstallResumeMode mode) {
  using migration::JournalPhase;
  if (mode == InstallResumeMode::credentials) return base::fail(MigrationError::Binding);
  auto directory = migration::open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  if (mode == InstallResumeMode::plain) {
    auto present = store_markers_present(directory.value());
    if (!present.ok()) return base::fail(present.error());
    if (!present.value()) return migration::kResumeNothingToDo;
  }
  auto opened = migration::open_install_store();
  if (!opened.ok()) return base::fail(opened.error());
  std::optional<migration::ProtectedInstallStore> store(std::move(opened).value());
  if (mode == InstallResumeMode::plain) {
    if (migration::store_busy_or_sealed(*store)) return base::fail(MigrationError::Persistence);
    if (phase_is(*store, JournalPhase::quiesce) || phase_is(*store, JournalPhase::removed)) {
      return migration::kResumeNothingToDo;
    }
    if (phase_is(*store, JournalPhase::install_driver)) {
      auto begun = migration::probe_public_driver_markers(*store);
      if (!begun.ok()) return base::fail(begun.error());
      if (!begun.value()) return migration::kResumeNothingToDo;
    }
  }
  if (auto checkpoint = migration::load_store_checkpoint(*store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (auto fresh = check_in_progress_journal(*store); !fresh.ok()) return base::fail(fresh.error());
  auto proof = prove_in_progress(*store);
  if (!proof.ok()) return base::fail(proof.error());
  if (auto registered = check_resume_registration(); !registered.ok()) {
    return base::fail(registered.error());
  }
  TrustedDigestScope trusted;
  const migration::Digest32 candidate = migration::current_journal(*store).candidate;
  if (auto set = trusted.set(candidate); !set.ok()) return base::fail(set.error());
  if (migration::store_busy_or_sealed(*store)) return base::fail(MigrationError::Persistence);
  auto payload = install_payload_directory();
  if (!payload.ok()) return base::fail(payload.error());
  if (!phase_is(*store, JournalPhase::committed)) {
    auto prepared =
        migration::reconcile_journal_with_boot(*store, payload.value(), proof.value().evidence);
    if (!prepared.ok()) return base::fail(prepared.error());
  }
  Outcome8 outcome = base::fail(MigrationError::Binding);
  if (phase_is(*store, JournalPhase::committed)) {
    // The advance step opens the committed store itself.
    store.reset();
    outcome = advance_install();
  } else {
    auto context = open_continuation_context(payload.value(), std::nullopt);
    if (!context.ok()) return base::fail(context.error());
    auto reached = migration::continue_install_to_commit(std::move(*store), *context.value(),
                                                         candidate);
    if (!reached.ok()) return base::fail(reached.error());
    outcome = static_cast<std::uint8_t>(reached.value());
  }
  if (!outcome.ok()) return outcome;
  if (auto same = recheck_verified_recovery_member(proof.value().member); !same.ok()) {
    return base::fail(same.error());
  }
  return outcome;
}

}  // namespace

Outcome8 check_after_resume_service(const migration::ContinuationBinding& expected) {
  if (auto committed = migration::open_protected_install_store(); committed.ok()) {
    const auto& store = committed.value();
    if (store.installation() != expected.installation ||
        store.binding().transaction != expected.transaction ||
        store.binding().candidate != expected.candidate) {
      return base::fail(MigrationError::Binding);
    }
    auto advanced = advance_install_step(std::nullopt, false);
    if (!advanced.ok()) return advanced;
    if (auto same = migration::verify_store_file_identities(store); !same.ok()) {
      return base::fail(same.error());
    }
    return kCommittedOutcome;
  }
  auto directory = migration::open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  auto store = migration::open_install_store();
  if (!store.ok()) return base::fail(store.error());
  if (migration::store_busy_or_sealed(store.value())) {
    return base::fail(MigrationError::Persistence);
  }
  const migration::Journal& journal = migration::current_journal(store.value());
  const auto pending = MigrationError::plain(Variant::PendingOperation);
  if (store.value().installation() != expected.installation ||
      journal.transaction != expected.transaction) {
    return base::fail(pending);
  }
  if (journal.candidate == expected.candidate && !journal.removal.has_value() &&
      journal.phase == migration::JournalPhase::await_restart) {
    if (auto same = migration::verify_boot_origin_unchanged(store.value()); !same.ok()) {
      return base::fail(same.error());
    }
    return static_cast<std::uint8_t>(migration::JournalPhase::await_restart);
  }
  return base::fail(pending);
}

base::Result<bool, MigrationError> store_markers_present(
    const platform::ProtectedDirectory& store_directory) {
  if (auto same = store_directory.revalidate(); !same.ok()) return base::fail(same.error());
  for (const std::string_view name : {migration::kAnchorFile, migration::kReadyFile}) {
    auto file = store_directory.open_file(std::string(name), false);
    if (file.ok()) continue;
    std::error_code ec;
    if (std::filesystem::symlink_status(store_directory.path() / std::string(name), ec).type() ==
        std::filesystem::file_type::not_found) {
      return false;
    }
    return base::fail(file.error());  // there, but not a plain file of the folder
  }
  return true;
}

base::Result<void, MigrationError> verify_resume_binding(migration::ProtectedInstallStore& store) {
  if (migration::store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  auto expected = migration::derive_install_resume_binding(store);
  if (!expected.ok()) return base::fail(expected.error());
  return migration::verify_public_resume_binding(store, expected.value());
}

Outcome8 run_install_resume(InstallResumeMode mode) {
  if (auto ready = check_resume_preconditions(); !ready.ok()) return base::fail(ready.error());
  if (auto committed = migration::open_protected_install_store(); committed.ok()) {
    return resume_committed(mode, std::move(committed).value());
  }
  return resume_in_progress(mode);
}

base::Result<void, MigrationError> run_install_resume_service() {
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  {
    auto verified =
        migration::verify_install_resume_service(manager.value(), service::kAutoStart, true);
    if (!verified.ok()) return base::fail(verified.error());
  }
  if (auto probed = migration::probe_install_resume_service(manager.value()); !probed.ok()) {
    return probed;
  }
  auto service = platform::ServiceApi::open_service(manager.value(),
                                                    migration::kInstallResumeServiceName,
                                                    rights::kStart | rights::kQueryStatus);
  if (!service.ok()) return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  if (auto started = platform::ServiceApi::start(service.value(), {"--from-setup"});
      !started.ok()) {
    return base::fail(
        MigrationError::native("StartServiceW.install_resume", started.error().code));
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kResumeServiceWait;
  for (;;) {
    auto status = platform::ServiceApi::query_status(service.value());
    if (!status.ok()) return base::fail(MigrationError::plain(Variant::PendingOperation));
    const auto& now = status.value();
    if (now.status.current_state == service::kStopped) {
      if (now.status.win32_exit_code == 0 && now.status.service_specific_exit_code == 0 &&
          now.process_id == 0) {
        return {};
      }
      if (now.status.win32_exit_code == platform::win32::kServiceSpecificError) {
        const std::uint32_t code = now.status.service_specific_exit_code;
        if (auto word = migration::install_resume_exit_detail(code)) {
          migration::set_current_failure_detail(*word);
        }
        return base::fail(MigrationError::native("QuorvanInstallResume.service_exit", code));
      }
      return base::fail(
          MigrationError::native("QuorvanInstallResume", now.status.win32_exit_code));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::fail(MigrationError::plain(Variant::PendingOperation));
    // Woken by the stop; a round that ends first only reads the status again.
    (void)platform::ServiceApi::wait_status(service.value(), service::kStopped,
                                            std::min(kResumeServiceRound, left));
  }
}

// Until the route service's process is gone, at most kRouteGoneWait: the service manager's wait
// for it to run answers 1062 once it is stopped with its process ended and no restart coming,
// and at once when it runs again. A service that cannot be opened or waited on ends the wait.
void await_route_service_gone() {
  auto manager = migration::open_service_manager();
  if (!manager.ok()) return;
  auto route = platform::ServiceApi::open_service(manager.value(), migration::kRouteServiceName,
                                                  rights::kQueryStatus);
  if (!route.ok()) return;
  (void)platform::ServiceApi::wait_status(route.value(), service::kRunning, kRouteGoneWait);
}

base::Result<void, MigrationError> retry_install_resume_check() {
  auto ran = run_install_resume_service();
  if (!ran.ok() && ran.error().variant() == Variant::Native &&
      std::find(std::begin(kRetryableStops), std::end(kRetryableStops), ran.error().code()) !=
          std::end(kRetryableStops)) {
    migration::set_current_failure_detail("");
    await_route_service_gone();
    ran = run_install_resume_service();
  }
  return ran;
}

Outcome8 continue_install() {
  if (auto ready = check_resume_preconditions(); !ready.ok()) return base::fail(ready.error());
  if (auto committed = migration::open_protected_install_store(); committed.ok()) {
    const auto& store = committed.value();
    const migration::Digest32 candidate = store.binding().candidate;
    auto member = verified_member(candidate);
    if (!member.ok()) return base::fail(member.error());
    TrustedDigestScope trusted;
    if (auto set = trusted.set(candidate); !set.ok()) return base::fail(set.error());
    auto outcome = advance_install();
    if (!outcome.ok()) return outcome;
    if (auto same = migration::verify_store_file_identities(store); !same.ok()) {
      return base::fail(same.error());
    }
    if (auto same = recheck_verified_recovery_member(member.value()); !same.ok()) {
      return base::fail(same.error());
    }
    return outcome;
  }
  auto directory = migration::open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  std::optional<VerifiedRecoveryMember> member;
  migration::ContinuationBinding expected;
  {
    // The store and the evidence are let go before the service, which needs them, starts.
    auto store = migration::open_install_store();
    if (!store.ok()) return base::fail(store.error());
    if (auto fresh = check_in_progress_journal(store.value()); !fresh.ok()) {
      return base::fail(fresh.error());
    }
    auto proof = prove_in_progress(store.value());
    if (!proof.ok()) return base::fail(proof.error());
    member.emplace(std::move(proof.value().member));
    const migration::Journal& journal = migration::current_journal(store.value());
    expected.installation = store.value().installation();
    expected.transaction = journal.transaction;
    expected.candidate = journal.candidate;
  }
  TrustedDigestScope trusted;
  if (auto set = trusted.set(expected.candidate); !set.ok()) return base::fail(set.error());
  if (auto ran = retry_install_resume_check(); !ran.ok()) return base::fail(ran.error());
  auto outcome = check_after_resume_service(expected);
  if (!outcome.ok()) return outcome;
  if (auto same = recheck_verified_recovery_member(*member); !same.ok()) {
    return base::fail(same.error());
  }
  return outcome;
}

base::Result<void, migration::MigrationError> run_install_resume_dispatcher() {
  platform::ServiceTableEntry table[] = {
      {std::string(migration::kInstallResumeServiceName), install_resume_service_main}};
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    return base::fail(migration::MigrationError::native(
        "StartServiceCtrlDispatcherW.install_resume", dispatched.error().code));
  }
  return {};
}

}  // namespace quorvan::quorvan_enrollment
