#pragma once

// The product's five services as a removal takes them down: brought to stopped and disabled in
// their fixed order, proved stopped and disabled with the driver gone from the kernel and the
// filtering platform, and deleted once the driver package has left the driver store. Every
// service is opened by its exact name on the removal context's service manager and closed
// again at once; states that may still change (a service stopping, not yet deleted, a package
// still installed) are PendingOperation, which the next run looks at again.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/removal/removal_context.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// The five product services, always visited in this order.
inline constexpr std::array<std::string_view, 5> kProductServices{
    kRouteServiceName, kRecoveryServiceName, kUpdaterServiceName, kDriverServiceName,
    kInstallResumeServiceName};

enum class ServiceOperation : std::uint8_t { Stop = 0, Disable = 1, Delete = 2 };

// Opens the service with the operation's right (Native "OpenServiceW") and stops it (Native
// "ControlService.public_removal"), makes it disabled with nothing else changed (Native
// "ChangeServiceConfigW.public_removal") or deletes it (a service already marked for deletion
// counts as deleted; Native "DeleteService.public_removal").
base::Result<void, MigrationError> modify_product_service(const RemovalContext& context,
                                                          std::string_view name,
                                                          ServiceOperation operation);

// One service, when it exists, brought to stopped and disabled: registered as installed or
// disabled, the updater stopped when it runs (10 s, else PendingOperation), every service but
// the driver stopped with no process (PendingOperation), then disabled and proved disabled.
base::Result<void, MigrationError> disable_product_service(const RemovalContext& context,
                                                           std::string_view name,
                                                           const Package* package, bool strict);
// The five in their fixed order; the first failure is the result.
base::Result<void, MigrationError> disable_product_services(const RemovalContext& context,
                                                            const Package* package, bool strict);

// The context, the product's services enumerated, no product driver loaded (a changed module
// set PendingOperation, a product driver UnsupportedOrigin), each of the five that exists
// registered disabled (the driver as `package`'s) and stopped with no process, no admission
// reclaim left, the product's filtering objects absent, then the services and the context
// again.
base::Result<void, MigrationError> verify_product_services_stopped(const RemovalContext& context,
                                                                   const Package* package);

// What a finished removal leaves: the services as above, for `package` or else the package the
// journal's retirement recorded (none recorded is fine).
base::Result<void, MigrationError> verify_removal_terminal_state(const RemovalContext& context,
                                                                 const Journal& journal,
                                                                 const Package* package);

// Whether the package is gone from the driver store, by its store INF and published name; a
// failed read is reported and Evidence.
base::Result<bool, MigrationError> is_driver_package_removed(const RemovalContext& context,
                                                             const Package& package);

// The final deletion: the services stopped, the package gone from the driver store (still
// installed, or without a package one recorded in the journal: PendingOperation), each of the
// five that exists proved disabled and stopped and deleted, all five then absent (one still
// there: PendingOperation), the package check and the services check again.
base::Result<void, MigrationError> delete_product_services(const RemovalContext& context,
                                                           const Journal& journal,
                                                           const Package* package);

}  // namespace quorvan::migration
