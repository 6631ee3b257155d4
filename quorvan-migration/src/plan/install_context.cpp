// The install context: opened once per continuation, resume or verification run, against the
// store's journal record of that moment.

#include "quorvan_migration/plan/install_context.hpp"

#include "api_types/configuration_authority.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

bool context_phase(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::install_driver:
    case JournalPhase::verify_driver:
    case JournalPhase::install_components:
    case JournalPhase::verify_pair:
    case JournalPhase::migrate_preferences:
    case JournalPhase::reconcile_policy:
    case JournalPhase::committed:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<Digest32>& trusted_digest_override() {
  thread_local std::optional<Digest32> cell;
  return cell;
}

TrustedDigestScope::~TrustedDigestScope() {
  if (set_) trusted_digest_override().reset();
}

base::Result<void, MigrationError> TrustedDigestScope::set(const Digest32& digest) {
  auto& cell = trusted_digest_override();
  if (is_zero(digest) || cell.has_value()) return base::fail(MigrationError::Binding);
  cell = digest;
  set_ = true;
  return {};
}

base::Result<InstallRelease, MigrationError> verify_install_record(std::string_view bytes,
                                                                   const Digest32& expected) {
  auto release = read_install_release(bytes, expected);
  if (!release.ok()) return base::fail(release.error());
  if (!api_types::validate_configuration_authority(release->authority).ok()) {
    return base::fail(MigrationError::Evidence);
  }
  if (auto members = check_install_release_members(release.value()); !members.ok()) {
    return base::fail(members.error());
  }
  return std::move(release.value());
}

base::Result<InstallPayload, MigrationError> load_verified_install_payload(
    const std::filesystem::path& directory, const Digest32& trusted) {
  auto bytes = platform::read_file_prefix(directory / kInstallRecordName, kInstallRecordBytes + 1);
  if (!bytes.ok() || bytes->empty() || bytes->size() > kInstallRecordBytes) {
    return base::fail(MigrationError::Evidence);
  }
  auto release = verify_install_record(bytes.value(), trusted);
  if (!release.ok()) return base::fail(release.error());
  return InstallPayload{std::move(release.value()), platform::sha256(bytes.value())};
}

base::Result<InstalledInstallRecord, MigrationError> read_installed_install_record(
    const Digest32& expected) {
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  auto folder = open_system_protected_folder(data.value() / "Quorvan" / "Gen2");
  if (!folder.ok()) return base::fail(folder.error());
  auto read = folder->read_file(kInstallRecordName, kInstallRecordBytes);
  if (!read.ok()) return base::fail(read.error());
  const std::string_view bytes(reinterpret_cast<const char*>(read->bytes.data()),
                               read->bytes.size());
  auto release = verify_install_record(bytes, expected);
  if (!release.ok()) return base::fail(release.error());
  return InstalledInstallRecord{std::move(folder.value()), std::move(read->file),
                                std::move(release.value())};
}

bool store_busy_or_sealed(ProtectedInstallStore& store) {
  return !store.cell().guard_free() || store.slots().poisoned || store.slots().ledger.poisoned;
}

const Journal& current_journal(const ProtectedInstallStore& store) {
  return store.slots().ledger.tail;
}

base::Result<InstallContext, MigrationError> open_install_context(
    ProtectedInstallStore& store, const std::filesystem::path& payload_directory) {
  // The recovery tool trusts its thread's cell, the installer engine its built-in digest.
  const auto trusted = expected_payload_manifest_digest();
  if (!trusted.ok()) return base::fail(trusted.error());
  auto payload = load_verified_install_payload(payload_directory, trusted.value());
  if (!payload.ok()) return base::fail(payload.error());
  if (auto checkpoint = load_store_checkpoint(store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(store)) return base::fail(MigrationError::Persistence);
  const Journal& journal = current_journal(store);
  if (journal.origin != JournalOrigin::fresh || journal.candidate != payload->record_digest ||
      journal.removal.has_value() || !context_phase(journal.phase)) {
    return base::fail(MigrationError::Binding);
  }
  const Binding binding = binding_of(journal);
  auto boundary = open_gen2_boundary_directory();
  if (!boundary.ok()) return base::fail(boundary.error());
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  InstallContext context{std::move(payload.value()), &store, binding, std::move(boundary.value()),
                         std::move(manager.value())};
  if (auto members = verify_install_members(context); !members.ok()) {
    return base::fail(members.error());
  }
  return context;
}

base::Result<void, MigrationError> recheck_store_binding(const InstallContext& context,
                                                         JournalPhase phase) {
  if (auto checkpoint = load_store_checkpoint(*context.store); !checkpoint.ok()) {
    return base::fail(checkpoint.error());
  }
  if (store_busy_or_sealed(*context.store)) return base::fail(MigrationError::Persistence);
  const Journal& journal = current_journal(*context.store);
  if (binding_of(journal) != context.binding || journal.phase != phase ||
      journal.removal.has_value()) {
    return base::fail(MigrationError::Binding);
  }
  return context.boundary.revalidate();
}

base::Result<void, MigrationError> verify_context_installation(const InstallContext& context) {
  if (store_busy_or_sealed(*context.store)) return base::fail(MigrationError::Persistence);
  return base::fail(MigrationError::contract_absent(std::string(kContextVerificationAbsent)));
}

base::Result<void, MigrationError> with_verified_install_members(
    const InstallContext& context,
    const std::function<base::Result<void, MigrationError>()>& step) {
  return with_verified_install_members(context.boundary, context.payload.release, step);
}

base::Result<void, MigrationError> verify_install_members(const InstallContext& context) {
  return verify_install_members(context.boundary, context.payload.release);
}

}  // namespace quorvan::migration
