/*
 * Establishes what the installed release is by following digests from one trusted value.
 * load_installed_service_trust takes the expected digest, requires the store to name the same
 * record, and opens the two protected folders. load_installed_trust_inputs verifies the install
 * record against that digest, then reads the service CA and permit files under the sizes and
 * digests the record gives, and returns the opened files and folders with the result. Separate
 * functions read payload files, compare a boundary manifest with a release and encode the initial
 * configuration.
 */
#include "quorvan_enrollment/installed_release.hpp"

#include "base/hex.hpp"
#include "base/json/value.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/file_io.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/install_store.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using base::fail;
using base::json::Value;

// The members the boundary manifest describes: role, member position, path.
struct BoundaryRole {
  std::string_view role;
  std::size_t member;
  std::string_view path;
};
// installed_driver shares member 2 with driver_sys, so both entries must give the same size and
// digest; only the path differs, a marker instead of a file.
constexpr BoundaryRole kBoundaryRoles[] = {
    {"route_service", 0, "Gen2\\Boundary\\QuorvanGen2RouteService.exe"},
    {"recovery", 1, "Gen2\\Boundary\\QuorvanRecovery.exe"},
    {"driver_sys", 2, "Gen2\\Boundary\\QuorvanWfpV1Gen2.sys"},
    {"driver_inf", 3, "Gen2\\Boundary\\QuorvanWfpV1Gen2.inf"},
    {"driver_cat", 4, "Gen2\\Boundary\\QuorvanWfpV1Gen2.cat"},
    {"installed_driver", 2, "@installed-driver"},
};

// The positions of the service CA and the permit key in the member list.
constexpr std::size_t kServiceCaMember = 5;
constexpr std::size_t kPermitMember = 6;

// Returns the first match; the pointer lies inside the object and is good only while that object
// lives.
const Value* member_of(const Value::Object& object, std::string_view key) {
  for (const auto& m : object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Empty text passes, so the length must be tested separately.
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
  // The digest must agree with the member entry and with the authority's pin, so the two parts of
  // the release cannot differ unnoticed.
  if (read->bytes.size() != member.bytes || digest != member.sha256 || digest != pinned) {
    return fail(MigrationError::Binding);
  }
  // Kept only once the checks pass; the vector ends up in InstalledTrustInputs, so the file object
  // outlives this call.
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
  // One byte beyond the limit is asked for so that an oversized file shows itself: with a limit of
  // 16, a longer file yields 17 bytes and is refused below instead of being cut to fit.
  auto bytes = platform::read_file_prefix(path, limit + 1);
  if (!bytes) {
    // A file that is not there or not ours to open is missing evidence; a failed read is not.
    const auto code = bytes.error().windows_error.value_or(0);
    // Not found, path not found and access denied, in that order. An error without a Windows code
    // arrives as 0 and counts as a failed read.
    const bool unopened = code == 2 || code == 3 || code == 5;
    return fail(unopened ? MigrationError::Evidence : MigrationError::Persistence);
  }
  if (bytes->empty() || bytes->size() > limit) return fail(MigrationError::Evidence);
  return std::move(bytes).value();
}

// A manifest that is malformed or has the wrong schema, baseline or set of roles is Evidence; a
// role entry that lacks a value or disagrees with its member is Binding. Positions 0 to 4 of the
// release's members are indexed, so the list must hold at least five.
Outcome<void> verify_boundary_manifest(std::string_view bytes,
                                       const migration::InstallRelease& release) {
  Value manifest;
  base::json::TextReader reader(bytes);
  if (!base::json::read_value(reader, manifest) || reader.parse_whitespace().has_value()) {
    return fail(MigrationError::Evidence);
  }
  const auto* root = manifest.as_object();
  if (root == nullptr) return fail(MigrationError::Evidence);
  const Value* baseline = member_of(*root, "baseline_id");
  const Value* schema = member_of(*root, "schema");
  const Value* abi = member_of(*root, "abi");
  if (baseline == nullptr || baseline->as_string() == nullptr || schema == nullptr ||
      schema->as_unsigned() == nullptr || *schema->as_unsigned() != 1 || abi == nullptr ||
      abi->as_unsigned() == nullptr || *abi->as_unsigned() != 5) {
    return fail(MigrationError::Evidence);
  }
  const std::string& id = *baseline->as_string();
  // The baseline must be 32 lower-case hex digits, not all zero, and equal to the release's own.
  if (id.size() != 32 || id == std::string(32, '0') || id != release.authority.baseline ||
      !lower_hex(id)) {
    return fail(MigrationError::Evidence);
  }
  const Value* files = member_of(*root, "files");
  // Six entries, with each of the six roles found exactly once below, leave no room for an extra
  // or unknown one.
  if (files == nullptr || files->as_array() == nullptr || files->as_array()->size() != 6) {
    return fail(MigrationError::Evidence);
  }
  for (const auto& role : kBoundaryRoles) {
    const Value::Object* entry = nullptr;
    // Counts through the whole list instead of stopping at the first match, so a repeated role is
    // caught.
    std::size_t found = 0;
    for (const auto& file : *files->as_array()) {
      const auto* object = file.as_object();
      const Value* name = object != nullptr ? member_of(*object, "role") : nullptr;
      if (name != nullptr && name->as_string() != nullptr && *name->as_string() == role.role) {
        entry = object;
        ++found;
      }
    }
    if (found != 1) return fail(MigrationError::Evidence);
    const auto& member = release.members[role.member];
    const Value* path = member_of(*entry, "path");
    const Value* size = member_of(*entry, "bytes");
    const Value* sha = member_of(*entry, "sha256");
    if (path == nullptr || path->as_string() == nullptr || *path->as_string() != role.path ||
        size == nullptr || size->as_unsigned() == nullptr || *size->as_unsigned() != member.bytes ||
        sha == nullptr || sha->as_string() == nullptr ||
        *sha->as_string() != base::hex_encode(member.sha256)) {
      return fail(MigrationError::Binding);
    }
  }
  return {};
}

// The record comes first because the sizes and digests for the other files are taken from it, and
// they count only once it has been verified against the expected digest.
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
  // The permit's text is checked but not returned; its file goes along in kept.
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
  // A trusted digest for another record than the store's stops here, before any installed file is
  // opened.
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

// A clock that cannot be read and a configuration that does not encode for this authority at the
// current time both come back as Evidence.
Outcome<InitialConfigurationFiles> verify_install_approved_configuration(
    std::string_view configuration, const api_types::Authority& authority) {
  auto now = platform::unix_now_seconds();
  if (!now) return fail(MigrationError::Evidence);
  auto files = v1_data_plane::encode_initial_configuration_store(configuration, authority, *now);
  if (!files) return fail(MigrationError::Evidence);
  return std::move(*files);
}

}  // namespace quorvan::quorvan_enrollment
