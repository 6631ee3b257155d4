#include "quorvan_migration/plan/install_plan.hpp"

#include "base/json/writer.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/store/journal_continuation.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/slot_files.hpp"
#include "quorvan_migration/store/store_markers.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using base::fail;
using Variant = MigrationError::Variant;

// SYSTEM and Administrators may do everything; Users may read the configuration and status.
constexpr std::string_view kInstallResumeDacl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;CCLC;;;BU)";
constexpr std::uint32_t kCreateAccess =
    r::kWriteDac | r::kReadControl | r::kQueryStatus | r::kQueryConfig;

template <std::size_t N>
void write_bytes(base::json::Writer& w, const std::array<std::uint8_t, N>& bytes) {
  w.begin_array();
  for (auto b : bytes) w.unsigned_integer(b);
  w.end_array();
}

bool unfinished_write(const ProtectedInstallStore& store) {
  const SlotPairState& slots = store.slots();
  return slots.poisoned || slots.ledger.poisoned || slots.ledger.pending;
}

bool is_zero(const Id16& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

bool before_driver_step(JournalPhase phase) {
  return phase == JournalPhase::quiesce || phase == JournalPhase::install_driver;
}

base::Result<void, MigrationError> apply_install_resume_dacl(
    const platform::ServiceHandle& service) {
  auto descriptor = platform::object_security_from_sddl(kInstallResumeDacl, 1);
  if (!descriptor.ok()) return fail(MigrationError::Persistence);
  if (auto set = platform::ServiceApi::set_object_security(
          service, platform::kDaclSecurityInformation, descriptor.value());
      !set.ok()) {
    return fail(MigrationError::Evidence);
  }
  return {};
}

// The store's current journal moved into the running boot when the machine restarted before
// any driver step; a restart past that point was not one this install asked for.
base::Result<void, MigrationError> reconcile_store_boot(ProtectedInstallStore& store,
                                                        InstallReservation& reservation) {
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return fail(witness.error());
  auto boot = recheck_boot_witness(witness.value());
  if (!boot.ok()) return fail(boot.error());
  const Journal journal = current_journal(store);
  if (auto valid = validate_journal_record(journal); !valid.ok()) return valid;
  const Id16 running = boot_identity_bytes(boot.value());
  if (is_zero(running)) return fail(MigrationError::Binding);
  if (running == journal.boot || journal.phase == JournalPhase::await_restart) return {};
  if (!before_driver_step(journal.phase) || journal.origin != JournalOrigin::fresh ||
      journal.removal) {
    return fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  auto begun = probe_public_driver_markers(store);
  if (!begun.ok()) return fail(begun.error());
  if (begun.value()) return fail(MigrationError::plain(Variant::RestartNotObserved));
  // The machine, the driver store and the journal still agree with the reservation.
  if (auto ready = check_fresh_install_ready(store, reservation); !ready.ok()) return ready;
  auto again = recheck_boot_witness(witness.value());
  if (!again.ok()) return fail(again.error());
  auto next = plan_resumed_journal(journal, boot_identity_bytes(again.value()));
  if (!next.ok()) return fail(next.error());
  if (auto stored = check_journal_successor(store, journal, next.value()); !stored.ok()) {
    return fail(stored.error());
  }
  if (auto fresh = check_fresh_store_binding(reservation, store); !fresh.ok()) return fresh;
  if (unfinished_write(store)) return fail(MigrationError::Persistence);
  auto last = recheck_boot_witness(witness.value());
  if (!last.ok()) return fail(last.error());
  if (boot_identity_bytes(last.value()) != current_journal(store).boot) {
    return fail(MigrationError::Binding);
  }
  return {};
}

// The context of a store's native driver step for a store this run did not create: still fresh
// and before the driver step, in the boot its journal names, the machine still fresh and the
// install evidence recorded, the boot unchanged throughout.
base::Result<void, MigrationError> check_native_step_context(ProtectedInstallStore& store) {
  const auto judge = [&]() -> base::Result<void, MigrationError> {
    if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
      return fail(checkpoint.error());
    }
    if (unfinished_write(store)) return fail(MigrationError::Persistence);
    const Journal& journal = current_journal(store);
    if (journal.origin != JournalOrigin::fresh || journal.removal ||
        !before_driver_step(journal.phase)) {
      return fail(MigrationError::Binding);
    }
    return {};
  };
  if (auto ok = judge(); !ok.ok()) return ok;
  auto witness = ensure_boot_witness(false);
  if (!witness.ok()) return fail(witness.error());
  auto boot = recheck_boot_witness(witness.value());
  if (!boot.ok()) return fail(boot.error());
  const Id16 journal_boot = current_journal(store).boot;
  if (boot_identity_bytes(boot.value()) != journal_boot) {
    return fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  if (auto fresh = verify_fresh_machine(true); !fresh.ok()) return fresh;
  if (auto evidence = ensure_public_install_evidence(store.cell().directory()); !evidence.ok()) {
    return evidence;
  }
  if (auto ok = judge(); !ok.ok()) return ok;
  auto again = recheck_boot_witness(witness.value());
  if (!again.ok()) return fail(again.error());
  if (boot_identity_bytes(again.value()) != journal_boot) {
    return fail(MigrationError::plain(Variant::RestartNotObserved));
  }
  return {};
}

// Writes `bytes` as `name` of the store folder under the store's exclusive use.
base::Result<void, MigrationError> write_store_marker(ProtectedInstallStore& store,
                                                      std::string_view name,
                                                      std::string_view bytes) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return fail(checkpoint.error());
  }
  auto use = store.cell().take_guard();
  if (!use.ok()) return fail(MigrationError::Persistence);
  return write_exact_file_at(store.cell().directory(), name, bytes);
}

}  // namespace

base::Result<void, MigrationError> check_fresh_store_binding(const InstallReservation& reservation,
                                                             ProtectedInstallStore& store) {
  if (auto ok = verify_install_reservation(reservation); !ok.ok()) return ok;
  return check_journal_reservation(store, reservation);
}

base::Result<InstallReservation, MigrationError> reserve_install(InstallPlanContext& context) {
  set_install_stage("reserve_inventory");
  if (auto fresh = verify_fresh_machine(false); !fresh.ok()) {
    // An install this installer already began is being resumed: its own service is the sign.
    auto manager = open_service_manager();
    if (!manager.ok()) return fail(manager.error());
    auto resume = probe_service_exists(manager.value(), kInstallResumeServiceName);
    if (!resume.ok()) return fail(resume.error());
    if (!resume.value()) return fail(fresh.error());
  }
  set_install_stage("boot_observation");
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return fail(witness.error());
  set_install_stage("reserve_acquire");
  auto candidate = expected_payload_manifest_digest();
  if (!candidate.ok()) return fail(candidate.error());
  auto reservation =
      reserve_public_install(candidate.value(), boot_identity_bytes(witness.value().identity()));
  if (!reservation.ok()) return reservation;
  context.boot_witness.emplace(std::move(witness.value()));
  return reservation;
}

base::Result<void, MigrationError> observe_install_inventory(
    const InstallReservation& reservation) {
  if (auto fresh = verify_fresh_machine(true); !fresh.ok()) return fresh;
  if (auto evidence = ensure_public_install_evidence(reservation.directory); !evidence.ok()) {
    return evidence;
  }
  return verify_install_reservation(reservation);
}

base::Result<std::array<std::uint8_t, 64>, MigrationError> derive_journal_identities(
    const InstallPlanContext& context, const InstallReservation& reservation) {
  if (!context.boot_witness) return fail(MigrationError::Evidence);
  auto boot = recheck_boot_witness(*context.boot_witness);
  if (!boot.ok()) return fail(boot.error());
  std::array<std::uint8_t, 64> identities{};
  const Id16 boot_bytes = boot_identity_bytes(boot.value());
  std::copy(reservation.record.transaction.begin(), reservation.record.transaction.end(),
            identities.begin());
  std::copy(boot_bytes.begin(), boot_bytes.end(), identities.begin() + 16);
  std::copy(reservation.record.candidate.begin(), reservation.record.candidate.end(),
            identities.begin() + 32);
  return identities;
}

base::Result<Journal, MigrationError> first_install_journal(
    const std::array<std::uint8_t, 64>& identities) {
  Journal first;
  first.schema = 1;
  std::copy(identities.begin(), identities.begin() + 16, first.transaction.begin());
  first.sequence = 1;
  std::copy(identities.begin() + 16, identities.begin() + 32, first.boot.begin());
  first.phase = JournalPhase::quiesce;
  first.origin = JournalOrigin::fresh;
  std::copy(identities.begin() + 32, identities.end(), first.candidate.begin());
  if (auto valid = validate_journal_record(first); !valid.ok()) return fail(valid.error());
  return first;
}

base::Result<ProtectedInstallStore, MigrationError> create_install_store(
    platform::ProtectedDirectory directory, const Journal& first) {
  if (first.sequence != 1 || first.phase != JournalPhase::quiesce || first.restart_count != 0 ||
      first.baseline_restored || first.restart) {
    return fail(migration_error(Variant::Journal));
  }
  auto expected = genesis_original(first);
  if (!expected.ok()) return fail(expected.error());
  if (auto ok = directory.revalidate(); !ok.ok()) return fail(ok.error());
  // A ready marker without an anchor is a store this install did not make.
  if (directory.open_file(kReadyFile, false).ok()) return fail(MigrationError::Binding);
  auto file = create_store_record_file(directory, kAnchorFile);
  if (!file.ok()) return fail(file.error());
  auto installation = generate_nonzero_identity();
  if (!installation.ok()) return fail(MigrationError::Persistence);
  if (auto ok = directory.revalidate(); !ok.ok()) return fail(ok.error());
  auto parent = store_parent_id(directory);
  if (!parent.ok()) return fail(parent.error());
  Anchor anchor;
  anchor.installation = installation.value();
  anchor.parent = parent.value();
  anchor.root = directory_id_of(directory.identity());
  anchor.file = directory_id_of(file.value().identity());
  anchor.expected = expected.value();
  anchor.initial = first;
  auto cell = encode_anchor_cell(anchor);
  if (!cell.ok()) return fail(cell.error());
  if (auto ok = rewrite_file_exact(file.value(), cell.value()); !ok.ok()) return fail(ok.error());
  return open_store_files(std::move(directory), std::move(file.value()), true, false);
}

base::Result<ProtectedInstallStore, MigrationError> open_install_store(
    InstallPlanContext& context, const InstallReservation& reservation, const Journal& first) {
  auto directory = open_protected_store_directory();
  if (!directory.ok()) return fail(directory.error());
  auto anchor = directory.value().open_file(kAnchorFile, true);
  if (!anchor.ok() && anchor.error() != MigrationError::Persistence) return fail(anchor.error());
  base::Result<ProtectedInstallStore, MigrationError> store = fail(MigrationError::Persistence);
  if (anchor.ok()) {
    context.created_store = false;
    // A store whose creation was cut off after its anchor is completed here.
    store = open_store_files(std::move(directory.value()), std::move(anchor.value()), true, false);
    if (!store.ok()) return store;
    if (unfinished_write(store.value())) return fail(MigrationError::Persistence);
    const Journal& journal = current_journal(store.value());
    if (journal.origin != JournalOrigin::fresh || journal.removal ||
        !before_driver_step(journal.phase)) {
      return fail(MigrationError::Binding);
    }
    auto begun = probe_public_driver_markers(store.value());
    if (!begun.ok()) return fail(begun.error());
    if (begun.value()) return fail(MigrationError::Binding);
  } else {
    store = create_install_store(std::move(directory.value()), first);
    if (!store.ok()) return store;
    context.created_store = true;
    context.created_store_installation = store.value().installation();
  }
  if (auto fresh = check_fresh_store_binding(reservation, store.value()); !fresh.ok()) {
    return fail(fresh.error());
  }
  return store;
}

base::Result<void, MigrationError> bind_install_store(InstallPlanContext& context,
                                                      ProtectedInstallStore& store,
                                                      InstallReservation& reservation) {
  if (auto fresh = check_fresh_store_binding(reservation, store); !fresh.ok()) return fresh;
  auto anchor = derive_store_anchor(store);
  if (!anchor.ok()) return fail(anchor.error());
  if (auto origin = write_store_marker(store, kBootOriginMarker, anchor.value()); !origin.ok()) {
    return origin;
  }
  if (auto unchanged = verify_boot_origin_unchanged(store); !unchanged.ok()) return unchanged;
  if (auto fresh = check_fresh_store_binding(reservation, store); !fresh.ok()) return fresh;
  if (auto reconciled = reconcile_store_boot(store, reservation); !reconciled.ok()) {
    return reconciled;
  }
  if (auto fresh = verify_fresh_machine(true); !fresh.ok()) return fresh;
  if (!context.boot_witness) return fail(MigrationError::Evidence);
  auto boot = recheck_boot_witness(*context.boot_witness);
  if (!boot.ok()) return fail(boot.error());
  const bool flagged = context.created_store;
  const Id16 kept = context.created_store_installation;
  context.created_store = false;
  if (unfinished_write(store)) return fail(MigrationError::Persistence);
  const Journal& journal = current_journal(store);
  const bool created_now = flagged && kept == store.installation() &&
                           journal.origin == JournalOrigin::fresh &&
                           journal.phase == JournalPhase::quiesce && journal.sequence == 1 &&
                           !journal.removal && boot_identity_bytes(boot.value()) == journal.boot;
  if (created_now) {
    if (auto fresh = check_fresh_store_binding(reservation, store); !fresh.ok()) return fresh;
  } else if (auto native = check_native_step_context(store); !native.ok()) {
    return native;
  }
  return bind_install_resume_service(store);
}

// ---- the Install Resume service ----

base::Result<std::string, MigrationError> encode_install_resume_intent(
    const Digest32& expected, std::string_view command, const DirectoryId& store_directory) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, expected);
  w.string(command);
  w.begin_object();
  w.key("volume");
  w.unsigned_integer(store_directory.volume);
  w.key("file");
  write_bytes(w, store_directory.file);
  w.end_object();
  w.end_array();
  return w.take();
}

base::Result<void, MigrationError> register_install_resume_service() {
  auto manager = open_service_manager();
  if (!manager.ok()) return fail(manager.error());
  auto directory = open_protected_store_directory();
  if (!directory.ok()) return fail(directory.error());
  auto expected = expected_payload_manifest_digest();
  if (!expected.ok()) return fail(MigrationError::Untrusted);
  auto command = install_resume_service_command();
  if (!command.ok()) return fail(command.error());
  auto intent = encode_install_resume_intent(expected.value(), command.value(),
                                             directory_id_of(directory.value().identity()));
  if (!intent.ok()) return fail(MigrationError::Evidence);
  // The intent is on disk before the service exists, so a crash between them is finished by
  // the next run rather than leaving a service nobody recorded.
  if (auto written = write_exact_file_at(directory.value(), kResumeIntentFile, intent.value());
      !written.ok()) {
    return written;
  }
  auto exists = probe_service_exists(manager.value(), kInstallResumeServiceName);
  if (!exists.ok()) return fail(exists.error());
  if (exists.value()) {
    // Left by an interrupted run: proved as registered (its access list may not be set yet),
    // never repaired, and touched only while stopped.
    auto service = verify_install_resume_service(manager.value(), svc::kAutoStart, false);
    if (!service.ok()) return fail(service.error());
    auto status = platform::ServiceApi::query_status(service.value());
    if (!status.ok()) return fail(MigrationError::Evidence);
    if (status.value().status.current_state != svc::kStopped) {
      return fail(MigrationError::plain(Variant::PendingOperation));
    }
    auto writable = platform::ServiceApi::open_service(manager.value(), kInstallResumeServiceName,
                                                       r::kWriteDac);
    if (!writable.ok()) return fail(MigrationError::native("OpenServiceW", writable.error().code));
    if (auto secured = apply_install_resume_dacl(writable.value()); !secured.ok()) return secured;
  } else {
    platform::CreateServiceRequest request;
    request.service_type = svc::kWin32OwnProcess;
    request.start_type = svc::kAutoStart;
    request.error_control = svc::kErrorNormal;
    request.binary_path_name = command.value();
    request.service_start_name = "LocalSystem";
    auto created = platform::ServiceApi::create_service(manager.value(), kInstallResumeServiceName,
                                                        kCreateAccess, request);
    if (!created.ok()) {
      return fail(MigrationError::native("CreateServiceW.install_resume", created.error().code));
    }
    if (auto secured = apply_install_resume_dacl(created.value()); !secured.ok()) return secured;
  }
  return probe_install_resume_service(manager.value());
}

base::Result<void, MigrationError> bind_install_resume_service(ProtectedInstallStore& store) {
  {
    auto manager = open_service_manager();
    if (!manager.ok()) return fail(manager.error());
    auto service = verify_install_resume_service(manager.value(), svc::kAutoStart, true);
    if (!service.ok()) return fail(service.error());
  }
  {
    auto manager = open_service_manager();
    if (!manager.ok()) return fail(manager.error());
    if (auto probed = probe_install_resume_service(manager.value()); !probed.ok()) return probed;
  }
  auto binding = derive_install_resume_binding(store);
  if (!binding.ok()) return fail(binding.error());
  return write_public_resume_binding(store, binding.value());
}

base::Result<std::string, MigrationError> derive_install_resume_binding(
    ProtectedInstallStore& store) {
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return fail(checkpoint.error());
  }
  if (unfinished_write(store)) return fail(MigrationError::Persistence);
  auto anchor = derive_store_anchor(store);
  if (!anchor.ok()) return fail(anchor.error());
  auto command = install_resume_service_command();
  if (!command.ok()) return fail(command.error());
  const Journal& journal = current_journal(store);
  return encode_install_resume_binding(store.installation(), journal.transaction,
                                       journal.candidate, anchor.value(), command.value());
}

std::string encode_install_resume_binding(const Id16& installation, const Id16& transaction,
                                          const Digest32& candidate, std::string_view anchor,
                                          std::string_view command) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, installation);
  write_bytes(w, transaction);
  write_bytes(w, candidate);
  w.begin_array();
  for (char c : anchor) w.unsigned_integer(static_cast<std::uint8_t>(c));
  w.end_array();
  w.string(command);
  w.end_array();
  return w.take();
}

base::Result<void, MigrationError> write_public_resume_binding(ProtectedInstallStore& store,
                                                               std::string_view bytes) {
  return write_store_marker(store, kResumeBindingMarker, bytes);
}

base::Result<void, MigrationError> write_public_abandon_intent(ProtectedInstallStore& store,
                                                               std::string_view bytes) {
  return write_store_marker(store, kAbandonIntentFile, bytes);
}

}  // namespace quorvan::migration
