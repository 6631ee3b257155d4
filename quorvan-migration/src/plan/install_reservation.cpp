#include "quorvan_migration/plan/install_reservation.hpp"

#include <unistd.h>

#include "platform/processes/account_lookup.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_api.hpp"
#include "platform/security/system_random.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "quorvan_migration/operations/traffic_package.hpp"
#include "store_records_json.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::InstallReservationRecord> {
  using T = migration::InstallReservationRecord;
  static constexpr std::string_view name = "InstallReservationRecord";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("candidate", &T::candidate),
      required("transaction", &T::transaction),
      required("boot", &T::boot),
      required("directory", &T::directory),
      required("file", &T::file),
      required("owner", &T::owner),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
using Variant = MigrationError::Variant;

constexpr std::uint64_t kReservationReadLimit = 64 * 1024;

MigrationError plain(Variant v) {
  return MigrationError::plain(v);
}

bool well_formed_owner(const std::vector<std::uint8_t>& owner) {
  if (owner.size() < 8 || owner.size() > 68 || owner[0] != 1 || owner[1] > 15) return false;
  return owner.size() == 8u + 4u * owner[1];
}

// A session text that can name an account: not empty, no separator, no control character.
bool account_text(const std::string& text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

base::Result<std::string, MigrationError> read_whole(const platform::ProtectedFile& file) {
  auto size = file.checked_size();
  if (!size.ok()) return base::fail(size.error());
  if (size.value() > kReservationReadLimit) return base::fail(plain(Variant::Evidence));
  auto bytes = file.read_from_start(kReservationReadLimit, size.value());
  if (!bytes.ok()) return base::fail(bytes.error());
  return std::string(bytes.value().begin(), bytes.value().end());
}

// A new record, written whole under a name of its own and only then given the reservation's
// name, so a write cut short never leaves a reservation that cannot be read (which would refuse
// every later install). The record names the file it is in, whose identity the rename keeps.
base::Result<void, MigrationError> write_new_reservation(
    const platform::ProtectedDirectory& directory, const Digest32& candidate, const Id16& boot) {
  const std::string temporary = std::string(kInstallReservationFile) + ".new";
  if (auto left = directory.open_file(temporary, false); left.ok()) {
    // Left by a write cut short: it was never the reservation.
    if (!directory.remove_file(temporary, left.value().identity()).ok()) {
      return base::fail(MigrationError::Persistence);
    }
  }
  auto file = create_store_record_file(directory, temporary);
  if (!file.ok()) return base::fail(file.error());
  InstallReservationRecord record;
  record.candidate = candidate;
  if (!platform::fill_system_random(record.transaction).ok()) {
    return base::fail(MigrationError::Persistence);
  }
  record.boot = boot;
  record.directory = directory_id_of(directory.identity());
  record.file = directory_id_of(file.value().identity());
  auto owner = session_owner_sid();
  if (!owner.ok()) return base::fail(owner.error());
  record.owner = owner.value();
  auto encoded = encode_install_reservation(record);
  if (!encoded.ok()) return base::fail(encoded.error());
  if (!file.value().overwrite(encoded.value()).ok()) return base::fail(MigrationError::Persistence);
  if (auto ok = directory.revalidate(); !ok.ok()) return ok;
  if (!platform::rename_file(directory.path() / temporary,
                             directory.path() / std::string(kInstallReservationFile))
           .ok() ||
      !platform::flush_folder(directory.path()).ok()) {
    return base::fail(MigrationError::Persistence);
  }
  return {};
}

}  // namespace

base::Result<std::string, MigrationError> encode_install_reservation(
    const InstallReservationRecord& record) {
  std::string text = base::json::write_json(record);
  if (text.empty()) return base::fail(plain(Variant::Evidence));
  return text;
}

base::Result<InstallReservationRecord, MigrationError> parse_install_reservation(
    std::string_view bytes) {
  while (!bytes.empty() && (bytes.back() == ' ' || bytes.back() == '\t' || bytes.back() == '\n' ||
                            bytes.back() == '\r')) {
    bytes.remove_suffix(1);
  }
  auto read = base::json::read_json<InstallReservationRecord>(bytes);
  if (!read.ok()) return base::fail(plain(Variant::Evidence));
  return std::move(read).value();
}

base::Result<platform::Sid, MigrationError> session_owner_sid() {
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return base::fail(own.error());
  auto session = process_session_id(own.value());
  if (!session.ok()) return base::fail(session.error());
  if (session.value() == 0) return process_user_sid(own.value());
  auto user = query_session_string(session.value(), platform::SessionInfoClass::UserName);
  if (!user.ok()) return base::fail(user.error());
  auto domain = query_session_string(session.value(), platform::SessionInfoClass::DomainName);
  if (!domain.ok()) return base::fail(domain.error());
  if (!account_text(user.value()) || !account_text(domain.value())) {
    return base::fail(MigrationError::Untrusted);
  }
  auto found = platform::lookup_account_name(domain.value() + "\\" + user.value());
  if (!found.ok() || found->use != platform::kSidTypeUser || found->domain.empty() ||
      found->domain.size() > 1024 || found->sid.size() < 8 || found->sid.size() > 68) {
    return base::fail(MigrationError::Untrusted);
  }
  auto owner = copy_checked_sid(found->sid);
  if (!owner.ok()) return base::fail(MigrationError::Untrusted);
  // The session must still be the one looked up.
  auto session_again = process_session_id(own.value());
  if (!session_again.ok()) return base::fail(session_again.error());
  auto user_again = query_session_string(session.value(), platform::SessionInfoClass::UserName);
  auto domain_again = query_session_string(session.value(), platform::SessionInfoClass::DomainName);
  if (session_again.value() != session.value() || !user_again.ok() || !domain_again.ok() ||
      user_again.value() != user.value() || domain_again.value() != domain.value()) {
    return base::fail(MigrationError::Binding);
  }
  return owner;
}

base::Result<void, MigrationError> verify_store_unclaimed(
    const platform::ProtectedDirectory& store_directory) {
  auto manager = platform::ServiceApi::open_sc_manager(
      r::kManagerConnect | r::kManagerCreateService | r::kManagerEnumerateService);
  if (!manager.ok())
    return base::fail(MigrationError::native("OpenSCManagerW", manager.error().code));
  auto resume =
      platform::ServiceApi::open_service(manager.value(), kInstallResumeServiceName,
                                         r::kReadControl | r::kQueryStatus | r::kQueryConfig);
  if (resume.ok()) return base::fail(MigrationError::Binding);
  if (resume.error().code != platform::win32::kServiceDoesNotExist) {
    return base::fail(MigrationError::native("OpenServiceW.exact-probe", resume.error().code));
  }
  if (auto ok = store_directory.revalidate(); !ok.ok()) return ok;
  for (std::string_view name : {kResumeIntentFile, kAnchorFile, kReadyFile}) {
    auto present = store_directory.open_file(name, false);
    if (present.ok()) return base::fail(MigrationError::Binding);
    std::error_code ec;
    if (std::filesystem::symlink_status(store_directory.path() / std::string(name), ec).type() !=
        std::filesystem::file_type::not_found) {
      return base::fail(MigrationError::Binding);  // something of that name, if not a file
    }
  }
  // The product folder is the parent the store was opened through, judged under the store's
  // policy as a folder on its way.
  if (store_directory.policy() == nullptr || store_directory.ancestors().empty()) {
    return base::fail(MigrationError::Untrusted);
  }
  if (auto ok = platform::check_handle_acl_policy(*store_directory.policy(),
                                                  store_directory.ancestors().back(), true);
      !ok.ok()) {
    return base::fail(ok.error());
  }
  const std::filesystem::path parent = store_directory.path().parent_path();
  std::error_code ec;
  if (std::filesystem::symlink_status(parent / "Gen2", ec).type() !=
      std::filesystem::file_type::not_found) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<InstallReservation, MigrationError> reserve_public_install(const Digest32& candidate,
                                                                        const Id16& boot) {
  auto directory = open_or_create_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  const std::string name(kInstallReservationFile);
  bool write = true;
  if (auto existing = directory.value().open_file(name, false); existing.ok()) {
    auto text = read_whole(existing.value());
    if (!text.ok()) return base::fail(text.error());
    auto record = parse_install_reservation(text.value());
    if (!record.ok()) return base::fail(record.error());
    write = record.value().candidate != candidate;
  } else {
    std::error_code ec;
    if (std::filesystem::symlink_status(directory.value().path() / name, ec).type() !=
        std::filesystem::file_type::not_found) {
      return base::fail(existing.error());  // there, but not a plain file of the folder
    }
  }
  if (write) {
    if (auto ok = verify_store_unclaimed(directory.value()); !ok.ok())
      return base::fail(ok.error());
    if (auto ok = write_new_reservation(directory.value(), candidate, boot); !ok.ok()) {
      return base::fail(ok.error());
    }
  }
  auto file = directory.value().open_file(name, true);
  if (!file.ok()) return base::fail(file.error());
  auto text = read_whole(file.value());
  if (!text.ok()) return base::fail(text.error());
  auto record = parse_install_reservation(text.value());
  if (!record.ok()) return base::fail(record.error());
  InstallReservation reservation{std::move(directory.value()), record.value(),
                                 std::move(text.value()), std::move(file.value())};
  if (auto ok = verify_install_reservation(reservation); !ok.ok()) return base::fail(ok.error());
  if (reservation.record.candidate != candidate || is_zero(reservation.record.transaction)) {
    return base::fail(MigrationError::Binding);
  }
  return reservation;
}

base::Result<void, MigrationError> verify_install_reservation(
    const InstallReservation& reservation) {
  if (auto ok = reservation.directory.revalidate(); !ok.ok()) return ok;
  // The held handle is still the plain file, owned and protected as the folder's files are.
  auto size = reservation.file.checked_size();
  if (!size.ok()) return base::fail(size.error());
  const InstallReservationRecord& record = reservation.record;
  if (record.schema != 1 || is_zero(record.boot) || !well_formed_owner(record.owner) ||
      is_zero(record.candidate) || is_zero(record.transaction) ||
      record.directory != directory_id_of(reservation.directory.identity()) ||
      record.file != directory_id_of(reservation.file.identity())) {
    return base::fail(MigrationError::Binding);
  }
  auto now = read_whole(reservation.file);
  if (!now.ok()) return base::fail(now.error());
  if (now.value() != reservation.bytes) return base::fail(MigrationError::Binding);
  // The reservation's name still leads to the held file: a reservation written since for
  // another candidate ends this one.
  auto named = reservation.directory.open_file(kInstallReservationFile, false);
  if (!named.ok() || named.value().identity() != reservation.file.identity()) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> check_journal_reservation(
    ProtectedInstallStore& store, const InstallReservation& reservation) {
  auto checkpoint = load_store_checkpoint(store);
  if (!checkpoint.ok()) return base::fail(checkpoint.error());
  const SlotPairState& slots = store.slots();
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return base::fail(MigrationError::Persistence);
  }
  const Journal& journal = slots.ledger.tail;
  if (journal.origin != JournalOrigin::fresh || journal.removal ||
      journal.transaction != reservation.record.transaction ||
      journal.candidate != reservation.record.candidate) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<InstallReservation, MigrationError> reserve_install_for_store(
    ProtectedInstallStore& store) {
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return base::fail(witness.error());
  const SlotPairState& slots = store.slots();
  if (slots.poisoned || slots.ledger.poisoned || slots.ledger.pending) {
    return base::fail(MigrationError::Persistence);
  }
  auto reservation = reserve_public_install(slots.ledger.tail.candidate,
                                            boot_identity_bytes(witness.value().identity()));
  if (!reservation.ok()) return reservation;
  if (auto verified = verify_install_reservation(reservation.value()); !verified.ok()) {
    return base::fail(verified.error());
  }
  if (auto belongs = check_journal_reservation(store, reservation.value()); !belongs.ok()) {
    return base::fail(belongs.error());
  }
  return reservation;
}

base::Result<void, MigrationError> recheck_install_reservation(InstallReservation& reservation,
                                                               ProtectedInstallStore& store) {
  if (auto ok = verify_fresh_machine(true); !ok.ok()) return ok;
  if (auto ok = check_public_install_evidence(); !ok.ok()) return ok;
  if (auto ok = verify_fresh_machine(true); !ok.ok()) return ok;
  if (auto ok = verify_install_reservation(reservation); !ok.ok()) return ok;
  return check_journal_reservation(store, reservation);
}

base::Result<void, MigrationError> check_fresh_install_ready(ProtectedInstallStore& store,
                                                             InstallReservation& reservation) {
  if (auto ok = verify_install_reservation(reservation); !ok.ok()) return ok;
  if (auto ok = check_journal_reservation(store, reservation); !ok.ok()) return ok;
  const JournalPhase phase = store.slots().ledger.tail.phase;
  if (phase != JournalPhase::quiesce && phase != JournalPhase::install_driver) {
    return base::fail(MigrationError::plain(Variant::PendingOperation));
  }
  auto begun = probe_public_driver_markers(store);
  if (!begun.ok()) return base::fail(begun.error());
  if (begun.value()) return base::fail(MigrationError::plain(Variant::PendingOperation));
  // The debug privilege the re-check runs under elsewhere is what the superuser holds here.
  return recheck_install_reservation(reservation, store);
}

base::Result<void, MigrationError> verify_boot_origin_marker(ProtectedInstallStore& store,
                                                             InstallReservation& reservation) {
  if (auto ok = verify_install_reservation(reservation); !ok.ok()) return ok;
  if (auto ok = check_journal_reservation(store, reservation); !ok.ok()) return ok;
  auto anchor = derive_store_anchor(store);
  if (!anchor.ok()) return base::fail(anchor.error());
  return verify_public_boot_origin(store, anchor.value());
}

base::Result<void, MigrationError> verify_install_context_services(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  auto context = open_install_context(store, payload_directory);
  if (!context.ok()) return base::fail(context.error());
  return verify_context_installation(context.value());
}

namespace {

// The install context of a journal whose driver step has begun (PendingOperation when not).
base::Result<InstallContext, MigrationError> open_context_after_driver_intent(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  auto context = open_install_context(store, payload_directory);
  if (!context.ok()) return context;
  auto begun = probe_public_driver_markers(*context->store);
  if (!begun.ok()) return base::fail(begun.error());
  if (!begun.value()) return base::fail(MigrationError::plain(Variant::PendingOperation));
  return context;
}

}  // namespace

base::Result<bool, MigrationError> continue_after_driver_intent(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  auto context = open_context_after_driver_intent(store, payload_directory);
  if (!context.ok()) return base::fail(context.error());
  return observe_driver_installation(context.value());
}

base::Result<void, MigrationError> continue_installed_pair(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  auto context = open_install_context(store, payload_directory);
  if (!context.ok()) return base::fail(context.error());
  return verify_installed_driver_files(context.value());
}

base::Result<void, MigrationError> quiet_services_after_driver_step(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  auto context = open_context_after_driver_intent(store, payload_directory);
  if (!context.ok()) return base::fail(context.error());
  return await_runtime_services_quiet(context.value());
}

base::Result<void, MigrationError> ensure_public_install_evidence(
    const platform::ProtectedDirectory& store_directory) {
  if (auto ok = store_directory.revalidate(); !ok.ok()) return ok;
  const std::filesystem::path path = store_directory.path() / std::string(kPublicInstallEvidence);
  auto evidence = platform::ProtectedDirectory::open_creating(path);
  if (!evidence.ok()) return base::fail(evidence.error());
  if (auto fresh = check_fresh_product_package(path.string()); !fresh.ok()) {
    set_current_failure_detail(fresh.error().operation);
    return base::fail(MigrationError::Evidence);
  }
  if (auto ok = evidence.value().revalidate(); !ok.ok()) return ok;
  return store_directory.revalidate();
}

base::Result<void, MigrationError> check_public_install_evidence() {
  auto directory = open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  return ensure_public_install_evidence(directory.value());
}

}  // namespace quorvan::migration
