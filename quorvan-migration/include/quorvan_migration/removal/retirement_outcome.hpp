#pragma once

// How every retirement, give-up or removal of an existing public installation ends. The words
// the steps set travel beside it in the thread's failure detail cell.

#include <cstdint>
#include <optional>

#include "quorvan_migration/migration_error.hpp"

namespace quorvan::migration {

enum class RetirementResult : std::uint8_t { replaced, restart_required, nothing_to_replace };

struct PublicRetirementOutcome {
  enum class Kind : std::uint8_t {
    present,                // an installation this operation does not replace
    running,                // the client or the installation is in use
    refused,                // refused before anything was changed
    refused_at_route_stop,  // refused while stopping the route service
    incomplete,             // begun and not finished
    route_stopping,         // the route service has not stopped yet
    done,
  };
  Kind kind = Kind::present;
  std::optional<migration::MigrationError> error;  // refused, refused_at_route_stop, incomplete
  RetirementResult result = RetirementResult::replaced;  // done

  static PublicRetirementOutcome of(Kind kind) { return {kind, std::nullopt, {}}; }
  static PublicRetirementOutcome with(Kind kind, migration::MigrationError error) {
    return {kind, std::move(error), {}};
  }
  static PublicRetirementOutcome finished(RetirementResult result) {
    return {Kind::done, std::nullopt, result};
  }
};

}  // namespace quorvan::migration
