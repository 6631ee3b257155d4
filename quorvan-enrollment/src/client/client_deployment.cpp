#include "quorvan_enrollment/client/client_deployment.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "base/json/writer.hpp"
#include "deployment_files.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_enrollment/client/start_menu_shortcut.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using base::fail;

constexpr std::uint8_t kInstallComponentsPhase = 4;
constexpr std::uint64_t kProgramLimit = 512ull * 1024 * 1024;
constexpr std::uint64_t kUpdatesFileLimit = 65'536;
constexpr std::string_view kDeploymentAnchor = migration::kDeploymentAnchorFile;
constexpr std::string_view kDeploymentReady = migration::kDeploymentReadyFile;
constexpr std::string_view kClientVersionFile = migration::kClientVersionFile;
constexpr std::string_view kBoundaryManifest = migration::kBoundaryManifestFile;

std::span<const migration::Member> client_programs(const migration::InstallRelease& release) {
  if (release.members.size() <= kFirstClientMember) return {};
  return std::span(release.members).subspan(kFirstClientMember);
}

bool with_uninstaller(const migration::InstallRelease& release) {
  return release.schema == 3 && !release.members.empty() &&
         release.members.back().name == kUninstallerProgram;
}

// A fresh install in install_components of exactly this payload, nothing being removed.
base::Result<StoreCheckpoint, MigrationError> deployment_checkpoint(
    const InstallStoreView& store, const migration::InstallPayload& payload, bool need_phase) {
  auto checkpoint = store.load_store_checkpoint();
  if (!checkpoint) return fail(checkpoint.error());
  if (checkpoint->write_blocked) return fail(MigrationError::Persistence);
  const bool phase_right =
      !need_phase || (checkpoint->fresh_origin && checkpoint->phase == kInstallComponentsPhase);
  if (!phase_right || checkpoint->removal_recorded ||
      checkpoint->install_record != payload.record_digest) {
    return fail(MigrationError::Binding);
  }
  return checkpoint;
}

base::Result<platform::ProtectedDirectory, MigrationError> open_updates_folder() {
  auto data = platform::program_data_dir();
  if (!data) return fail(MigrationError::plain(MigrationError::Variant::UnsupportedWindows));
  return platform::ProtectedDirectory::open(*data / "Quorvan" / migration::kUpdatesFolder);
}

// One program of the install folder as the record describes it; the file stays open.
base::Result<platform::ProtectedFile, MigrationError> check_program(
    const platform::ProtectedDirectory& folder, const migration::Member& member) {
  if (member.bytes == 0 || member.bytes > kProgramLimit) return fail(MigrationError::Evidence);
  auto file = folder.open_file(member.name, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  if (*size != member.bytes) return fail(MigrationError::Binding);
  if (auto ok = verify_handle_protected_dacl(folder, &*file); !ok) return fail(ok.error());
  auto digest = platform::sha256_of_open_file(*file);
  if (!digest) return fail(MigrationError::Persistence);
  if (*digest != member.sha256) return fail(MigrationError::Untrusted);
  auto inspection = platform::inspect_file_authenticode(*file);
  if (!inspection) return fail(inspection.error());
  if (!member.signer) return fail(MigrationError::Untrusted);
  const platform::Sha256Digest allowed[] = {*member.signer};
  if (!platform::authenticode_signer_allowed(*inspection, allowed)) {
    return fail(MigrationError::Untrusted);
  }
  auto again = file->checked_size();
  if (!again) return fail(again.error());
  if (*again != member.bytes) return fail(MigrationError::Binding);
  if (auto ok = folder.revalidate(); !ok) return fail(ok.error());
  return file;
}

base::Result<void, MigrationError> recheck_programs(
    const platform::ProtectedDirectory& folder, const std::vector<platform::ProtectedFile>& kept,
    std::span<const migration::Member> programs) {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto size = kept[i].checked_size();
    if (!size) return fail(size.error());
    if (*size != programs[i].bytes) return fail(MigrationError::Binding);
    auto named = folder.open_file(programs[i].name, false);
    if (!named || named->identity() != kept[i].identity()) return fail(MigrationError::Binding);
  }
  return folder.revalidate();
}

}  // namespace

base::Result<void, MigrationError> journal_unchanged(const InstallStoreView& store,
                                                     const migration::Binding& before) {
  auto after = store.load_store_checkpoint();
  if (!after) return fail(after.error());
  if (after->write_blocked) return fail(MigrationError::Persistence);
  if (!(after->binding == before)) return fail(MigrationError::Binding);
  return {};
}

// The member's bytes from the payload folder, which must be what the record names.
base::Result<std::string, MigrationError> payload_member(const fs::path& folder,
                                                         const migration::Member& member) {
  auto bytes = read_payload_file_bounded(folder / member.name, member.bytes);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() != member.bytes || platform::sha256(*bytes) != member.sha256) {
    return fail(MigrationError::Evidence);
  }
  return bytes;
}

base::Result<DeploymentRecords, MigrationError> build_deployment_records(
    const StoreCheckpoint& store, const migration::InstallPayload& payload,
    const platform::FileIdentity& install_folder) {
  base::json::Writer anchor;
  anchor.begin_array();
  anchor.unsigned_integer(1);
  write_bytes(anchor, store.installation);
  write_bytes(anchor, payload.record_digest);
  write_directory_id(anchor, install_folder);
  anchor.end_array();
  DeploymentRecords records;
  records.anchor = anchor.take();

  base::json::Writer ready;
  ready.begin_array();
  ready.unsigned_integer(1);
  write_bytes(ready, platform::sha256(records.anchor));
  write_bytes(ready, payload.record_digest);
  ready.string(payload.release.client_version);
  ready.begin_array();
  for (const auto& program : client_programs(payload.release)) write_bytes(ready, program.sha256);
  ready.end_array();
  ready.end_array();
  records.ready = ready.take();
  return records;
}

base::Result<void, MigrationError> deploy_client_programs(const InstallStoreView& store,
                                                          const migration::InstallPayload& payload,
                                                          const fs::path& payload_folder) {
  auto checkpoint = deployment_checkpoint(store, payload, true);
  if (!checkpoint) return fail(checkpoint.error());
  const migration::Binding before = checkpoint->binding;
  auto updates = open_updates_folder();
  if (!updates) return fail(updates.error());
  auto folder = open_protected_program_files_dir(true);
  if (!folder) return fail(folder.error());
  auto records = build_deployment_records(*checkpoint, payload, folder->identity());
  if (!records) return fail(records.error());
  if (auto ok = write_exact_file_at(*updates, kDeploymentAnchor, records->anchor); !ok) {
    return fail(ok.error());
  }

  const auto programs = client_programs(payload.release);
  for (const auto& program : programs) {
    auto bytes = payload_member(payload_folder, program);
    if (!bytes) return fail(bytes.error());
    // The model keeps a program's signature beside it rather than inside it.
    const fs::path signature = platform::signature_path_of(payload_folder / program.name);
    auto signature_bytes = read_payload_file_bounded(signature, kMemberSignatureLimit);
    if (!signature_bytes) return fail(signature_bytes.error());
    if (auto ok =
            write_exact_file_at(*folder, program.name, *bytes, ChildAccess::users_read_execute);
        !ok) {
      return fail(ok.error());
    }
    if (auto ok = write_exact_file_at(*folder, signature.filename().string(), *signature_bytes,
                                      ChildAccess::users_read_execute);
        !ok) {
      return fail(ok.error());
    }
  }
  std::vector<platform::ProtectedFile> kept;
  for (const auto& program : programs) {
    auto file = check_program(*folder, program);
    if (!file) return fail(file.error());
    kept.push_back(std::move(*file));
  }

  if (auto ok = migration::create_updater_service(); !ok) return fail(ok.error());
  if (auto ok = migration::probe_updater_service(); !ok) return fail(ok.error());
  if (auto ok = migration::write_uninstall_entry(payload.release.client_version,
                                                 with_uninstaller(payload.release));
      !ok) {
    return fail(ok.error());
  }
  // A missing shortcut does not make the programs less deployed.
  (void)create_start_menu_shortcut();

  if (auto ok = journal_unchanged(store, before); !ok) return fail(ok.error());
  if (auto ok = write_exact_file_at(*updates, kDeploymentReady, records->ready); !ok) {
    return fail(ok.error());
  }
  if (auto ok = write_exact_file_at(*updates, kClientVersionFile, payload.release.client_version);
      !ok) {
    return fail(ok.error());
  }
  return recheck_programs(*folder, kept, programs);
}

base::Result<void, MigrationError> verify_deployed_programs(
    const platform::ProtectedDirectory& install_folder,
    const std::vector<migration::Member>& programs) {
  std::vector<platform::ProtectedFile> kept;
  for (const auto& program : programs) {
    auto file = check_program(install_folder, program);
    if (!file) return fail(file.error());
    kept.push_back(std::move(*file));
  }
  if (auto ok = migration::probe_updater_service(); !ok) return fail(ok.error());
  return recheck_programs(install_folder, kept, programs);
}

base::Result<void, MigrationError> verify_client_deployment(
    const InstallStoreView& store, const migration::InstallPayload& payload) {
  auto checkpoint = deployment_checkpoint(store, payload, false);
  if (!checkpoint) return fail(checkpoint.error());
  const migration::Binding before = checkpoint->binding;
  auto folder = open_protected_program_files_dir(false);
  if (!folder) return fail(folder.error());
  auto updates = open_updates_folder();
  if (!updates) return fail(updates.error());
  auto records = build_deployment_records(*checkpoint, payload, folder->identity());
  if (!records) return fail(records.error());
  const auto& members = payload.release.members;
  const auto manifest = std::find_if(members.begin(), members.end(), [](const auto& member) {
    return member.name == kBoundaryManifest;
  });
  if (manifest == members.end()) return fail(MigrationError::Evidence);
  // The manifest's bytes are known by their digest and size only.
  const struct {
    std::string_view name;
    std::optional<std::string_view> bytes;
  } expected[] = {
      {kDeploymentAnchor, records->anchor},
      {kDeploymentReady, records->ready},
      {kClientVersionFile, payload.release.client_version},
      {kBoundaryManifest, std::nullopt},
  };
  std::vector<platform::ProtectedFile> held;
  for (const auto& file : expected) {
    auto read = updates->read_file(file.name, kUpdatesFileLimit);
    if (!read) return fail(read.error());
    const std::string_view text = as_text(read->bytes);
    const bool same =
        file.bytes ? text == *file.bytes
                   : text.size() == manifest->bytes && platform::sha256(text) == manifest->sha256;
    if (!same) return fail(MigrationError::Binding);
    held.push_back(std::move(read->file));
  }
  const std::vector<migration::Member> programs(client_programs(payload.release).begin(),
                                                client_programs(payload.release).end());
  if (auto ok = verify_deployed_programs(*folder, programs); !ok) return fail(ok.error());
  if (auto ok = updates->revalidate(); !ok) return fail(ok.error());
  return journal_unchanged(store, before);
}

}  // namespace quorvan::quorvan_enrollment
