#include "quorvan_migration/removal/removal_candidate.hpp"

#include <algorithm>

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/records/release_data.hpp"

namespace quorvan::migration {

base::Result<void, MigrationError> check_removal_candidate(const RemovalCandidateClaim& claim,
                                                           const Digest32& candidate) {
  using Kind = RemovalCandidateClaim::Kind;
  const auto listed = [&candidate](const std::vector<Digest32>& list) {
    return std::find(list.begin(), list.end(), candidate) != list.end();
  };
  switch (claim.kind) {
    case Kind::named:
      if (claim.release != candidate || !is_known_driver_build(candidate)) {
        return base::fail(MigrationError::Binding);
      }
      break;
    case Kind::known_earlier:
      break;
    case Kind::none:
      // A removal that asserts nothing could take the installer's own build away.
      return base::fail(MigrationError::Binding);
  }
  auto trusted = expected_payload_manifest_digest();
  if (!trusted.ok()) return base::fail(trusted.error());
  if (trusted.value() == candidate) return base::fail(MigrationError::Binding);
  if (claim.kind == Kind::known_earlier && !listed(release_data().earlier_builds)) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

}  // namespace quorvan::migration
