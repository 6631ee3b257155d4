#include "quorvan_enrollment/installer/install_publication.hpp"

#include <array>
#include <string_view>

#include "deployment_files.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "quorvan_enrollment/client/client_deployment.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "v1_data_plane/configuration_store.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using base::fail;

constexpr std::uint8_t kInstallDriverPhase = 1;
constexpr std::uint8_t kInstallComponentsPhase = 4;
constexpr std::size_t kBoundaryMembers = 7;
constexpr std::size_t kConfigurationMember = 7;
constexpr std::size_t kManifestMember = 8;
constexpr std::string_view kComponentsAnchor = "public-components.anchor";
constexpr std::string_view kComponentsReady = "public-components.ready";

struct Folders {
  platform::ProtectedDirectory gen2;
  platform::ProtectedDirectory boundary;
  platform::ProtectedDirectory configuration;
  platform::ProtectedDirectory updates;
};

base::Result<std::string, MigrationError> product_windows_path() {
  auto data = migration::program_data_directory();
  if (!data) return fail(data.error());
  auto path = platform::system_drive_path(*data / migration::kProductFolder);
  if (!path) return fail(path.error());
  return std::move(path).value();
}

base::Result<Folders, MigrationError> open_folders() {
  auto gen2 = open_or_create_gen2_folder();
  if (!gen2) return fail(gen2.error());
  auto boundary = open_or_create_gen2_child("Boundary", false);
  if (!boundary) return fail(boundary.error());
  // The route service keeps the approved configuration here and rotates its files itself.
  auto configuration = open_or_create_gen2_child("Configuration", true);
  if (!configuration) return fail(configuration.error());
  auto product = product_windows_path();
  if (!product) return fail(product.error());
  auto quorvan = platform::open_system_protected_directory(*product);
  if (!quorvan) return fail(quorvan.error());
  auto updates = platform::open_or_create_protected_subdirectory(std::move(*quorvan),
                                                                 migration::kUpdatesFolder);
  if (!updates) return fail(updates.error());
  return Folders{std::move(*gen2), std::move(*boundary), std::move(*configuration),
                 std::move(*updates)};
}

std::string components_anchor(const StoreCheckpoint& store, const Digest32& record,
                              const Folders& folders) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, store.installation);
  write_bytes(w, record);
  for (const auto* folder :
       {&folders.gen2, &folders.boundary, &folders.configuration, &folders.updates}) {
    write_directory_id(w, folder->identity());
  }
  w.end_array();
  return w.take();
}

std::string components_ready(std::string_view anchor, const InitialConfigurationFiles& files,
                             const migration::Member& manifest, std::string_view version) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  write_bytes(w, platform::sha256(anchor));
  w.begin_array();
  for (const auto* file : {&files.data0, &files.data1, &files.selector0, &files.selector1}) {
    write_bytes(w, platform::sha256(*file));
  }
  w.end_array();
  write_bytes(w, manifest.sha256);
  w.string(version);
  w.end_array();
  return w.take();
}

// A boundary member as the phase wants it: placed (install_driver) or already complete with its
// digest (install_components); then checked for its size.
base::Result<void, MigrationError> place_boundary_member(const Folders& folders,
                                                         const fs::path& payload_folder,
                                                         const migration::Member& member,
                                                         bool placing) {
  if (placing) {
    auto bytes = payload_member(payload_folder, member);
    if (!bytes) return fail(bytes.error());
    if (auto ok = place_exact_protected_file(folders.boundary, member.name, *bytes); !ok) {
      return fail(ok.error());
    }
    if (member.signer) {
      // The model keeps a signed member's signature beside it rather than inside it.
      const fs::path signature = platform::signature_path_of(payload_folder / member.name);
      auto signature_bytes = read_payload_file_bounded(signature, kMemberSignatureLimit);
      if (!signature_bytes) return fail(signature_bytes.error());
      if (auto ok = place_exact_protected_file(folders.boundary, signature.filename().string(),
                                               *signature_bytes);
          !ok) {
        return fail(ok.error());
      }
    }
  }
  auto file = folders.boundary.open_file(member.name, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  if (*size != member.bytes) return fail(MigrationError::Binding);
  if (!placing) {
    auto digest = platform::sha256_of_open_file(*file);
    if (!digest) return fail(digest.error());
    if (*digest != member.sha256) return fail(MigrationError::Binding);
  }
  auto again = file->checked_size();
  if (!again || *again != member.bytes) return fail(MigrationError::Binding);
  return folders.boundary.revalidate();
}

}  // namespace

base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_gen2_folder() {
  auto product = product_windows_path();
  if (!product) return fail(product.error());
  auto quorvan = platform::open_system_protected_directory(*product);
  if (!quorvan) return fail(quorvan.error());
  auto gen2 = platform::open_or_create_service_subdirectory(std::move(*quorvan), "Gen2", false);
  if (!gen2) return fail(gen2.error());
  return std::move(gen2).value();
}

base::Result<platform::ProtectedDirectory, MigrationError> open_or_create_gen2_child(
    std::string_view name, bool route_writes) {
  auto product = product_windows_path();
  if (!product) return fail(product.error());
  auto gen2 = platform::open_system_protected_directory(*product + "\\Gen2");
  if (!gen2) return fail(gen2.error());
  auto child = platform::open_or_create_service_subdirectory(std::move(*gen2), name, route_writes);
  if (!child) return fail(child.error());
  return std::move(child).value();
}

base::Result<void, MigrationError> publish_install_payload(const InstallStoreView& store,
                                                           const fs::path& payload_folder) {
  // The recovery tool trusts its thread's cell, the installer engine its built-in digest.
  const auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted) return fail(trusted.error());
  auto payload = migration::load_verified_install_payload(payload_folder, *trusted);
  if (!payload) return fail(payload.error());
  const auto& release = payload->release;
  if (release.members.size() <= kManifestMember) return fail(MigrationError::Evidence);

  auto checkpoint = store.load_store_checkpoint();
  if (!checkpoint) return fail(checkpoint.error());
  if (checkpoint->write_blocked) return fail(MigrationError::Persistence);
  const bool placing = checkpoint->phase == kInstallDriverPhase;
  if (!checkpoint->fresh_origin || checkpoint->removal_recorded ||
      checkpoint->install_record != payload->record_digest ||
      (!placing && checkpoint->phase != kInstallComponentsPhase)) {
    return fail(MigrationError::Binding);
  }
  const migration::Binding before = checkpoint->binding;

  auto folders = open_folders();
  if (!folders) return fail(folders.error());
  const std::string anchor = components_anchor(*checkpoint, payload->record_digest, *folders);
  if (auto ok = write_exact_file_at(folders->gen2, kComponentsAnchor, anchor); !ok) {
    return fail(ok.error());
  }
  auto record = read_payload_file_bounded(payload_folder / std::string(kInstallRecordFile),
                                          kInstallRecordLimit);
  if (!record) return fail(record.error());
  if (platform::sha256(*record) != payload->record_digest) return fail(MigrationError::Binding);
  if (auto ok = place_exact_protected_file(folders->gen2, kInstallRecordFile, *record); !ok) {
    return fail(ok.error());
  }

  for (std::size_t i = 0; i < kBoundaryMembers; ++i) {
    if (auto ok = place_boundary_member(*folders, payload_folder, release.members[i], placing);
        !ok) {
      return fail(ok.error());
    }
  }
  if (auto ok = migration::verify_install_members(folders->boundary, release); !ok) {
    return fail(ok.error());
  }

  auto configuration = payload_member(payload_folder, release.members[kConfigurationMember]);
  if (!configuration) return fail(configuration.error());
  auto files = verify_install_approved_configuration(*configuration, release.authority);
  if (!files) return fail(files.error());
  const std::array<const std::string*, 4> contents = {&files->data0, &files->data1,
                                                      &files->selector0, &files->selector1};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto name = v1_data_plane::kConfigurationStoreFiles[i];
    if (auto ok = write_exact_file_at(folders->configuration, name, *contents[i]); !ok) {
      return fail(ok.error());
    }
    if (!child_present(folders->configuration, name)) return fail(MigrationError::Persistence);
  }

  const migration::Member& manifest = release.members[kManifestMember];
  auto manifest_bytes = payload_member(payload_folder, manifest);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  if (auto ok = write_exact_file_at(folders->updates, manifest.name, *manifest_bytes); !ok) {
    return fail(ok.error());
  }
  if (placing) return {};

  if (auto ok = deploy_client_programs(store, *payload, payload_folder); !ok) {
    return fail(ok.error());
  }
  if (auto ok = journal_unchanged(store, before); !ok) return fail(ok.error());
  return write_exact_file_at(folders->gen2, kComponentsReady,
                             components_ready(anchor, *files, manifest, release.client_version));
}

}  // namespace quorvan::quorvan_enrollment
