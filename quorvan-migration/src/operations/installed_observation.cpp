#include "quorvan_migration/operations/installed_observation.hpp"

#include <vector>

#include "platform/files/file_digest.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
constexpr std::size_t kObservedMembers = 7;
constexpr std::size_t kServiceCaMember = 5;
constexpr std::uint64_t kServiceCaLimit = 8 * 1024 * 1024;

}  // namespace

base::Result<void, MigrationError> observe_installed_pair(const ProtectedStoreSnapshot& store,
                                                          const InstalledPairChecks& checks) {
  if (auto files = verify_store_file_identities(store); !files.ok()) return files;
  // The recovery tool trusts its thread's cell, the installer engine its built-in digest.
  const auto trusted = expected_payload_manifest_digest();
  if (!trusted.ok()) return base::fail(trusted.error());
  if (*trusted != store.binding().candidate) return base::fail(MigrationError::Binding);
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  const auto gen2_path = data.value() / "Quorvan" / "Gen2";
  auto gen2 = open_system_protected_folder(gen2_path);
  if (!gen2.ok()) return base::fail(gen2.error());
  auto payload = load_verified_install_payload(gen2_path, *trusted);
  if (!payload.ok()) return base::fail(payload.error());
  const InstallRelease& release = payload->release;
  if (release.members.size() < kObservedMembers) return base::fail(MigrationError::Evidence);
  auto boundary = open_gen2_boundary_directory();
  if (!boundary.ok()) return base::fail(boundary.error());

  // The two trust files beyond the five the member guard holds: opened, sized and hashed first.
  std::vector<HeldMember> extra;
  for (std::size_t m = 5; m < kObservedMembers; ++m) {
    const Member& member = release.members[m];
    auto file = boundary->open_file(member.name, false);
    if (!file.ok()) return base::fail(file.error());
    auto size = file->checked_size();
    if (!size.ok()) return base::fail(size.error());
    if (size.value() != member.bytes) return base::fail(MigrationError::Evidence);
    auto digest = platform::sha256_of_open_file(file.value());
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != member.sha256) return base::fail(MigrationError::Binding);
    extra.push_back({&member, std::move(file.value())});
  }

  auto observed = with_verified_install_members(
      boundary.value(), release, [&]() -> base::Result<void, MigrationError> {
        auto manager = open_service_manager();
        if (!manager.ok()) return base::fail(manager.error());
        if (auto resume = verify_install_resume_service(manager.value(), svc::kAutoStart, true);
            !resume.ok()) {
          return base::fail(resume.error());
        }
        for (auto kind : {kRouteServiceKind, kRecoveryServiceKind}) {
          auto service = open_runtime_service_for_kind(manager.value(), kind);
          if (!service.ok()) return base::fail(service.error());
        }
        std::filesystem::path image;
        {
          auto driver = verify_driver_service(manager.value(), release, svc::kDemandStart,
                                              std::nullopt, false);
          if (!driver.ok()) return base::fail(driver.error());
          image = driver->image_path;
        }
        return with_verified_driver_package(
            manager.value(), release,
            [&](const platform::ServiceHandle&) -> base::Result<void, MigrationError> {
              auto published = resolve_published_driver_inf(image, release.members[3].bytes);
              if (!published.ok()) return base::fail(published.error());
              if (auto loaded = verify_driver_store_image_path(image); !loaded.ok()) {
                return loaded;
              }
              const HeldMember& ca = extra[kServiceCaMember - 5];
              auto bytes = ca.file.read_from_start(kServiceCaLimit, ca.member->bytes);
              if (!bytes.ok()) return base::fail(bytes.error());
              const std::string_view text(reinterpret_cast<const char*>(bytes->data()),
                                          bytes->size());
              auto retired = checks.credential_retirement(store.installation(), text);
              if (!retired.ok()) return base::fail(retired.error());
              if (retired.value() && *retired.value() != store.installation()) {
                return base::fail(MigrationError::Binding);
              }
              return checks.client_payload(release);
            });
      });
  if (!observed.ok()) return observed;
  for (const auto& held : extra) {
    if (auto ok = recheck_held_member(boundary.value(), held); !ok.ok()) return ok;
  }
  if (auto ok = gen2->revalidate(); !ok.ok()) return ok;
  if (auto ok = boundary->revalidate(); !ok.ok()) return ok;
  return verify_store_file_identities(store);
}

}  // namespace quorvan::migration
