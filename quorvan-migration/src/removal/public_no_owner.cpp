#include "quorvan_migration/public_no_owner.hpp"

#include <algorithm>

#include "platform/model/service_control.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {

base::Result<std::vector<Package>, MigrationError> collect_namespace_packages(
    const std::vector<DriverStorePackage>& candidates, const std::array<Digest32, 3>& artifacts) {
  std::vector<Package> packages;
  packages.reserve(candidates.size());
  for (const DriverStorePackage& candidate : candidates) {
    if (!is_product_driver_package(candidate)) return base::fail(MigrationError::Binding);
    Package package;
    package.original_inf = candidate.original_file_name;
    package.published_inf = candidate.published_name;
    std::transform(package.published_inf.begin(), package.published_inf.end(),
                   package.published_inf.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    package.artifacts = artifacts;
    packages.push_back(std::move(package));
  }
  return packages;
}

WfpProbe probe_wfp_object_by_key(const platform::filtering::EngineHandle& engine,
                                 const platform::filtering::Guid& key, std::uint8_t kind) {
  namespace f = platform::filtering;
  // Each lookup's object is a copy that this scope releases.
  auto probe = [](const auto& lookup) {
    return WfpProbe{lookup.status, lookup.object.has_value()};
  };
  if (kind == 0) return probe(f::provider_get_by_key(engine, key));
  if (kind == 1) return probe(f::sublayer_get_by_key(engine, key));
  return probe(f::callout_get_by_key(engine, key));
}

std::vector<WfpNamespaceKey> filter_wfp_namespace_keys(std::vector<WfpNamespaceKey> keys,
                                                       const std::vector<WfpNamespaceKey>& selected) {
  auto kept = std::remove_if(keys.begin(), keys.end(), [&](const WfpNamespaceKey& entry) {
    const std::uint32_t first = entry.key.data1;
    if (first == 0xA7E2A501u || first == 0xA7E2A502u || first == 0xA7E2C503u) return false;
    return std::none_of(selected.begin(), selected.end(),
                        [&](const WfpNamespaceKey& s) { return s.key == entry.key; });
  });
  keys.erase(kept, keys.end());
  return keys;
}

// ---- the steps on the removal context ----

namespace {

using Variant = MigrationError::Variant;

// The binding with the witness's boot, none of the three zero (Binding).
base::Result<RemovalBindingSnapshot, MigrationError> nonzero_binding_snapshot(
    const RemovalContext& context) {
  auto snapshot = snapshot_removal_binding(context);
  if (!snapshot.ok()) return snapshot;
  if (is_zero(snapshot->installation) || is_zero(snapshot->candidate) || is_zero(snapshot->boot)) {
    return base::fail(MigrationError::Binding);
  }
  return snapshot;
}

base::Result<void, MigrationError> require_binding_unchanged(const RemovalContext& context,
                                                             const RemovalBindingSnapshot& first) {
  auto last = snapshot_removal_binding(context);
  if (!last.ok()) return base::fail(last.error());
  if (!(last.value() == first)) return base::fail(MigrationError::Binding);
  return {};
}

// The one product package matched against the namespace, or none; several are Evidence.
base::Result<std::optional<Package>, MigrationError> read_package_if_any(
    const RemovalContext& context) {
  auto packages = read_namespace_packages(context);
  if (!packages.ok()) return base::fail(packages.error());
  if (packages->empty()) return std::optional<Package>{};
  if (packages->size() > 1) return base::fail(MigrationError::Evidence);
  if (auto matched = match_package_to_removal_namespace(context, packages->front());
      !matched.ok()) {
    return base::fail(matched.error());
  }
  return std::optional<Package>(std::move(packages->front()));
}

// The driver service stopped with no process, else Binding.
base::Result<void, MigrationError> require_driver_stopped(const RemovalContext& context) {
  auto status = query_driver_service_status(context);
  if (!status.ok()) return base::fail(status.error());
  if (status->state != platform::service::kStopped || status->process_id != 0) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

DriverRemovalObservation observation(std::optional<Package> package,
                                     const RemovalBindingSnapshot& binding) {
  return {std::move(package), binding.installation, binding.candidate, binding.boot};
}

}  // namespace

base::Result<void, MigrationError> verify_driver_package_stable(const RemovalContext& context) {
  if (!context.service_manager) return base::fail(MigrationError::Untrusted);
  auto registered = probe_service_exists(*context.service_manager, kDriverServiceName);
  if (!registered.ok()) return base::fail(registered.error());
  if (!registered.value()) return {};
  auto before = find_driver_package(context);
  if (!before.ok()) return base::fail(before.error());
  if (auto stopped = require_driver_stopped(context); !stopped.ok()) return stopped;
  // Here a product driver loaded, or a module set that cannot be judged, means the package may be
  // in use: the package is not proved stable.
  if (!require_stable_module_inspection().ok()) return base::fail(MigrationError::Binding);
  if (auto stopped = require_driver_stopped(context); !stopped.ok()) return stopped;
  auto after = find_driver_package(context);
  if (!after.ok()) return base::fail(after.error());
  if (!(after.value() == before.value())) return base::fail(MigrationError::Binding);
  return {};
}

base::Result<void, MigrationError> verify_driver_quiesced(const RemovalContext& context) {
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  if (auto stable = verify_driver_package_stable(context); !stable.ok()) return stable;
  if (auto idle = verify_product_services_idle(context); !idle.ok()) return idle;
  if (auto modules = require_stable_module_inspection(); !modules.ok()) return modules;
  if (auto absent = public_roots_absent(); !absent.ok()) return absent;
  if (auto modules = require_stable_module_inspection(); !modules.ok()) return modules;
  if (auto idle = verify_product_services_idle(context); !idle.ok()) return idle;
  if (auto stable = verify_driver_package_stable(context); !stable.ok()) return stable;
  return revalidate_removal_context(context);
}

base::Result<DriverRemovalObservation, MigrationError> capture_retirement_package_proof(
    const RemovalContext& context) {
  auto first = nonzero_binding_snapshot(context);
  if (!first.ok()) return base::fail(first.error());
  if (auto quiet = verify_driver_quiesced(context); !quiet.ok()) return base::fail(quiet.error());
  auto package = read_package_if_any(context);
  if (!package.ok()) return base::fail(package.error());
  if (auto quiet = verify_driver_quiesced(context); !quiet.ok()) return base::fail(quiet.error());
  if (auto same = require_binding_unchanged(context, first.value()); !same.ok()) {
    return base::fail(same.error());
  }
  return observation(std::move(package.value()), first.value());
}

base::Result<std::optional<Package>, MigrationError> observe_driver_package(
    const RemovalContext& context) {
  auto first = snapshot_removal_binding(context);
  if (!first.ok()) return base::fail(first.error());
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  auto package = read_package_if_any(context);
  if (!package.ok()) return package;
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  if (auto same = require_binding_unchanged(context, first.value()); !same.ok()) {
    return base::fail(same.error());
  }
  return package;
}

base::Result<void, MigrationError> verify_recorded_package_proof(
    const RemovalContext& context, const DriverRemovalObservation& recorded) {
  auto fresh = capture_retirement_package_proof(context);
  if (!fresh.ok()) return base::fail(fresh.error());
  if (!(fresh.value() == recorded)) return base::fail(MigrationError::Binding);
  return {};
}

base::Result<void, MigrationError> check_driver_package_retirable(
    const RemovalContext& context, const DriverRemovalObservation& recorded) {
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  auto now = snapshot_removal_binding(context);
  if (!now.ok()) return base::fail(now.error());
  const RemovalBindingSnapshot expected{recorded.candidate, recorded.installation, recorded.boot};
  if (!(now.value() == expected)) return base::fail(MigrationError::Binding);
  auto package = find_driver_package(context);
  if (!package.ok()) return base::fail(package.error());
  if (!recorded.package || !(package.value() == *recorded.package)) {
    return base::fail(MigrationError::Binding);
  }
  if (auto idle = verify_product_services_idle(context); !idle.ok()) return idle;
  if (auto driver = observe_driver_service(context, package.value()); !driver.ok()) {
    return base::fail(driver.error());
  }
  if (auto stopped = verify_installed_services_stopped(context, package.value()); !stopped.ok()) {
    return stopped;
  }
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  return require_binding_unchanged(context, expected);
}

base::Result<void, MigrationError> recheck_driver_package(const RemovalContext& context,
                                                          const Package& recorded) {
  auto first = snapshot_removal_binding(context);
  if (!first.ok()) return base::fail(first.error());
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  if (auto unique = verify_removal_driver_package(context, recorded, true); !unique.ok()) {
    return unique;
  }
  if (auto driver = observe_driver_service(context, recorded); !driver.ok()) {
    return base::fail(driver.error());
  }
  if (auto services = enumerate_product_services(*context.service_manager); !services.ok()) {
    return services;
  }
  if (auto valid = revalidate_removal_context(context); !valid.ok()) return valid;
  return require_binding_unchanged(context, first.value());
}

base::Result<DriverRemovalObservation, MigrationError> prepare_driver_package_retirement(
    const RemovalContext& context, const std::optional<Package>& expected) {
  auto first = nonzero_binding_snapshot(context);
  if (!first.ok()) return base::fail(first.error());
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  auto package = find_driver_package(context);
  if (!package.ok()) return base::fail(package.error());
  if (expected && !(package.value() == *expected)) return base::fail(MigrationError::Binding);
  if (auto idle = verify_product_services_idle(context); !idle.ok()) {
    return base::fail(idle.error());
  }
  auto present = observe_driver_service(context, package.value());
  if (!present.ok()) return base::fail(present.error());
  if (expected && !present.value()) {
    return base::fail(MigrationError::plain(Variant::PendingOperation));
  }
  if (auto each = verify_each_service_for_package(context, package.value(), true); !each.ok()) {
    return base::fail(each.error());
  }
  if (auto stopped = verify_installed_services_stopped(context, package.value()); !stopped.ok()) {
    return base::fail(stopped.error());
  }
  if (auto idle = verify_product_services_idle(context); !idle.ok()) {
    return base::fail(idle.error());
  }
  if (auto again = observe_driver_service(context, package.value()); !again.ok()) {
    return base::fail(again.error());
  }
  auto reread = find_driver_package(context);
  if (!reread.ok()) return base::fail(reread.error());
  if (!(reread.value() == package.value())) return base::fail(MigrationError::Binding);
  if (auto valid = revalidate_removal_context(context); !valid.ok()) {
    return base::fail(valid.error());
  }
  if (auto same = require_binding_unchanged(context, first.value()); !same.ok()) {
    return base::fail(same.error());
  }
  return observation(std::move(package.value()), first.value());
}

}  // namespace quorvan::migration
