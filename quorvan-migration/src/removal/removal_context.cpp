#include "quorvan_migration/removal/removal_context.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/process_privilege.hpp"
#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/public_no_owner.hpp"
#include "quorvan_migration/removal/removal_candidate.hpp"
#include "quorvan_migration/removal/removal_engine.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/operations/traffic_package.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::size_t kFirstArtifactEntry = 2;
constexpr std::size_t kLeastNamespaceEntries = kFirstArtifactEntry + 3;

// The last component of a driver-store path, either separator.
std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

}  // namespace

std::uint32_t installed_service_start_type(std::string_view name) {
  return name == kRouteServiceName || name == kInstallResumeServiceName ? svc::kAutoStart
                                                                        : svc::kDemandStart;
}

std::filesystem::path package_driver_image(const Package& package) {
  std::filesystem::path image(package.original_inf);
  return image.replace_extension(".sys");
}

// The service's exact registration for `start_type`, opened; the driver against `package`
// (none: Evidence), or as any product driver of the driver store when `package` is null and
// `any_driver` is set.
base::Result<platform::ServiceHandle, MigrationError> verify_product_service_registration(
    const RemovalContext& context, std::string_view name, std::uint32_t start_type,
    const Package* package, bool strict, bool any_driver) {
  const platform::ScManagerHandle& manager = *context.service_manager;
  if (name == kRouteServiceName || name == kRecoveryServiceName) {
    const std::uint32_t kind = name == kRouteServiceName ? kRouteServiceKind : kRecoveryServiceKind;
    return open_verified_runtime_service(manager, kind, start_type, svc::kSidTypeRestricted, 0);
  }
  if (name == kUpdaterServiceName) return inspect_updater_service(0, !strict, start_type, false);
  if (name == kInstallResumeServiceName) {
    return verify_install_resume_service(manager, start_type, strict);
  }
  if (name == kDriverServiceName) {
    if (package == nullptr && !any_driver) return base::fail(MigrationError::Evidence);
    std::optional<std::filesystem::path> image;
    if (package != nullptr) image = package_driver_image(*package);
    auto driver = verify_driver_service(manager, context.record, start_type, image, false);
    if (!driver.ok()) return base::fail(driver.error());
    return std::move(driver->service);
  }
  return base::fail(MigrationError::Binding);
}

namespace {

// Registered with its installed start type or, failing that, disabled; the second error counts.
base::Result<platform::ServiceHandle, MigrationError> open_installed_or_disabled(
    const RemovalContext& context, std::string_view name, const Package* package, bool strict) {
  auto installed =
      verify_product_service_registration(context, name, installed_service_start_type(name), package, strict);
  if (installed.ok()) return installed;
  return verify_product_service_registration(context, name, svc::kDisabled, package, strict);
}

}  // namespace

base::Result<platform::ServiceStatusProcess, MigrationError> query_service_status_process(
    const platform::ServiceHandle& service) {
  auto status = ServiceApi::query_status(service);
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_removal", status.error().code));
  }
  return status.value();
}

base::Result<void, MigrationError> require_service_stopped(
    const platform::ServiceHandle& service) {
  auto status = query_service_status_process(service);
  if (!status.ok()) return base::fail(status.error());
  if (status->status.current_state != svc::kStopped || status->process_id != 0) {
    return base::fail(pending());
  }
  return {};
}

namespace {

// Each of `names` that exists registered as installed or disabled; every one but the driver
// stopped with no process.
base::Result<void, MigrationError> verify_services_stopped(
    const RemovalContext& context, std::initializer_list<std::string_view> names,
    const Package* package, bool strict) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  for (std::string_view name : names) {
    auto exists = probe_service_exists(*context.service_manager, name);
    if (!exists.ok()) return base::fail(exists.error());
    if (!exists.value()) continue;
    auto service = open_installed_or_disabled(context, name, package, strict);
    if (!service.ok()) return base::fail(service.error());
    if (name == kDriverServiceName) continue;
    if (auto stopped = require_service_stopped(service.value()); !stopped.ok()) return stopped;
  }
  return {};
}

}  // namespace

// ---- the privilege ----

base::Result<RemovalPrivilegeGuard, MigrationError> acquire_removal_debug_privilege() {
  if (auto self = refuse_impersonation(); !self.ok()) return base::fail(self.error());
  // A restricted token may not take a privilege that opens every process.
  auto process = platform::ProcessHandle::open(platform::current_process_id());
  if (!process.ok()) {
    return base::fail(MigrationError::native("OpenProcess.public_removal", process.error()));
  }
  auto token = platform::query_process_token(process.value());
  if (!token.ok()) {
    return base::fail(MigrationError::native("OpenProcessToken.public_removal", token.error()));
  }
  if (!token->restricted.empty()) return base::fail(MigrationError::Untrusted);
  auto previous = platform::adjust_debug_privilege(true);
  if (!previous.ok()) {
    return base::fail(
        MigrationError::native("AdjustTokenPrivileges.public_removal", previous.error().code));
  }
  return RemovalPrivilegeGuard(previous.value());
}

base::Result<void, MigrationError> restore_removal_privilege(RemovalPrivilegeGuard& guard) {
  if (!guard.held_) return {};
  guard.held_ = false;
  if (auto restored = platform::adjust_debug_privilege(guard.previous_); !restored.ok()) {
    return base::fail(
        MigrationError::native("AdjustTokenPrivileges.public_removal", restored.error().code));
  }
  return {};
}

RemovalPrivilegeGuard& RemovalPrivilegeGuard::operator=(RemovalPrivilegeGuard&& other) noexcept {
  if (this != &other) {
    (void)restore_removal_privilege(*this);
    previous_ = other.previous_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

RemovalPrivilegeGuard::~RemovalPrivilegeGuard() {
  // Nobody is left to hear a failure here; the state is put back as well as it can be.
  (void)restore_removal_privilege(*this);
}

// ---- the context ----

base::Result<void, MigrationError> check_removal_origin_digest(const RemovalOrigin& origin,
                                                               const Digest32& recorded) {
  if (origin.tag == kPublicRemovalOrigin) return {};
  // Only the installers of known releases take an installation over, and only one that is not
  // itself the installed release.
  if (origin.tag != kInstallerRemovalOrigin) return base::fail(MigrationError::Binding);
  if (origin.earlier_removal) {
    if (origin.release != recorded) return base::fail(MigrationError::Binding);
    return check_removal_candidate({RemovalCandidateClaim::Kind::known_earlier, {}}, recorded);
  }
  return check_removal_candidate(
      RemovalCandidateClaim{RemovalCandidateClaim::Kind::named, origin.release}, recorded);
}

base::Result<RemovalContext, MigrationError> open_removal_context_checked(
    const StoreReading& view, const RemovalOrigin& origin) {
  if (!view.current.removal) return base::fail(MigrationError::Evidence);
  return open_removal_context(view, origin);
}

base::Result<RemovalContext, MigrationError> open_removal_context(const StoreReading& view,
                                                                  const RemovalOrigin& origin) {
  if (auto caller = open_removal_caller(origin.tag); !caller.ok()) {
    return base::fail(caller.error());
  }
  const Digest32& release = view.current.candidate;
  if (auto checked = check_removal_origin_digest(origin, release); !checked.ok()) {
    return base::fail(checked.error());
  }
  auto marked = read_public_boot_origin();
  if (!marked.ok()) return base::fail(marked.error());
  if (!(marked.value() == view.current))
    return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  RemovalContext context;
  context.mode = origin.tag;
  context.installation = view.installation;
  context.candidate = release;
  auto record = read_installed_install_record(release);
  if (!record.ok()) return base::fail(record.error());
  context.record = std::move(record->release);
  for (const Member& member : context.record.members) {
    context.namespace_digests.push_back(member.sha256);
  }
  auto boundary = open_gen2_boundary_directory();
  if (!boundary.ok()) return base::fail(boundary.error());
  context.boundary.emplace(std::move(boundary.value()));
  // The held members point into the record's member list, whose storage moves with the context.
  auto held = verify_and_hold_member_files(*context.boundary, context.record);
  if (!held.ok()) return base::fail(held.error());
  context.member_files = std::move(held.value());
  if (auto signed_members = verify_install_members(*context.boundary, context.record);
      !signed_members.ok()) {
    return base::fail(signed_members.error());
  }
  auto store_directory = open_protected_store_directory();
  if (!store_directory.ok()) return base::fail(store_directory.error());
  const std::filesystem::path evidence =
      store_directory->path() / std::string(kPublicRemovalEvidence);
  // Opened or made under the store's own policy; its revalidation covers the store folder,
  // which it holds on its way.
  auto evidence_folder = platform::open_or_create_protected_subdirectory(
      std::move(store_directory).value(), kPublicRemovalEvidence);
  if (!evidence_folder.ok()) return base::fail(evidence_folder.error());
  if (auto valid = evidence_folder->revalidate(); !valid.ok()) return base::fail(valid.error());
  context.evidence.emplace(std::move(evidence_folder.value()));
  context.evidence_directory = evidence.string();
  auto privilege = acquire_removal_debug_privilege();
  if (!privilege.ok()) return base::fail(privilege.error());
  context.privilege.emplace(std::move(privilege.value()));
  auto witness = ensure_boot_witness(true);
  if (!witness.ok()) return base::fail(witness.error());
  context.witness.emplace(std::move(witness.value()));
  auto manager = open_service_manager();
  if (!manager.ok()) return base::fail(manager.error());
  context.service_manager.emplace(std::move(manager.value()));
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  auto again = read_install_store();
  if (!again.ok()) return base::fail(again.error());
  if (again->installation != view.installation || !(again->current == view.current)) {
    return base::fail(MigrationError::plain(MigrationError::Variant::PendingOperation));
  }
  return context;
}

base::Result<void, MigrationError> revalidate_removal_context(const RemovalContext& context) {
  if (!context.privilege || !context.boundary || !context.evidence || !context.witness ||
      !context.service_manager) {
    return base::fail(MigrationError::Untrusted);
  }
  auto enabled = platform::debug_privilege_enabled();
  if (!enabled.ok() || !enabled.value()) return base::fail(MigrationError::Untrusted);
  if (auto valid = context.boundary->revalidate(); !valid.ok()) return valid;
  for (const HeldMember& held : context.member_files) {
    if (auto same = recheck_held_member(*context.boundary, held); !same.ok()) return same;
  }
  if (auto valid = context.evidence->revalidate(); !valid.ok()) return valid;
  auto boot = recheck_boot_witness(*context.witness);
  if (!boot.ok()) return base::fail(boot.error());
  return {};
}

base::Result<RemovalBindingSnapshot, MigrationError> snapshot_removal_binding(
    const RemovalContext& context) {
  if (!context.witness) return base::fail(MigrationError::Untrusted);
  auto boot = recheck_boot_witness(*context.witness);
  if (!boot.ok()) return base::fail(boot.error());
  return RemovalBindingSnapshot{context.candidate, context.installation,
                                boot_identity_bytes(boot.value())};
}

// ---- the driver package ----

base::Result<void, MigrationError> match_package_to_removal_namespace(const RemovalContext& context,
                                                                      const Package& package) {
  const std::vector<Digest32>& table = context.namespace_digests;
  if (table.size() < kLeastNamespaceEntries) return base::fail(MigrationError::Binding);
  if (!std::equal(package.artifacts.begin(), package.artifacts.end(),
                  table.begin() + kFirstArtifactEntry)) {
    return base::fail(MigrationError::Binding);
  }
  if (!package_paths_equal(file_name(package.original_inf), kProductInfName)) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> verify_removal_driver_package(const RemovalContext& context,
                                                                 const Package& package,
                                                                 bool unique) {
  if (auto matched = match_package_to_removal_namespace(context, package); !matched.ok()) {
    return matched;
  }
  auto found = unique
                   ? find_unique_installed_package(package.original_inf, context.evidence_directory)
                   : read_exact_published_package(package.original_inf, package.published_inf,
                                                  context.evidence_directory);
  if (!found.ok()) return base::fail(report_removal_package_error(found.error()));
  if (!names_equal_ignore_ascii_case(found->published_name, package.published_inf) ||
      !package_paths_equal(found->original_file_name, package.original_inf)) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

MigrationError report_removal_package_error(const DismFailure& failure) {
  const std::string line =
      "{\"public_removal_package_error\":" + dism_failure_json(failure) + "}\n";
  std::fputs(line.c_str(), stderr);
  return MigrationError::Evidence;
}

base::Result<std::vector<Package>, MigrationError> read_namespace_packages(
    const RemovalContext& context) {
  auto candidates = read_exact_store_candidates(kProductInfName, context.evidence_directory);
  if (!candidates.ok()) return base::fail(report_removal_package_error(candidates.error()));
  const std::vector<Digest32>& table = context.namespace_digests;
  if (table.size() < kLeastNamespaceEntries) return base::fail(MigrationError::Binding);
  const std::array<Digest32, 3> artifacts{
      table[kFirstArtifactEntry], table[kFirstArtifactEntry + 1], table[kFirstArtifactEntry + 2]};
  return collect_namespace_packages(candidates.value(), artifacts);
}

base::Result<Package, MigrationError> find_driver_package(const RemovalContext& context) {
  auto packages = read_namespace_packages(context);
  if (!packages.ok()) return base::fail(packages.error());
  if (packages->size() != 1) return base::fail(MigrationError::Evidence);
  if (auto matched = match_package_to_removal_namespace(context, packages->front());
      !matched.ok()) {
    return base::fail(matched.error());
  }
  return std::move(packages->front());
}

// ---- the product's services and driver ----

base::Result<DriverServiceStatus, MigrationError> query_driver_service_status(
    const RemovalContext& context) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  auto disabled = verify_product_service_registration(context, kDriverServiceName, svc::kDisabled,
                                                  nullptr, false, true);
  auto driver = disabled.ok()
                    ? std::move(disabled)
                    : verify_product_service_registration(context, kDriverServiceName,
                                                      svc::kDemandStart, nullptr, false, true);
  if (!driver.ok()) return base::fail(driver.error());
  auto status = query_service_status_process(driver.value());
  if (!status.ok()) return base::fail(status.error());
  return DriverServiceStatus{status->status.current_state, status->process_id};
}

base::Result<void, MigrationError> verify_disabled_driver_registration(
    const RemovalContext& context, const Package& package) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  auto driver =
      verify_product_service_registration(context, kDriverServiceName, svc::kDisabled, &package, false);
  if (!driver.ok()) return base::fail(driver.error());
  return {};
}

base::Result<void, MigrationError> verify_product_services_idle(const RemovalContext& context) {
  return verify_services_stopped(
      context,
      {kRouteServiceName, kRecoveryServiceName, kUpdaterServiceName, kInstallResumeServiceName},
      nullptr, true);
}

base::Result<void, MigrationError> verify_each_service_for_package(const RemovalContext& context,
                                                                   const Package& package,
                                                                   bool strict) {
  return verify_services_stopped(context,
                                 {kRouteServiceName, kRecoveryServiceName, kUpdaterServiceName,
                                  kDriverServiceName, kInstallResumeServiceName},
                                 &package, strict);
}

base::Result<void, MigrationError> verify_installed_services_stopped(const RemovalContext& context,
                                                                     const Package& package) {
  return verify_each_service_for_package(context, package, false);
}

base::Result<bool, MigrationError> observe_driver_service(const RemovalContext& context,
                                                          const Package& package) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  const auto inspection = inspect_loaded_native_modules();
  for (const auto* snapshot : {&inspection.first, &inspection.second}) {
    if (snapshot->failure) return base::fail(*snapshot->failure);
  }
  if (!inspection.identical()) return base::fail(pending());
  const auto& modules = inspection.second.product_modules;
  if (modules.size() > 1 || (modules.size() == 1 && !is_driver_image_name(modules[0].base_name))) {
    return base::fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  const bool loaded = modules.size() == 1;
  auto exists = probe_service_exists(*context.service_manager, kDriverServiceName);
  if (!exists.ok()) return base::fail(exists.error());
  if (!exists.value()) {
    if (loaded) return base::fail(MigrationError::Binding);
    return false;
  }
  // A driver on demand start is not retired yet, whatever its state.
  bool demand = false;
  auto driver =
      verify_product_service_registration(context, kDriverServiceName, svc::kDisabled, &package, false);
  if (!driver.ok()) {
    driver = verify_product_service_registration(context, kDriverServiceName, svc::kDemandStart,
                                             &package, false);
    if (!driver.ok()) return base::fail(driver.error());
    demand = true;
  }
  auto status = query_service_status_process(driver.value());
  if (!status.ok()) return base::fail(status.error());
  const std::uint32_t state = status->status.current_state;
  if (status->process_id != 0) return base::fail(MigrationError::Evidence);
  if (state == svc::kStartPending || state == svc::kStopPending) return base::fail(pending());
  if ((state != svc::kRunning && state != svc::kStopped) || (state == svc::kRunning) != loaded) {
    return base::fail(MigrationError::Evidence);
  }
  return loaded || demand;
}

base::Result<void, MigrationError> require_stable_module_inspection() {
  return judge_fresh_module_inspection(inspect_loaded_native_modules());
}

}  // namespace quorvan::migration
