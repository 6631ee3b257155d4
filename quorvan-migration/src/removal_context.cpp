#include "quorvan_migration/removal_context.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "quorvan_migration/public_no_owner.hpp"
#include "quorvan_migration/traffic_package.hpp"

namespace quorvan::migration {
namespace {

constexpr std::size_t kFirstArtifactEntry = 2;
constexpr std::size_t kLeastNamespaceEntries = kFirstArtifactEntry + 3;

// The last component of a driver-store path, either separator.
std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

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

MigrationError report_removal_package_error(const DismFailure& failure) {
  const std::string line =
      "{\"public_removal_package_error\":" + dism_failure_json(failure) + "}\n";
  std::fputs(line.c_str(), stderr);
  return MigrationError::Evidence;
}

base::Result<Package, MigrationError> find_driver_package(const RemovalContext& context) {
  auto candidates = read_exact_store_candidates(kProductInfName, context.evidence_directory);
  if (!candidates.ok()) return base::fail(report_removal_package_error(candidates.error()));
  const std::vector<Digest32>& table = context.namespace_digests;
  if (table.size() < kLeastNamespaceEntries) return base::fail(MigrationError::Binding);
  const std::array<Digest32, 3> artifacts{
      table[kFirstArtifactEntry], table[kFirstArtifactEntry + 1], table[kFirstArtifactEntry + 2]};
  auto packages = collect_namespace_packages(candidates.value(), artifacts);
  if (!packages.ok()) return base::fail(packages.error());
  if (packages->size() != 1) return base::fail(MigrationError::Evidence);
  if (auto matched = match_package_to_removal_namespace(context, packages->front());
      !matched.ok()) {
    return base::fail(matched.error());
  }
  return std::move(packages->front());
}

}  // namespace quorvan::migration
