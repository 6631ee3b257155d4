#pragma once

// The removal engine's held state and the checks of it that the driver-package steps of a
// removal run before and after each step: the removal privilege, the folders and member files it
// holds open, the boot witness, the service manager, the removal evidence folder and namespace
// table, and the removal binding. The engine's own opening of a context from the store's anchor
// view is not here yet; whoever opens one fills these fields.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/dism_binding.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "quorvan_migration/store/store_snapshot.hpp"

namespace quorvan::migration {

// Who asks for a removal: the recovery tool's own command and uninstall entry, or an installer,
// which names the release digest it expects to find installed. An installer finishing an earlier
// release's own removal (the recovery package reclaim) claims only that the release is a known
// earlier one: that removal was the earlier release's, not one the installer may start.
inline constexpr std::uint8_t kPublicRemovalOrigin = 0;
inline constexpr std::uint8_t kInstallerRemovalOrigin = 1;
struct RemovalOrigin {
  std::uint8_t tag = kPublicRemovalOrigin;
  Digest32 release{};
  bool earlier_removal = false;
};

// The recorded release digest against the origin: the public origin passes; an installer's is
// the named claim of `check_removal_candidate` (the release named, one of the nameable releases,
// and not the release the thread trusts), or with `earlier_removal` the known-earlier claim on the
// release named. Every other origin is Binding.
base::Result<void, MigrationError> check_removal_origin_digest(const RemovalOrigin& origin,
                                                               const Digest32& recorded);

// The debug privilege enabled for the removal; dropping the guard puts back the state it found.
class RemovalPrivilegeGuard {
 public:
  RemovalPrivilegeGuard(RemovalPrivilegeGuard&& other) noexcept
      : previous_(other.previous_), held_(std::exchange(other.held_, false)) {}
  // Puts back this guard's state first, then takes over the other's.
  RemovalPrivilegeGuard& operator=(RemovalPrivilegeGuard&& other) noexcept;
  ~RemovalPrivilegeGuard();

 private:
  friend base::Result<RemovalPrivilegeGuard, MigrationError> acquire_removal_debug_privilege();
  friend base::Result<void, MigrationError> restore_removal_privilege(RemovalPrivilegeGuard&);
  explicit RemovalPrivilegeGuard(bool previous) : previous_(previous) {}
  bool previous_ = false;
  bool held_ = true;
};

// Refuses an impersonating thread or a restricted token (Untrusted; an unreadable token is Native
// "OpenProcessToken.public_removal") and enables the privilege; a token without it is Native
// "AdjustTokenPrivileges.public_removal".
base::Result<RemovalPrivilegeGuard, MigrationError> acquire_removal_debug_privilege();
// Puts back the state found at the acquisition, at most once.
base::Result<void, MigrationError> restore_removal_privilege(RemovalPrivilegeGuard& guard);

struct RemovalContext {
  // "PublicRemovalEvidence" of the store directory: the driver-store reads' log folder.
  std::string evidence_directory{};
  // One digest per namespace entry; the third to fifth are the driver package's artifacts.
  std::vector<Digest32> namespace_digests{};
  // The removal binding.
  Id16 installation{};
  Digest32 candidate{};
  // The install record; `member_files` point into its members.
  InstallRelease record{};
  // What the run holds open, each re-proved by revalidate_removal_context.
  std::optional<RemovalPrivilegeGuard> privilege{};
  std::optional<platform::ProtectedDirectory> boundary{};
  std::vector<HeldMember> member_files{};  // in `boundary`
  std::optional<platform::ProtectedDirectory> evidence{};
  std::optional<BootWitness> witness{};
  std::optional<platform::ScManagerHandle> service_manager{};
  // The origin's tag it was opened for; in the diagnostic mode (kRemovalDiagnosticMode) each
  // failed observation of the absence check is also written as a line.
  std::uint8_t mode = kPublicRemovalOrigin;
};

// Opens the context of a removal the store records, from the store as a reader sees it: the
// caller proved (the own elevated process, and for the public origin the Boundary folder's
// recovery program), the recorded release against the origin, the boot origin marker, the
// installed record read under its release digest, the Boundary members held and their
// signatures checked, the evidence folder opened or made, the privilege, the boot witness and
// the service manager taken and all of it revalidated, and the store unchanged meanwhile
// (PendingOperation). A store whose current record holds no removal is Evidence.
base::Result<RemovalContext, MigrationError> open_removal_context_checked(
    const StoreReading& view, const RemovalOrigin& origin);
// The same for a store whose removal is yet to be recorded.
base::Result<RemovalContext, MigrationError> open_removal_context(const StoreReading& view,
                                                                  const RemovalOrigin& origin);

// The privilege still enabled (Untrusted), the Boundary folder, each held member file and the
// evidence folder unchanged (their errors), and the boot witness valid (its error). A context
// that lacks one of them is Untrusted.
base::Result<void, MigrationError> revalidate_removal_context(const RemovalContext& context);

// The removal binding with the boot the witness names now; equal only when all three are.
struct RemovalBindingSnapshot {
  Digest32 candidate{};
  Id16 installation{};
  Id16 boot{};
  friend bool operator==(const RemovalBindingSnapshot&, const RemovalBindingSnapshot&) = default;
};
base::Result<RemovalBindingSnapshot, MigrationError> snapshot_removal_binding(
    const RemovalContext& context);

// The package is the namespace's: its three artifact digests are the table's third to fifth
// (a table of fewer than five entries proves none) and the file name of its original INF is the
// product's INF, letter case aside. Binding otherwise.
base::Result<void, MigrationError> match_package_to_removal_namespace(const RemovalContext& context,
                                                                      const Package& package);

// The namespace's package, found in the driver store by its published name (`unique` false) or
// as the only installed package of its original INF (`unique` true), with the same published
// name and original INF, letter case aside. A failed read is reported and Evidence; another
// package Binding.
base::Result<void, MigrationError> verify_removal_driver_package(const RemovalContext& context,
                                                                 const Package& package,
                                                                 bool unique);

// One diagnostic line on the standard error, {"public_removal_package_error": the failure}; the
// failure becomes Evidence.
MigrationError report_removal_package_error(const DismFailure& failure);

// The product packages of the driver store for the namespace, in the store's order: a failed
// read is reported and Evidence, a candidate that is not the product's package Binding.
base::Result<std::vector<Package>, MigrationError> read_namespace_packages(
    const RemovalContext& context);

// The one product package of the driver store, as the removal journal records it, matched
// against the namespace: a failed read is reported and Evidence, none or several Evidence, a
// candidate that is not the product's package or does not match Binding.
base::Result<Package, MigrationError> find_driver_package(const RemovalContext& context);

// ---- the product's services and driver ----

// The start type the installer gives each product service: automatic for the route service
// and the Install Resume service, on demand for the others.
std::uint32_t installed_service_start_type(std::string_view name);

// The driver image a package installs: its INF with the extension "sys".
std::filesystem::path package_driver_image(const Package& package);

// The product service's exact registration for `start_type`, opened: the two runtime services
// and the Install Resume service by their own checks, the updater by its inspection (`strict`
// also requires the hardened registrations), the driver against `package` (none: Evidence), or
// as any product driver of the driver store when `package` is null and `any_driver` is set.
// Any other name is Binding.
base::Result<platform::ServiceHandle, MigrationError> verify_product_service_registration(
    const RemovalContext& context, std::string_view name, std::uint32_t start_type,
    const Package* package, bool strict, bool any_driver = false);

// The service's status; a failed query is Native "QueryServiceStatusEx.public_removal".
base::Result<platform::ServiceStatusProcess, MigrationError> query_service_status_process(
    const platform::ServiceHandle& service);
// Stopped with no process, else PendingOperation.
base::Result<void, MigrationError> require_service_stopped(const platform::ServiceHandle& service);

// The kernel driver service, registered disabled or else on demand as the product's driver of
// the driver store: its state and process id. A failed query is Native
// "QueryServiceStatusEx.public_removal".
struct DriverServiceStatus {
  std::uint32_t state = 0;
  std::uint32_t process_id = 0;
};
base::Result<DriverServiceStatus, MigrationError> query_driver_service_status(
    const RemovalContext& context);

// The kernel driver service registered exactly as `package`'s driver with start type disabled;
// the registration check's error otherwise.
base::Result<void, MigrationError> verify_disabled_driver_registration(
    const RemovalContext& context, const Package& package);

// The route service, the Protection Recovery service, the updater and the Install Resume
// service: each that exists is registered as installed or disabled, and stopped with no
// process (PendingOperation otherwise). A failed probe is Native "OpenServiceW.exact-probe".
base::Result<void, MigrationError> verify_product_services_idle(const RemovalContext& context);

// The five product services in order (route service, recovery service, updater, driver, Install
// Resume), each that exists registered as installed or disabled (the driver as `package`'s), the
// four programs stopped with no process. `strict` also requires the hardened registrations of
// the updater and the Install Resume service.
base::Result<void, MigrationError> verify_each_service_for_package(const RemovalContext& context,
                                                                   const Package& package,
                                                                   bool strict);
// The same check in its ordinary form.
base::Result<void, MigrationError> verify_installed_services_stopped(const RemovalContext& context,
                                                                     const Package& package);

// Whether the product's driver is still present: loaded, or registered for demand start. The
// loaded modules and the driver service must agree: a start or stop under way is
// PendingOperation, a driver loaded without its service Binding, any other disagreement or a
// process id Evidence, another product driver loaded UnsupportedPair.
base::Result<bool, MigrationError> observe_driver_service(const RemovalContext& context,
                                                          const Package& package);

// Two module snapshots judged: a failed one is its error, a changed set PendingOperation, a
// product driver loaded UnsupportedOrigin.
base::Result<void, MigrationError> require_stable_module_inspection();

}  // namespace quorvan::migration
