#pragma once

// The client floor: an install or an upgrade never puts a desktop client older than the one the
// machine already holds, or one an unfinished client update left half in place. The updater's
// "gen2-client-transaction.json", "state.json" and "gen2-client-version" in the Updates folder
// name that client; anything in them the installer cannot read as the updater writes it counts
// as a client present.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "quorvan_enrollment/client/client_transaction.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::string_view kClientFloorPresent = "client_floor_present";
inline constexpr std::string_view kClientFloorNewer = "client_floor_newer";

struct ClientFloor {
  enum class Kind : std::uint8_t { NoClient, ClientReplaceable, Blocked };
  Kind kind = Kind::NoClient;
  std::string_view word;  // with Blocked
  friend bool operator==(const ClientFloor&, const ClientFloor&) = default;
};

// For a machine without an installation: no client, a client this candidate may replace (the
// store folder is there to take its floor records), or blocked with its word.
base::Result<ClientFloor, MigrationError> assess_client_floor_for_install(
    const SemanticVersion& candidate);
// For an upgrade of an installed build: the word that blocks it, or none.
base::Result<std::optional<std::string_view>, MigrationError> assess_client_floor_for_upgrade(
    const SemanticVersion& candidate);
// The upgrade check; a blocking word goes to the failure detail cell and gives true.
base::Result<bool, MigrationError> client_floor_blocks_upgrade(const SemanticVersion& candidate);

}  // namespace quorvan::quorvan_enrollment
