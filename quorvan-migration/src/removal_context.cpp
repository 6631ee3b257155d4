#include "quorvan_migration/removal_context.hpp"

#include <algorithm>
#include <string_view>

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

}  // namespace quorvan::migration
