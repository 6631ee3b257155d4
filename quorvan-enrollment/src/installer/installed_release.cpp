#include "quorvan_enrollment/installer/installed_release.hpp"

#include <iterator>

#include "base/hex.hpp"
#include "platform/clock.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "quorvan_migration/records/gen2_boundary_record.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using base::fail;

// The member each boundary role names, in the boundary's role order: the installed driver is the
// package's driver image.
constexpr std::size_t kBoundaryRoleMember[] = {0, 1, 2, 3, 4, 2};
static_assert(std::size(kBoundaryRoleMember) == migration::kBoundaryRoles.size());

// The positions of the service CA and the permit key in the member list.
constexpr std::size_t kServiceCaMember = 5;
constexpr std::size_t kPermitMember = 6;

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One trust file of the Boundary folder, read under its member's size and the authority's digest.
Outcome<std::string> read_trust_input(const platform::ProtectedDirectory& boundary,
                                      const migration::Member& member, const Digest32& pinned,
                                      std::vector<platform::ProtectedFile>& kept) {
  auto read = boundary.read_file(member.name, kTrustInputLimit);
  if (!read) return fail(read.error());
  const auto digest = platform::sha256(read->bytes);
  if (read->bytes.size() != member.bytes || digest != member.sha256 || digest != pinned) {
    return fail(MigrationError::Binding);
  }
  kept.push_back(std::move(read->file));
  return std::string(read->bytes.begin(), read->bytes.end());
}

}  // namespace

// One cell per thread for the whole install library: the install context reads the same one.
std::optional<Digest32>& trusted_digest_override() {
  return migration::trusted_digest_override();
}

Outcome<std::string> read_payload_file_bounded(const std::filesystem::path& path,
                                               std::uint64_t limit) {
  auto bytes = platform::read_file_prefix(path, limit + 1);
  if (!bytes) {
    // A file that is not there or not ours to open is missing evidence; a failed read is not.
    const auto code = bytes.error().windows_error.value_or(0);
    const bool unopened = code == 2 || code == 3 || code == 5;
    return fail(unopened ? MigrationError::Evidence : MigrationError::Persistence);
  }
  if (bytes->empty() || bytes->size() > limit) return fail(MigrationError::Evidence);
  return std::move(bytes).value();
}

Outcome<void> verify_boundary_manifest(std::string_view bytes,
                                       const migration::InstallRelease& release) {
  auto manifest = migration::parse_boundary_json(bytes, migration::BoundaryExtraKeys::skip);
  if (!manifest.ok()) return fail(MigrationError::Evidence);
  const migration::Boundary& boundary = manifest.value();
  if (boundary.schema != 1 || boundary.abi != 5) return fail(MigrationError::Evidence);
  const std::string& id = boundary.baseline_id;
  if (id.size() != 32 || id == std::string(32, '0') || id != release.authority.baseline ||
      !lower_hex(id)) {
    return fail(MigrationError::Evidence);
  }
  if (boundary.files.size() != migration::kBoundaryRoles.size()) {
    return fail(MigrationError::Evidence);
  }
  for (std::size_t i = 0; i < migration::kBoundaryRoles.size(); ++i) {
    const auto& role = migration::kBoundaryRoles[i];
    const migration::BoundaryFile* entry = nullptr;
    std::size_t found = 0;
    for (const auto& file : boundary.files) {
      if (file.role == role.role) {
        entry = &file;
        ++found;
      }
    }
    if (found != 1) return fail(MigrationError::Evidence);
    const auto& member = release.members[kBoundaryRoleMember[i]];
    if (entry->path != role.path || entry->bytes != member.bytes ||
        entry->sha256 != base::hex_encode(member.sha256)) {
      return fail(MigrationError::Binding);
    }
  }
  return {};
}

Outcome<InstalledTrustInputs> load_installed_trust_inputs(platform::ProtectedDirectory gen2,
                                                          platform::ProtectedDirectory boundary,
                                                          const Digest32& expected) {
  std::vector<platform::ProtectedFile> kept;
  auto record = gen2.read_file(kInstallRecordFile, kInstallRecordLimit);
  if (!record) return fail(record.error());
  kept.push_back(std::move(record->file));
  const std::string_view text(reinterpret_cast<const char*>(record->bytes.data()),
                              record->bytes.size());
  auto release = verify_install_record(text, expected);
  if (!release) return fail(release.error());
  auto ca = read_trust_input(boundary, release->members[kServiceCaMember],
                             release->authority.service_ca_sha256, kept);
  if (!ca) return fail(ca.error());
  auto permit = read_trust_input(boundary, release->members[kPermitMember],
                                 release->authority.permit_sha256, kept);
  if (!permit) return fail(permit.error());
  return InstalledTrustInputs{std::move(*release), std::move(*ca), std::move(gen2),
                              std::move(boundary), std::move(kept)};
}

Outcome<std::filesystem::path> installed_gen2_folder() {
  auto data = migration::program_data_directory();
  if (!data) return fail(data.error());
  return *data / "Quorvan" / "Gen2";
}

Outcome<InstalledTrustInputs> load_installed_service_trust(const InstallStoreView& store) {
  auto before = store.load_store_checkpoint();
  if (!before) return fail(before.error());
  // The recovery tool trusts its thread's cell, the installer engine its built-in digest.
  const auto trusted = migration::expected_payload_manifest_digest();
  if (!trusted) return fail(trusted.error());
  if (before->write_blocked) return fail(MigrationError::Persistence);
  if (*trusted != before->install_record) return fail(MigrationError::Binding);
  auto folder = installed_gen2_folder();
  if (!folder) return fail(folder.error());
  auto gen2 = platform::ProtectedDirectory::open(*folder);
  if (!gen2) return fail(gen2.error());
  auto boundary = platform::ProtectedDirectory::open(*folder / "Boundary");
  if (!boundary) return fail(boundary.error());
  auto inputs = load_installed_trust_inputs(std::move(*gen2), std::move(*boundary), *trusted);
  if (!inputs) return fail(inputs.error());
  auto after = store.load_store_checkpoint();
  if (!after) return fail(after.error());
  return inputs;
}

Outcome<InitialConfigurationFiles> verify_install_approved_configuration(
    std::string_view configuration, const api_types::Authority& authority) {
  auto now = platform::unix_now_seconds();
  if (!now) return fail(MigrationError::Evidence);
  auto files = v1_data_plane::encode_initial_configuration_store(configuration, authority, *now);
  if (!files) return fail(MigrationError::Evidence);
  return std::move(*files);
}

}  // namespace quorvan::quorvan_enrollment
