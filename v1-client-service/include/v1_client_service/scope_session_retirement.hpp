#pragma once

// The retirement of an account session's scopes: its native Direct leases are released at the
// driver, each retried on doubling delays from 100 ms (capped at 5 s) for at most 30 s, then every
// scope of the session is awaited until it has retired and the retired ones are taken out of the
// controller's table; the completion signal says whether every lease was released. Include only
// in the scope code's sources and tests; the caller's executor must be a strand.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_retirement.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kLeaseReleaseLimit{30};

struct SessionRetirementInputs {
  // `release_native_lease` of each of the session's Direct leases, in order; blocking.
  std::vector<std::function<base::Result<void, RetirementFailure>()>> native_leases;
  // The session's scopes, each already asked to stop.
  std::vector<RegisteredScope> scopes;
  // Takes the session's retired scopes out of the controller's scope table, under its lock.
  std::function<void()> remove_retired_scopes;
  // The warning event of a lease given up; event 18229 when not given.
  std::function<void(const ScopeRetirementRecord&)> report;
  v1_gen2_tcp::BlockingSpawner blocking;
  // Hears whether every lease was released, then closes.
  std::shared_ptr<base::Broadcast<std::optional<bool>>::Sender> completion;
};

boost::asio::awaitable<void> session_retirement_task(SessionRetirementInputs inputs);

// Starts a coroutine on a strand of the runtime.
using SessionTaskStarter = std::function<void(boost::asio::awaitable<void>)>;

// Retires `session` at the controller: the session is stopped with the controller's work for it
// (`Gen2Controller::stop_account_session`, which asks its scopes to stop), its native Direct
// leases are taken out of the controller's table, and `session_retirement_task` is started
// through `start` as one of the controller's tasks, with those leases and the session's scopes;
// its removal takes the session's retired scopes out of the controller's table. The receiver
// hears whether every lease was released.
base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
    const std::shared_ptr<Gen2Controller>& controller,
    const std::shared_ptr<LockedAccountSession>& session,
    v1_gen2_tcp::BlockingSpawner blocking, const SessionTaskStarter& start);

}  // namespace quorvan::v1_client_service
