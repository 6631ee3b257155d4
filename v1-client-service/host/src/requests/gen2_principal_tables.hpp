#pragma once

// The principal's entry in the host's tables, as every part of a principal's routing reaches it:
// the host and the principal's key, the blocking pool, and the few ways in and out of the entry
// (found, taken out, retired, its principal and its proof checked). It holds no state of its
// own; the tables are the host's, under its lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "gen2_request_task.hpp"

namespace quorvan::v1_client_service {

using CommandResult = base::Result<HostAcknowledgement, ServiceError>;

inline ServiceError text_error(std::string text) {
  return ServiceError::message(std::move(text));
}

inline CommandResult empty_outcome() {
  return HostAcknowledgement{};
}

struct PrincipalTables {
  std::shared_ptr<Gen2Host> host;
  AccountRouteKey key;
  BlockingSpawner spawn;

  // The live entry's account session, if the principal has one.
  std::shared_ptr<LockedAccountSession> account_session() const;

  // The principal's entry taken out of the table, if it has one; under the tables' lock.
  std::optional<LocalSessionEntry> take_entry(LocalSessionTable& accounts);

  // An entry taken out is retired as the sweep retires one, with the tables released.
  void retire_entry(std::optional<LocalSessionEntry> taken);

  void forget_selection(PrincipalRegistry& registry) const;

  enum class Lookup { found, stale, absent };
  // The live entry's backend, or why there is none; a stale entry is retired on the way.
  std::pair<Lookup, std::shared_ptr<Gen2AccountBackend>> find_local_account_session();

  // The live entry's backend, or `NoSession`.
  base::Result<std::shared_ptr<Gen2AccountBackend>, ServiceError> require_local_account_session();

  // `refusal` unless `caller` is the principal the account's session was opened for.
  base::Status check_principal(const Gen2AccountBackend& account, const CallerIdentity& caller,
                               std::string_view refusal);

  // Whether the account session's backend proof still holds.
  static base::Status proof_remaining(const Gen2AccountBackend& account);
};

}  // namespace quorvan::v1_client_service
