#pragma once

// The services and driver packages earlier editions left: found for the earlier-edition snapshot,
// and stopped, disabled, deleted and uninstalled for their retirement. Services or packages that
// are not there are never errors, so every operation can be repeated; the waits end by time and
// report what they saw, the caller decides.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/plan/earlier_scan_lists.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

struct EarlierDriverPackage {
  std::string published_name;  // oem<N>.inf, lower-cased
  std::string store_name;      // the package INF's file name in the driver store, lower-cased
  friend bool operator==(const EarlierDriverPackage&, const EarlierDriverPackage&) = default;
};

// The product's fixed names probed exactly, then every service whose lower-cased name holds
// "quorvan" or "zilo"; one entry per name ignoring ASCII case, in lower-cased name order.
base::Result<std::vector<EarlierService>, MigrationError> enumerate_earlier_services(
    const platform::ScManagerHandle& manager);

// Stopped, or false when the service refuses the stop control or is still running 30 s later.
base::Result<bool, MigrationError> stop_earlier_service(const platform::ScManagerHandle& manager,
                                                        std::string_view name);
// The start type set to disabled, every other setting left as it is; a missing service is done.
base::Result<void, MigrationError> disable_earlier_service(const platform::ScManagerHandle& manager,
                                                           std::string_view name);
// Deleted; true while it is still registered when `grace` has passed.
base::Result<bool, MigrationError> delete_earlier_service(const platform::ScManagerHandle& manager,
                                                          std::string_view name,
                                                          std::chrono::seconds grace);

// The published oem INFs of <Windows>\INF whose driver-store INF name holds "quorvan", sorted by
// published name.
base::Result<std::vector<EarlierDriverPackage>, MigrationError> enumerate_earlier_driver_packages();
// The driver-store INF of a published INF, or none when the store holds no such package or the
// answer is not a well-formed path.
std::optional<std::string> driver_store_location(const std::filesystem::path& published_inf);
// Uninstalls an earlier driver package ("quorvanwfp.inf" or "quorvanwfpv1dev.inf" in an amd64
// package folder; any other is Binding and left alone); true when the package is still in the
// store and the uninstall asked for a restart.
base::Result<bool, MigrationError> uninstall_earlier_driver_package(
    std::string_view published_name);

}  // namespace quorvan::migration
