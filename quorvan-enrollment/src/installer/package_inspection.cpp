#include "quorvan_enrollment/installer/package_inspection.hpp"

#include <filesystem>

#include "base/json/writer.hpp"
#include "platform/files/file_signature.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using migration::ArtifactRole;
using Variant = MigrationError::Variant;

struct OpenArtifact {
  const migration::Artifact* artifact;
  platform::ProtectedFile file;
};

// The file of the folder, opened for reading, of exactly `size` bytes (Evidence otherwise).
base::Result<platform::ProtectedFile, MigrationError> open_exact_size(
    const platform::ProtectedDirectory& package, std::string_view name, std::uint64_t size) {
  if (auto ok = package.revalidate(); !ok.ok()) return base::fail(ok.error());
  auto file = package.open_file(name, false);
  if (!file.ok()) return base::fail(file.error());
  auto actual = file.value().checked_size();
  if (!actual.ok()) return base::fail(actual.error());
  if (actual.value() != size) return base::fail(MigrationError::Evidence);
  return std::move(file).value();
}

// The open file is still the plain file of its identity and size, in the folder still held.
base::Result<void, MigrationError> recheck(const platform::ProtectedDirectory& package,
                                           const OpenArtifact& open) {
  if (auto ok = package.revalidate(); !ok.ok()) return base::fail(MigrationError::Binding);
  auto size = open.file.checked_size();
  if (!size.ok() || size.value() != open.artifact->size) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> recheck_all(const platform::ProtectedDirectory& package,
                                               const std::vector<OpenArtifact>& files) {
  for (const auto& open : files) {
    if (auto ok = recheck(package, open); !ok.ok()) return ok;
  }
  return {};
}

void write_inspection(base::json::Writer& w,
                      const std::optional<platform::AuthenticodeInspection>& inspection) {
  if (!inspection) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("status");
  w.signed_integer(inspection->verify_status);
  w.key("state_close_status");
  w.signed_integer(inspection->close_status);
  w.key("leaf_cert_sha256");
  if (!inspection->signer_present) {
    w.null();
  } else {
    w.begin_array();
    for (auto byte : inspection->leaf_sha256) w.unsigned_integer(byte);
    w.end_array();
  }
  w.key("timestamp_verified");
  w.boolean(inspection->timestamped);
  w.end_object();
}

}  // namespace

base::Result<PackageInspection, MigrationError> inspect_candidate_package(
    const platform::ProtectedDirectory& package, const migration::Release& release) {
  if (auto ok = migration::qualify_release(release); !ok.ok()) return base::fail(ok.error());
  if (release.family != migration::ReleaseFamily::gen2) {
    return base::fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  std::vector<OpenArtifact> files;
  files.reserve(release.artifacts.size());
  for (const auto& artifact : release.artifacts) {
    auto file = open_exact_size(package, artifact.name, artifact.size);
    if (!file.ok()) return base::fail(file.error());
    files.push_back({&artifact, std::move(file).value()});
  }
  const OpenArtifact* catalogue = nullptr;
  for (const auto& open : files) {
    if (open.artifact->role == ArtifactRole::cat) {
      catalogue = &open;
      break;
    }
  }
  if (catalogue == nullptr) return base::fail(MigrationError::Evidence);
  for (const auto& open : files) {
    if (auto ok = recheck(package, open); !ok.ok()) return base::fail(ok.error());
    auto digest = migration::hash_artifact_file(open.file, *open.artifact);
    if (!digest.ok()) return base::fail(MigrationError::Evidence);
    if (auto ok = recheck(package, open); !ok.ok()) return base::fail(ok.error());
  }
  auto roots = platform::publisher_roots_path();

  PackageInspection inspection;
  for (const auto& open : files) {
    if (auto ok = recheck(package, open); !ok.ok()) return base::fail(ok.error());
    PackageInspectionEntry entry{open.artifact->name, open.artifact->role, {}, false, {}};
    if (const auto* signer =
            std::get_if<migration::AuthenticodeTrust>(&open.artifact->trust.value)) {
      auto signature = platform::inspect_file_authenticode(open.file);
      if (!signature.ok()) return base::fail(signature.error());
      entry.authenticode = signature.value();
      entry.signer_matches =
          platform::authenticode_signer_allowed(signature.value(), signer->leaf_cert_sha256);
    } else if (open.artifact->role == ArtifactRole::cat) {
      auto signature = platform::inspect_file_authenticode(open.file);
      if (!signature.ok()) return base::fail(signature.error());
      entry.authenticode = signature.value();
    }
    if (open.artifact->role == ArtifactRole::inf || open.artifact->role == ArtifactRole::sys) {
      // Without configured publisher roots no catalogue can be judged.
      if (!roots.ok()) return base::fail(MigrationError::Untrusted);
      auto member =
          platform::inspect_catalog_member_authenticode(open.file, catalogue->file, roots.value());
      if (!member.ok()) return base::fail(member.error());
      entry.catalogue_member = member.value();
    }
    inspection.entries.push_back(std::move(entry));
    if (auto ok = recheck_all(package, files); !ok.ok()) return base::fail(ok.error());
  }
  return inspection;
}

std::string write_package_inspection_report(const PackageInspection& inspection) {
  base::json::Writer w;
  w.begin_object();
  w.key("schema");
  w.string(kPackageInspectionSchema);
  w.key("descriptor_is_untrusted_data");
  w.boolean(true);
  w.key("cache_only");
  w.boolean(true);
  w.key("members");
  w.begin_array();
  for (const auto& entry : inspection.entries) {
    w.begin_object();
    w.key("name");
    w.string(entry.name);
    w.key("role");
    w.string(migration::artifact_role_name(entry.role));
    w.key("exact_hash_matches_descriptor_data");
    w.boolean(true);
    w.key("authenticode");
    write_inspection(w, entry.authenticode);
    w.key("signer_matches_descriptor_data");
    w.boolean(entry.signer_matches);
    w.key("catalogue_member");
    write_inspection(w, entry.catalogue_member);
    w.end_object();
  }
  w.end_array();
  for (auto key : {"production_release_approved", "kernel_load_qualified",
                   "installed_pair_verified", "cleanup_authorized"}) {
    w.key(key);
    w.boolean(false);
  }
  w.end_object();
  return w.take() + "\n";
}

std::string write_package_inspection_error_report(const MigrationError& error) {
  base::json::Writer w;
  w.begin_object();
  w.key("cleanup_authorized");
  w.boolean(false);
  w.key("error");
  w.string(error.debug());
  for (auto key :
       {"installed_pair_verified", "kernel_load_qualified", "production_release_approved"}) {
    w.key(key);
    w.boolean(false);
  }
  w.key("schema");
  w.string(kPackageInspectionErrorSchema);
  w.end_object();
  return w.take() + "\n";
}

int run_package_inspection(std::string_view directory, std::string& out) {
  auto inspected = [&]() -> base::Result<PackageInspection, MigrationError> {
    const std::filesystem::path path(directory);
    if (!path.is_absolute()) return base::fail(MigrationError::Untrusted);
    auto package = platform::ProtectedDirectory::open(path);
    if (!package.ok()) return base::fail(package.error());
    auto manifest = package.value().read_file(migration::kCandidateReleaseName,
                                              migration::kCandidateReleaseLimit);
    if (!manifest.ok()) return base::fail(manifest.error());
    const std::string_view bytes(reinterpret_cast<const char*>(manifest.value().bytes.data()),
                                 manifest.value().bytes.size());
    auto release = migration::parse_candidate_release(bytes);
    if (!release.ok()) return base::fail(release.error());
    return inspect_candidate_package(package.value(), release.value());
  }();
  if (!inspected.ok()) {
    out += write_package_inspection_error_report(inspected.error());
    return kPackageInspectionErrorExitCode;
  }
  out += write_package_inspection_report(inspected.value());
  return kPackageInspectionExitCode;
}

}  // namespace quorvan::quorvan_enrollment
