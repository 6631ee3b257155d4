#pragma once

// Proof that the machine holds nothing of the product the installer does not know: no product
// or earlier-edition service registered, the store folder holding only the store's own names and
// the Gen2 tree only the names the deployment writes. An unknown name is never removed or
// guessed at: the check refuses with the detail "leftover_name_unrecognised".

#include <string_view>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {


inline constexpr std::string_view kLeftoverNameUnrecognised = "leftover_name_unrecognised";

// The folders a give-up leaves and the store files, each known name with the first mode that
// accepts it: before the store became ready (false) or in any later state (true).
bool store_name_known(std::string_view name, bool allow_ready_store);
bool gen2_name_known(std::string_view name, bool allow_ready_store);

// The services part, under the debug privilege: the earlier-service detection, which with
// `allow_ready_store` false first judges the Install Resume service.
base::Result<void, MigrationError> verify_no_registered_services(bool allow_ready_store);
base::Result<void, MigrationError> verify_no_leftover_entries(bool allow_ready_store);

}  // namespace quorvan::migration
