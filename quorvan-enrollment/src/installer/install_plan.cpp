#include "quorvan_enrollment/installer/install_plan.hpp"

#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "deployment_files.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/disk_space.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_enrollment/client/exact_files.hpp"
#include "quorvan_enrollment/installer/installed_release.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_stage.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"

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

// The members the client's deployment places in the install folder under Program Files.
constexpr std::string_view kProgramFilesMembers[] = {"Quorvan.exe", "QuorvanClient.exe",
                                                     "QuorvanUpdate.exe", "QuorvanUninstall.exe"};

// What a file of the payload still needs at `target`: its length less what a file of that name
// there already holds (a rerun of the plan finds its earlier copies).
std::uint64_t still_needed(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const std::uint64_t wanted = fs::file_size(source, ec);
  if (ec) return 0;
  const std::uint64_t there = fs::file_size(target, ec);
  if (ec) return wanted;
  return there >= wanted ? 0 : wanted - there;
}

// A folder under the machine root as the Windows path of the system volume it stands for.
std::string windows_folder(const fs::path& folder) {
  auto root = platform::machine_root();
  if (!root) return folder.string();
  std::string text = "C:";
  for (const auto& part : folder.lexically_relative(root.value())) text += "\\" + part.string();
  return text;
}

// Whole megabytes, the space needed rounded up and the space free rounded down.
std::string megabytes(std::uint64_t bytes, bool up) {
  return std::to_string((bytes + (up ? (1u << 20) - 1 : 0)) >> 20) + " MB";
}

// Before anything is written: each volume the install writes to must have room for what it
// places there (the payload's copy and the services' members under ProgramData, the client's
// programs under Program Files), so that a full disk is told as such up front and never meets
// the install halfway. ERROR_DISK_FULL with the folder, the space it needs and the space free.
base::Result<void, MigrationError> check_install_space(const fs::path& payload) {
  auto expected = m::expected_payload_manifest_digest();
  if (!expected) return fail(expected.error());
  auto loaded = m::load_verified_install_payload(payload, *expected);
  if (!loaded) return fail(loaded.error());
  auto data = m::program_data_directory();
  if (!data) return fail(data.error());
  auto programs = m::product_install_dir();
  if (!programs) return fail(programs.error());
  const fs::path gen2 = *data / "Quorvan" / "Gen2";
  struct Need {
    fs::path folder;
    std::uint64_t bytes = 0;
  };
  std::vector<Need> needs = {{gen2, 0}, {*programs, 0}};
  const auto add = [&](Need& need, const fs::path& target_folder, const std::string& name) {
    need.bytes += still_needed(payload / name, target_folder / name);
    const std::string signature = name + ".p7s";
    need.bytes += still_needed(payload / signature, target_folder / signature);
  };
  add(needs[0], gen2 / kPayloadFolder, std::string(m::kInstallRecordName));
  bool boundary = true;
  for (const m::Member& member : loaded->release.members) {
    add(needs[0], gen2 / kPayloadFolder, member.name);
    if (boundary) add(needs[0], gen2 / kBoundaryFolder, member.name);
    if (member.name == kLastBoundaryMember) boundary = false;
    for (std::string_view program : kProgramFilesMembers) {
      if (member.name == program) add(needs[1], *programs, member.name);
    }
  }
  // Folders on one volume share its free space.
  std::map<std::uint64_t, std::uint64_t> per_volume;
  std::vector<platform::DiskSpace> spaces;
  for (const Need& need : needs) {
    auto space = platform::disk_free_space(need.folder);
    if (!space) return fail(MigrationError::native("GetDiskFreeSpaceExW", space.error().code));
    spaces.push_back(*space);
    per_volume[space->volume] += need.bytes;
  }
  for (std::size_t i = 0; i < needs.size(); ++i) {
    const std::uint64_t wanted = per_volume[spaces[i].volume];
    if (wanted <= spaces[i].free_to_caller) continue;
    m::set_current_failure_detail("not enough disk space for " + windows_folder(needs[i].folder) +
                                  ": " + megabytes(wanted, true) + " needed, " +
                                  megabytes(spaces[i].free_to_caller, false) + " free");
    return fail(MigrationError::native("GetDiskFreeSpaceExW", platform::win32::kDiskFull));
  }
  return {};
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
  if (auto room = check_install_space(context.payload_directory); !room) return fail(room.error());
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
