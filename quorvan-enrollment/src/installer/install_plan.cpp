#include "quorvan_enrollment/install_plan.hpp"

#include <string>
#include <vector>

#include "deployment_files.hpp"
#include "platform/crypto.hpp"
#include "platform/file_io.hpp"
#include "platform/file_signature.hpp"
#include "platform/machine_root.hpp"
#include "platform/program_folders.hpp"
#include "platform/signature_inspection.hpp"
#include "quorvan_enrollment/exact_files.hpp"
#include "quorvan_enrollment/installed_release.hpp"
#include "quorvan_migration/driver_install.hpp"
#include "quorvan_migration/install_context.hpp"
#include "quorvan_migration/install_stage.hpp"
#include "quorvan_migration/service_install.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace m = migration;
using base::fail;

constexpr std::string_view kApprovedConfigurationMember = "approved-configuration.json";
constexpr std::string_view kLastBoundaryMember = "gen2-permit.pub";
constexpr std::string_view kPayloadFolder = "InstallPayload";
constexpr std::string_view kBoundaryFolder = "Boundary";

// The verified payload: the manifest's exact bytes, its record and every member's content.
struct VerifiedPayload {
  std::string record_bytes;
  m::InstallRelease release;
  std::vector<std::string> contents;  // in member order
};

base::Result<VerifiedPayload, MigrationError> load_verified_payload(const fs::path& payload) {
  auto expected = m::expected_payload_manifest_digest();
  if (!expected) return fail(expected.error());
  auto loaded = m::load_verified_install_payload(payload, *expected);
  if (!loaded) return fail(loaded.error());
  // The same bytes the record check hashed: a manifest changed meanwhile is refused.
  auto bytes =
      platform::read_file_prefix(payload / m::kInstallRecordName, m::kInstallRecordBytes + 1);
  if (!bytes || platform::sha256(*bytes) != loaded->record_digest) {
    return fail(MigrationError::Untrusted);
  }
  VerifiedPayload verified{std::move(*bytes), std::move(loaded->release), {}};
  for (const m::Member& member : verified.release.members) {
    auto content = payload_member(payload, member);
    if (!content) return fail(content.error());
    verified.contents.push_back(std::move(*content));
  }
  return verified;
}

// A member file and, for a signed member, the signature the model keeps beside it.
base::Result<void, MigrationError> place_member(const platform::ProtectedDirectory& folder,
                                                const fs::path& payload, const m::Member& member,
                                                std::string_view content) {
  if (auto ok = write_exact_file_at(folder, member.name, content); !ok) return ok;
  if (!member.signer) return {};
  const fs::path signature = platform::signature_path_of(payload / member.name);
  auto signature_bytes = read_payload_file_bounded(signature, kMemberSignatureLimit);
  if (!signature_bytes) return fail(signature_bytes.error());
  return write_exact_file_at(folder, signature.filename().string(), *signature_bytes);
}

// The signed member just written carries, with a timestamp, the signer its manifest names.
base::Result<void, MigrationError> check_member_signer(const platform::ProtectedDirectory& folder,
                                                       const m::Member& member) {
  auto file = folder.open_file(member.name, false);
  if (!file) return fail(file.error());
  auto size = file->checked_size();
  if (!size) return fail(size.error());
  if (*size != member.bytes) return fail(MigrationError::Binding);
  auto inspection = platform::inspect_file_authenticode(*file);
  if (!inspection) return fail(inspection.error());
  const platform::Sha256Digest allowed[] = {*member.signer};
  if (!platform::authenticode_signer_allowed(*inspection, allowed)) {
    return fail(MigrationError::Untrusted);
  }
  auto again = file->checked_size();
  if (!again || *again != member.bytes) return fail(MigrationError::Binding);
  return folder.revalidate();
}

}  // namespace

base::Result<void, MigrationError> load_install_payload(const fs::path& payload) {
  auto verified = load_verified_payload(payload);
  if (!verified) return fail(verified.error());
  const auto& members = verified->release.members;
  // Each signed member carries the signer its manifest names here already, as its published copy
  // must: a damaged signature is refused before anything is written, and the preflight that
  // runs this check says so too.
  std::error_code ec;
  auto folder = platform::ProtectedDirectory::open(fs::absolute(payload, ec));
  if (ec) return fail(MigrationError::Untrusted);
  if (!folder) return fail(folder.error());
  for (const m::Member& member : members) {
    if (!member.signer) continue;
    if (auto signed_here = check_member_signer(*folder, member); !signed_here) return signed_here;
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != kApprovedConfigurationMember) continue;
    auto accepted =
        verify_install_approved_configuration(verified->contents[i], verified->release.authority);
    if (!accepted) return fail(MigrationError::Evidence);
    return {};
  }
  return fail(MigrationError::Evidence);
}

base::Result<SemanticVersion, MigrationError> load_public_install_record(const fs::path& payload) {
  auto bytes = read_payload_file_bounded(payload / m::kInstallRecordName, m::kInstallRecordBytes);
  if (!bytes) return fail(bytes.error());
  auto expected = m::expected_payload_manifest_digest();
  if (!expected) return fail(expected.error());
  auto release = m::verify_install_record(*bytes, *expected);
  if (!release) return fail(release.error());
  auto version = parse_semantic_version(release->client_version);
  if (!version) return fail(MigrationError::Evidence);
  return *version;
}

base::Result<void, MigrationError> publish_install_payload(const m::InstallPlanContext& context) {
  const fs::path& payload = context.payload_directory;
  auto verified = load_verified_payload(payload);
  if (!verified) return fail(verified.error());
  const auto& members = verified->release.members;
  {
    auto gen2 = open_or_create_gen2_folder();
    if (!gen2) return fail(gen2.error());
    if (auto ok = write_exact_file_at(*gen2, m::kInstallRecordName, verified->record_bytes); !ok) {
      return ok;
    }
  }
  {
    auto folder = open_or_create_gen2_child(kPayloadFolder, false);
    if (!folder) return fail(folder.error());
    if (auto ok = write_exact_file_at(*folder, m::kInstallRecordName, verified->record_bytes);
        !ok) {
      return ok;
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (auto ok = place_member(*folder, payload, members[i], verified->contents[i]); !ok) {
        return ok;
      }
      if (members[i].signer) {
        if (auto ok = check_member_signer(*folder, members[i]); !ok) return ok;
      }
    }
    if (auto ok = m::verify_install_members(*folder, verified->release); !ok) return ok;
  }
  auto boundary = open_or_create_gen2_child(kBoundaryFolder, false);
  if (!boundary) return fail(boundary.error());
  // The route service and the recovery tool run from here: only the members they need.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (auto ok = place_member(*boundary, payload, members[i], verified->contents[i]); !ok) {
      return ok;
    }
    auto placed = boundary->open_file(members[i].name, false);
    if (!placed) return fail(placed.error());
    // The services run and read them: each must let both read it.
    if (auto readable = platform::verify_configuration_directory_acl(placed->handle(), false);
        !readable) {
      return fail(readable.error());
    }
    // The services start these programs from here.
    if (members[i].name.ends_with(".exe")) {
      if (auto runnable = platform::allow_owner_run(*placed); !runnable) {
        return fail(MigrationError::Persistence);
      }
    }
    if (members[i].name == kLastBoundaryMember) break;
  }
  return m::verify_install_members(*boundary, verified->release);
}

base::Result<m::BoundInstall, MigrationError> run_install_plan(m::InstallPlanContext& context) {
  m::set_install_stage("prepare_preflight");
  if (auto loaded = load_install_payload(context.payload_directory); !loaded) {
    return fail(loaded.error());
  }
  {
    // Only checked here; the reservation opens its own.
    auto witness = m::ensure_boot_witness(true);
    if (!witness) return fail(witness.error());
  }
  {
    auto manager = m::open_service_manager();
    if (!manager) return fail(manager.error());
    if (auto services = m::enumerate_product_services(*manager); !services) {
      return fail(services.error());
    }
  }

  m::set_install_stage("reserve");
  auto reservation = m::reserve_install(context);
  if (!reservation) return fail(reservation.error());

  m::set_install_stage("observe_reserved");
  if (auto ok = m::observe_install_inventory(*reservation); !ok) return fail(ok.error());

  m::set_install_stage("publish_payload");
  if (auto ok = publish_install_payload(context); !ok) return fail(ok.error());

  m::set_install_stage("register_service");
  if (auto ok = m::register_install_resume_service(); !ok) return fail(ok.error());

  m::set_install_stage("observe_registered");
  if (auto ok = m::observe_install_inventory(*reservation); !ok) return fail(ok.error());

  m::set_install_stage("journal_identities");
  auto identities = m::derive_journal_identities(context, *reservation);
  if (!identities) return fail(identities.error());
  auto first = m::first_install_journal(*identities);
  if (!first) return fail(first.error());

  m::set_install_stage("open_store");
  auto store = m::open_install_store(context, *reservation, *first);
  if (!store) return fail(store.error());

  m::set_install_stage("bind_store");
  if (auto ok = m::bind_install_store(context, *store, *reservation); !ok) return fail(ok.error());
  return m::BoundInstall{std::move(*store), std::move(*reservation)};
}

base::Result<m::BoundInstall, MigrationError> run_install_plan_from_payload(
    const fs::path& payload) {
  m::InstallPlanContext context;
  context.payload_directory = payload;
  return run_install_plan(context);
}

}  // namespace quorvan::quorvan_enrollment
