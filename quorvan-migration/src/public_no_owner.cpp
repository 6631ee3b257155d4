#include "quorvan_migration/public_no_owner.hpp"

#include <algorithm>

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

}  // namespace quorvan::migration
