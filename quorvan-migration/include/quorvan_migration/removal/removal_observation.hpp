#pragma once

// The line a removal's absence check writes for each observation that fails, so that an operator
// sees which one failed and why: "Quorvan removal observation: <label>: <failure>". Only the
// removal context's diagnostic mode writes it; the result is handed back untouched either way.

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

// The removal context's mode that writes diagnostic lines.
inline constexpr std::uint8_t kRemovalDiagnosticMode = 2;

// Writes the observation line for `error` to standard error in one piece.
void write_removal_observation(std::string_view label, const MigrationError& error);

template <typename T>
base::Result<T, MigrationError> report_removal_observation(std::uint8_t mode,
                                                           std::string_view label,
                                                           base::Result<T, MigrationError> result) {
  if (!result.ok() && mode == kRemovalDiagnosticMode) {
    write_removal_observation(label, result.error());
  }
  return result;
}

}  // namespace quorvan::migration
