#include "quorvan_migration/records/candidate_release.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <tuple>

#include "base/json/record.hpp"
#include "base/json/record_macro.hpp"
#include "platform/files/file_digest.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::base::json {

// A closed set of names read from a JSON string, or from an object whose only key is the name
// and whose value is null.
template <class E, std::size_t N>
struct UnitNameCodec {
  static ReadStatus accept(std::string_view text, const std::array<std::string_view, N>& names,
                           E& out) {
    const std::size_t i = detail::find_name(names, text);
    if (i == N) return unknown_variant(text, names.data(), N);
    out = static_cast<E>(i);
    return {};
  }
  static ReadStatus read(const TapeValue& v, const std::array<std::string_view, N>& names,
                         std::string_view expected, E& out) {
    std::string_view text;
    if (v.as_string(text)) return accept(text, names, out);
    if (!v.is_object()) return invalid_type(v.unexpected(), expected);
    if (v.size() != 1) return invalid_length(v.size(), expected);
    auto member = v.children();
    if (!member.value().is_null()) return invalid_type(member.value().unexpected(), "unit variant");
    return accept(member.key(), names, out);
  }
  static ReadStatus read(TextReader& r, const std::array<std::string_view, N>& names,
                         std::string_view expected, E& out) {
    Tape whole;
    QUORVAN_JSON_TRY(read_tape(r, whole));
    return r.fixed(read(whole.root(), names, expected, out));
  }
};

inline constexpr std::array<std::string_view, 3> kFamilyNames = {"v03", "normal_v1", "gen2"};
inline constexpr std::array<std::string_view, 9> kRoleNames = {
    "launcher", "gui", "service", "updater", "recovery", "maintenance", "inf", "sys", "cat"};

template <>
struct Codec<migration::ReleaseFamily> {
  using Names = UnitNameCodec<migration::ReleaseFamily, 3>;
  static std::string expected() { return "enum ReleaseFamily"; }
  static ReadStatus read(TextReader& r, migration::ReleaseFamily& out) {
    return Names::read(r, kFamilyNames, expected(), out);
  }
  static ReadStatus read(const TapeValue& v, migration::ReleaseFamily& out) {
    return Names::read(v, kFamilyNames, expected(), out);
  }
};

template <>
struct Codec<migration::ArtifactRole> {
  using Names = UnitNameCodec<migration::ArtifactRole, 9>;
  static std::string expected() { return "enum ArtifactRole"; }
  static ReadStatus read(TextReader& r, migration::ArtifactRole& out) {
    return Names::read(r, kRoleNames, expected(), out);
  }
  static ReadStatus read(const TapeValue& v, migration::ArtifactRole& out) {
    return Names::read(v, kRoleNames, expected(), out);
  }
};

#define QUORVAN_MANIFEST_RECORD(Type, Name, Shape) \
  QUORVAN_RECORD_TRAITS(migration::Type, Name, Shape)

QUORVAN_MANIFEST_RECORD(AuthenticodeTrust, "Authenticode", variant_payload){
    required("leaf_cert_sha256", &T::leaf_cert_sha256),
    required("timestamp", &T::timestamp),
};
};
QUORVAN_MANIFEST_RECORD(KernelPolicyTrust, "KernelPolicy", variant_payload){
    required("catalogue", &T::catalogue),
};
}
;
QUORVAN_MANIFEST_RECORD(InfCatalogueMemberTrust, "InfCatalogueMember", variant_payload){
    required("catalogue", &T::catalogue),
};
}
;
QUORVAN_MANIFEST_RECORD(OptionBContract, "OptionB", variant_payload){
    required("version", &T::version),
    required("required", &T::required),
};
}
;
QUORVAN_MANIFEST_RECORD(ReleaseTarget, "Target", named){
    required("architecture", &T::architecture),
    required("windows_builds", &T::windows_builds),
    required("secure_boot_required", &T::secure_boot_required),
    required("hvci_compatible", &T::hvci_compatible),
};
}
;
QUORVAN_MANIFEST_RECORD(Artifact, "Artifact", named){
    required("role", &T::role),     required("name", &T::name),   required("size", &T::size),
    required("sha256", &T::sha256), required("trust", &T::trust),
};
}
;
QUORVAN_MANIFEST_RECORD(Release, "Release", named){
    required("version", &T::version),
    required("family", &T::family),
    optional("abi", &T::abi),
    optional("driver_version", &T::driver_version),
    required("route_service", &T::route_service),
    optional("kernel_service", &T::kernel_service),
    required("capabilities", &T::capabilities),
    optional("runtime_contract", &T::runtime_contract),
    required("source_commit", &T::source_commit),
    required("preferences_schema", &T::preferences_schema),
    required("journal_schema", &T::journal_schema),
    required("target", &T::target),
    required("ipc_protocol", &T::ipc_protocol),
    optional("recovery_service", &T::recovery_service),
    optional("namespace_digest", &T::namespace_digest),
    required("artifacts", &T::artifacts),
};
}
;
#undef QUORVAN_MANIFEST_RECORD

template <>
struct InternalTagTraits<migration::Trust> {
  static constexpr std::string_view name = "Trust";
  static constexpr std::string_view tag_key = "kind";
  // A Microsoft catalogue carries nothing of its own: other keys beside its kind are let be.
  // The other kinds' records refuse keys they do not know.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr std::array<VariantName, 4> variants = {{
      {"authenticode", "Authenticode"},
      {"kernel_policy", "KernelPolicy"},
      {"microsoft_catalogue", "MicrosoftCatalogue"},
      {"inf_catalogue_member", "InfCatalogueMember"},
  }};
};

template <>
struct InternalTagTraits<migration::RuntimeContract> {
  static constexpr std::string_view name = "RuntimeContract";
  static constexpr std::string_view tag_key = "kind";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr std::array<VariantName, 1> variants = {{{"option_b", "OptionB"}}};
};

}  // namespace quorvan::base::json

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

MigrationError unsupported() {
  return MigrationError::plain(Variant::UnsupportedPair);
}

constexpr std::string_view kNoFile;
// By role (rows) and family (columns "v03", "normal_v1", "gen2"); empty: no file.
constexpr std::array<std::array<std::string_view, 3>, kArtifactRoles> kProductFiles = {{
    {"Quorvan.exe", "Quorvan.exe", "Quorvan.exe"},
    {"QuorvanClient.exe", "QuorvanClient.exe", "QuorvanClient.exe"},
    {"QuorvanHelper.exe", "QuorvanHelper.exe", "QuorvanGen2RouteService.exe"},
    {"QuorvanUpdate.exe", "QuorvanUpdate.exe", "QuorvanUpdate.exe"},
    {kNoFile, kNoFile, "QuorvanRecovery.exe"},
    {kNoFile, "Manage-V1Release.ps1", kNoFile},
    {kNoFile, "QuorvanWfpV1Dev.inf", "QuorvanWfpV1Gen2.inf"},
    {kNoFile, "QuorvanWfpV1Dev.sys", "QuorvanWfpV1Gen2.sys"},
    {kNoFile, "quorvanwfpv1dev.cat", "QuorvanWfpV1Gen2.cat"},
}};

// The major number of a semantic version (the install records' rule).
std::optional<std::uint64_t> semantic_major(std::string_view text) {
  if (!is_semantic_version(text)) return std::nullopt;
  std::uint64_t major = 0;
  const auto end = text.data() + text.find('.');
  const auto [at, error] = std::from_chars(text.data(), end, major);
  if (error != std::errc{} || at != end) return std::nullopt;
  return major;
}

bool lower_hex_commit(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool has_text(const std::optional<std::string>& field, std::string_view expected) {
  return field.has_value() && *field == expected;
}

// The family's fixed names, versions, capabilities and protocol.
bool family_requirements_hold(const Release& r, std::uint64_t major) {
  if (r.family == ReleaseFamily::normal_v1) {
    return major == 1 && r.abi == std::optional<std::uint16_t>(4) &&
           (has_text(r.driver_version, "1.0.0.5") || has_text(r.driver_version, "1.0.0.6")) &&
           has_text(r.kernel_service, "QuorvanWfpV1Dev") && r.route_service == "QuorvanRoute" &&
           r.capabilities == 0 && !r.runtime_contract && r.ipc_protocol == "quorvan-wfp-v1" &&
           !r.recovery_service && !r.namespace_digest;
  }
  if (r.family != ReleaseFamily::gen2) return false;
  const bool common = major >= 2 && r.abi == std::optional<std::uint16_t>(5) &&
                      has_text(r.kernel_service, "QuorvanWfpV1Gen2") &&
                      r.route_service == "QuorvanGen2RouteService" &&
                      has_text(r.recovery_service, "QuorvanProtectionRecovery") &&
                      r.namespace_digest && !is_zero(*r.namespace_digest);
  if (!common) return false;
  if (!r.runtime_contract) {
    return has_text(r.driver_version, "2.0.0.0") && r.capabilities == 0xFFF &&
           r.ipc_protocol == "quorvan-gen2-abi5";
  }
  const auto& option_b = std::get<OptionBContract>(r.runtime_contract->value);
  const std::uint64_t allowed[] = {0x2001, 0x6001, 0x7E001, 0xFE001};
  return has_text(r.driver_version, "2.1.0.0") &&
         std::find(std::begin(allowed), std::end(allowed), r.capabilities) != std::end(allowed) &&
         option_b.version == 1 && option_b.required == 0xFFFF &&
         r.ipc_protocol == "quorvan-gen2-option-b-pbr1";
}

std::array<ArtifactRole, 8> required_roles(ReleaseFamily family) {
  using R = ArtifactRole;
  if (family == ReleaseFamily::normal_v1) {
    return {R::launcher, R::gui, R::service, R::updater, R::maintenance, R::inf, R::sys, R::cat};
  }
  return {R::launcher, R::gui, R::service, R::updater, R::recovery, R::inf, R::sys, R::cat};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool trust_fits(const Artifact& artifact, std::string_view catalogue) {
  switch (artifact.role) {
    case ArtifactRole::sys: {
      const auto* policy = std::get_if<KernelPolicyTrust>(&artifact.trust.value);
      return policy != nullptr && policy->catalogue == catalogue;
    }
    case ArtifactRole::inf: {
      const auto* member = std::get_if<InfCatalogueMemberTrust>(&artifact.trust.value);
      return member != nullptr && member->catalogue == catalogue;
    }
    case ArtifactRole::cat:
      return std::holds_alternative<MicrosoftCatalogueTrust>(artifact.trust.value);
    default: {
      const auto* signer = std::get_if<AuthenticodeTrust>(&artifact.trust.value);
      if (signer == nullptr || !signer->timestamp || signer->leaf_cert_sha256.empty() ||
          signer->leaf_cert_sha256.size() > 4) {
        return false;
      }
      std::set<Digest32> seen;
      for (const auto& leaf : signer->leaf_cert_sha256) {
        if (is_zero(leaf) || !seen.insert(leaf).second) return false;
      }
      return true;
    }
  }
}

}  // namespace

std::string_view artifact_role_name(ArtifactRole role) {
  return base::json::kRoleNames[static_cast<std::size_t>(role)];
}

base::Result<Release, MigrationError> parse_candidate_release(std::string_view bytes) {
  auto release = base::json::read_json<Release>(bytes, base::json::ErrorPaths::omit,
                                                base::json::ReadRules::install);
  if (!release.ok()) return base::fail(MigrationError::Evidence);
  return std::move(release).value();
}

std::optional<std::string_view> product_file_name(ReleaseFamily family, ArtifactRole role) {
  const auto name = kProductFiles[static_cast<std::size_t>(role)][static_cast<std::size_t>(family)];
  if (name.empty()) return std::nullopt;
  return name;
}

base::Result<void, MigrationError> qualify_release(const Release& release) {
  const auto major = semantic_major(release.version);
  if (!major) return base::fail(unsupported());
  if (!lower_hex_commit(release.source_commit)) return base::fail(unsupported());
  if (release.preferences_schema != 1 || release.journal_schema != 1) {
    return base::fail(unsupported());
  }
  if (!family_requirements_hold(release, *major)) return base::fail(unsupported());
  if (release.artifacts.empty() || release.artifacts.size() > kArtifactRoles ||
      release.target.architecture != "x64") {
    return base::fail(unsupported());
  }
  const auto& builds = release.target.windows_builds;
  if (builds.empty() || builds.size() > 64 ||
      std::set<std::uint32_t>(builds.begin(), builds.end()).size() != builds.size() ||
      std::any_of(builds.begin(), builds.end(), [](std::uint32_t b) { return b < 18362; }) ||
      !release.target.secure_boot_required || !release.target.hvci_compatible) {
    return base::fail(unsupported());
  }
  const auto catalogue = product_file_name(release.family, ArtifactRole::cat);
  std::set<ArtifactRole> roles;
  std::set<std::string> names;
  for (const auto& artifact : release.artifacts) {
    const auto name = product_file_name(release.family, artifact.role);
    if (!name || artifact.name != *name) return base::fail(MigrationError::Evidence);
    if (!roles.insert(artifact.role).second || !names.insert(ascii_lower(artifact.name)).second) {
      return base::fail(MigrationError::Evidence);
    }
    if (artifact.size == 0 || artifact.size > kArtifactSizeLimit || is_zero(artifact.sha256)) {
      return base::fail(MigrationError::Evidence);
    }
    if (!catalogue || !trust_fits(artifact, *catalogue)) {
      return base::fail(MigrationError::Evidence);
    }
  }
  const auto required = required_roles(release.family);
  if (roles != std::set<ArtifactRole>(required.begin(), required.end())) {
    return base::fail(MigrationError::Evidence);
  }
  return {};
}

base::Result<Digest32, MigrationError> hash_artifact_file(const platform::ProtectedFile& file,
                                                          const Artifact& artifact) {
  if (artifact.size == 0 || artifact.size > kArtifactSizeLimit || is_zero(artifact.sha256)) {
    return base::fail(MigrationError::Evidence);
  }
  // Exactly "size" bytes, then the end of the file: checked around the digest of the whole.
  auto before = file.checked_size();
  if (!before.ok() || before.value() != artifact.size) return base::fail(MigrationError::Evidence);
  auto digest = platform::sha256_of_open_file(file);
  if (!digest.ok()) return base::fail(MigrationError::Evidence);
  auto after = file.checked_size();
  if (!after.ok() || after.value() != artifact.size) return base::fail(MigrationError::Evidence);
  if (digest.value() != artifact.sha256) return base::fail(MigrationError::Evidence);
  return digest.value();
}

}  // namespace quorvan::migration
