#pragma once

// The candidate release manifest "candidate-release.json" at the top of a candidate package: its
// records and their reader, which checks form only (keys, types, ranges, closed name sets); the
// product file table; the qualification of a release family by family; and the check that an
// artifact file holds exactly the bytes the manifest names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

inline constexpr std::string_view kCandidateReleaseName = "candidate-release.json";
inline constexpr std::uint64_t kCandidateReleaseLimit = 131'072;
inline constexpr std::uint64_t kArtifactSizeLimit = 536'870'912;

enum class ReleaseFamily : std::uint8_t { v03, normal_v1, gen2 };
enum class ArtifactRole : std::uint8_t {
  launcher,
  gui,
  service,
  updater,
  recovery,
  maintenance,
  inf,
  sys,
  cat,
};
inline constexpr std::size_t kArtifactRoles = 9;
// The role's JSON name.
std::string_view artifact_role_name(ArtifactRole role);

struct AuthenticodeTrust {
  std::vector<Digest32> leaf_cert_sha256;
  bool timestamp = false;
};
struct KernelPolicyTrust {
  std::string catalogue;
};
struct MicrosoftCatalogueTrust : base::json::UnitVariant {};
struct InfCatalogueMemberTrust {
  std::string catalogue;
};
struct Trust {
  std::variant<AuthenticodeTrust, KernelPolicyTrust, MicrosoftCatalogueTrust,
               InfCatalogueMemberTrust>
      value;
};

struct OptionBContract {
  std::uint16_t version = 0;
  std::uint64_t required = 0;
};
struct RuntimeContract {
  std::variant<OptionBContract> value;
};

struct ReleaseTarget {
  std::string architecture;
  std::vector<std::uint32_t> windows_builds;
  bool secure_boot_required = false;
  bool hvci_compatible = false;
};

struct Artifact {
  ArtifactRole role = ArtifactRole::launcher;
  std::string name;
  std::uint64_t size = 0;
  Digest32 sha256{};
  Trust trust;
};

struct Release {
  std::string version;
  ReleaseFamily family = ReleaseFamily::v03;
  std::optional<std::uint16_t> abi;
  std::optional<std::string> driver_version;
  std::string route_service;
  std::optional<std::string> kernel_service;
  std::uint64_t capabilities = 0;
  std::optional<RuntimeContract> runtime_contract;
  std::string source_commit;
  std::uint32_t preferences_schema = 0;
  std::uint32_t journal_schema = 0;
  ReleaseTarget target;
  std::string ipc_protocol;
  std::optional<std::string> recovery_service;
  std::optional<Digest32> namespace_digest;
  std::vector<Artifact> artifacts;
};

// The whole manifest, one JSON value and white space around it; any refusal of its form is
// Evidence (the reading error itself is for no one's eyes).
base::Result<Release, MigrationError> parse_candidate_release(std::string_view bytes);

// The file a role has in a family, if any.
std::optional<std::string_view> product_file_name(ReleaseFamily family, ArtifactRole role);

// The release as a whole qualifies for its family (UnsupportedPair otherwise) and each artifact
// entry for its role (Evidence otherwise); a qualifying release lists exactly its family's
// eight roles.
base::Result<void, MigrationError> qualify_release(const Release& release);

// The open file holds exactly the artifact's "size" bytes with its "sha256" and nothing after
// them: the digest, or Evidence.
base::Result<Digest32, MigrationError> hash_artifact_file(const platform::ProtectedFile& file,
                                                          const Artifact& artifact);

}  // namespace quorvan::migration
