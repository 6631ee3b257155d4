#pragma once

// The product's services as the installer registers, hardens and proves them: the service
// manager primitives every step goes through, the check of who may change a service and what
// happens when it fails, and the registration of the two runtime services (the route service and
// the Protection Recovery service). Verification never repairs: what registers or hardens a
// service changes it and then proves it again through the same checks.

#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"

namespace quorvan::migration {

using platform::ScManagerHandle;
using platform::ServiceHandle;

inline constexpr std::string_view kRouteServiceName = "QuorvanGen2RouteService";
inline constexpr std::string_view kRecoveryServiceName = "QuorvanProtectionRecovery";
inline constexpr std::string_view kDriverServiceName = "QuorvanWfpV1Gen2";

// ---- primitives ----

// The manager opened with connect, create-service and enumerate rights.
base::Result<ScManagerHandle, MigrationError> open_service_manager();
// True when the service is registered; a refusal other than "does not exist" is Native.
base::Result<bool, MigrationError> probe_service_exists(const ScManagerHandle& manager,
                                                        std::string_view name);
base::Result<ServiceHandle, MigrationError> open_service_with_access(const ScManagerHandle& manager,
                                                                     std::string_view name,
                                                                     std::uint32_t rights);
// The process id of a running or starting service; anything else is PendingOperation.
base::Result<std::uint32_t, MigrationError> query_service_process_id(const ServiceHandle& service);
// A NUL-terminated UTF-16 string of a configuration block, ending within 32,768 units.
base::Result<std::string, MigrationError> wide_config_string(const char16_t* text);
// A Setup call's text in a caller buffer of `capacity` units with the size it reported.
base::Result<std::string, MigrationError> wide_result_string(const char16_t* buffer,
                                                             std::size_t capacity,
                                                             std::uint32_t reported_size);
// A configuration text the service manager gave as UTF-8, held to the same bound.
base::Result<std::string, MigrationError> config_text(std::string_view text);
base::Result<std::filesystem::path, MigrationError> windows_directory();
// ProgramData\Quorvan\Gen2\Boundary.
base::Result<std::filesystem::path, MigrationError> gen2_boundary_dir();
// That folder opened by its Windows path, strictly under the system policy.
base::Result<platform::ProtectedDirectory, MigrationError> open_gen2_boundary_directory();

// ---- security and failure actions ----

enum class FailureActionsClass : std::uint32_t { none = 0, product_restart = 1, other_restart = 2 };

struct FailureActionsReading {
  FailureActionsClass action_class = FailureActionsClass::none;
  std::uint32_t reset_period_s = 0;
  std::uint32_t action_count = 0;
};

inline constexpr std::uint32_t kProductResetPeriodS = 86'400;

base::Result<void, MigrationError> verify_service_security_and_recovery(
    const ServiceHandle& service, bool strict);
base::Result<FailureActionsReading, MigrationError> read_failure_actions(
    const ServiceHandle& service, bool strict);
base::Result<bool, MigrationError> query_failure_actions_flag(const ServiceHandle& service);
// The drift notice's line, and whether this process has written it.
std::string drift_notice_line(std::uint32_t actions, std::uint32_t reset_s);
bool drift_notice_written();

// An owned copy of a valid SID of 8 to 68 bytes; Untrusted otherwise.
base::Result<platform::Sid, MigrationError> copy_checked_sid(const platform::Sid& sid);

// ---- runtime services ----

// 1 the route service, 2 the Protection Recovery service.
inline constexpr std::uint32_t kRouteServiceKind = 1;
inline constexpr std::uint32_t kRecoveryServiceKind = 2;

base::Result<std::string, MigrationError> runtime_service_command(std::uint32_t kind);
base::Result<ServiceHandle, MigrationError> open_verified_runtime_service(
    const ScManagerHandle& manager, std::uint32_t kind, std::uint32_t start_type,
    std::uint32_t sid_type, std::uint32_t extra_rights);
base::Result<ServiceHandle, MigrationError> open_runtime_service_for_kind(
    const ScManagerHandle& manager, std::uint32_t kind);
base::Result<void, MigrationError> ensure_runtime_service(const ScManagerHandle& manager,
                                                          std::uint32_t kind);
base::Result<void, MigrationError> harden_runtime_service(const ScManagerHandle& manager,
                                                          std::uint32_t kind);
base::Result<void, MigrationError> apply_runtime_service_security(const ServiceHandle& service,
                                                                  std::uint32_t kind);
base::Result<void, MigrationError> verify_interactive_user_access(const ServiceHandle& service,
                                                                  std::uint32_t kind);

// ---- route service restart policy ----

// Sets the product restart policy and its flag, unless already set, and proves it.
base::Result<void, MigrationError> configure_route_service_failure_actions(
    const ScManagerHandle& manager);
// Clears the restart policy and its flag, unless already clear, and proves it.
base::Result<void, MigrationError> hold_route_service_failure_actions(
    const ScManagerHandle& manager);

// ---- route service start and stop ----

class ProtectedStoreSnapshot;

// Starts the route service (at most three attempts over three 30-second windows) until it runs
// with a process id; the store's files and the registration are proved again every round.
base::Result<void, MigrationError> start_route_service_and_wait(
    const ProtectedStoreSnapshot& store);
// Stops the route service once it has said it is idle, and waits up to 90 seconds for it to
// stop with no process left; a service already stopped is left alone.
base::Result<void, MigrationError> stop_route_service_before_credentials(
    const ProtectedStoreSnapshot& store);
// Starts the route service when `allow_start` is set and it is stopped, waits up to 30 seconds
// for it to run with a process id (the store and the registration proved every round), then
// runs the runtime completion exchange with it and returns that exchange's result. The
// exchange runs to its end on the calling thread. It is handed in because it proves the
// recovery program and the installation policy, which live above this library.
using RuntimeCompletionExchange = std::function<base::Result<NativePrecommitRecord, MigrationError>(
    const ProtectedStoreSnapshot& store, const platform::ScManagerHandle& manager,
    const platform::ServiceHandle& route_service)>;
base::Result<NativePrecommitRecord, MigrationError> start_public_runtime(
    const ProtectedStoreSnapshot& store, bool allow_start,
    const RuntimeCompletionExchange& complete);

// The route transition lock: one byte at offset 2^32 of `file`, held until the file is closed.
// Another holder makes this wait, woken when the holder lets go, until `wait` has passed
// (PendingOperation); with no wait, one attempt whose refusal is Native
// "LockFile.route_transition".
inline constexpr std::chrono::seconds kRouteTransitionLockWait{35};
base::Result<void, MigrationError> acquire_route_transition_lock(
    const platform::FileHandle& file, std::chrono::milliseconds wait = kRouteTransitionLockWait);

// ---- updater service ----

inline constexpr std::string_view kUpdaterServiceName = "QuorvanUpdate";

// Program Files\Quorvan, where the updater program is installed.
base::Result<std::filesystem::path, MigrationError> product_install_dir();
base::Result<std::string, MigrationError> updater_service_command();
base::Result<ServiceHandle, MigrationError> inspect_updater_service(std::uint32_t extra_rights,
                                                                    bool allow_unhardened,
                                                                    std::uint32_t start_type,
                                                                    bool require_stopped);
base::Result<void, MigrationError> probe_updater_service();
base::Result<void, MigrationError> verify_updater_service();
base::Result<void, MigrationError> create_updater_service();
base::Result<void, MigrationError> start_updater_after_commit();

// ---- product service inventory ----

inline constexpr std::string_view kInstallResumeServiceName = "QuorvanInstallResume";

// Success when only the current product's services are registered; UnsupportedOrigin when an
// earlier edition's or a foreign service with the product's name is.
base::Result<void, MigrationError> enumerate_product_services(const ScManagerHandle& manager);

// The recovery tool's Install Resume service as the installation registers it: own process,
// `start_type`, normal error control, no tag, the command of install_resume_service_command,
// LocalSystem, no dependencies or group, no service SID (any difference Binding; an unreadable
// configuration Evidence), with the plain security and failure-settings check; with
// `check_access_list`, BUILTIN\Users may query configuration and status and nothing more, and
// nobody is denied those (Untrusted otherwise).
base::Result<std::string, MigrationError> install_resume_service_command();
base::Result<ServiceHandle, MigrationError> verify_install_resume_service(
    const ScManagerHandle& manager, std::uint32_t start_type, bool check_access_list);
// Absent, or registered for automatic start exactly as above with its access list and at rest
// (stopped with no process) or run by this very process; any other state is PendingOperation,
// an unreadable status Evidence.
base::Result<void, MigrationError> probe_install_resume_service(const ScManagerHandle& manager);

}  // namespace quorvan::migration
