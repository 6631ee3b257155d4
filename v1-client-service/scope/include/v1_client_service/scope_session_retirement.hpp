#pragma once

// The scope controller's part of an account session's retirement: its native Direct leases are
// released at the driver, each retried on doubling delays from 100 ms (capped at 5 s) for at most
// 30 s, then every scope of the session is awaited until it has retired and the retired ones are
// taken out of the controller's table; the completion signal says whether every lease was
// released. The host starts it when it retires a session (`retire_account_session` below, which
// `Gen2Controller::retire_account_session` is); the caller's executor must be a strand.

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
  // The controller's items of the session, held until its scopes have retired.
  std::vector<std::shared_ptr<const void>> items;
  // Takes the session's retired scopes out of the controller's scope table, under its lock.
  std::function<void()> remove_retired_scopes;
  // The warning event of a lease given up; event 18229 when not given.
  std::function<void(const ScopeRetirementRecord&)> report;
  v1_gen2_tcp::BlockingSpawner blocking;
  // Hears whether every lease was released, then closes.
  std::shared_ptr<base::Broadcast<std::optional<bool>>::Sender> completion;
};

boost::asio::awaitable<void> session_retirement_task(SessionRetirementInputs inputs);

// Retires `session` at the controller: the session is stopped and its scopes asked to stop
// (`Gen2Controller::begin_session_stop`), its native Direct leases are taken out of the
// controller's table, and `session_retirement_task` is started through `start` as one of the
// controller's tasks, with those leases, the session's scopes and the controller's items for it;
// its removal takes the session's retired scopes out of the controller's table. Then every
// selection the session held is given up at the driver (`retire_selections_task`). The retirement
// is the session's stop in progress: a stop of the session asked meanwhile shares its end. The
// receiver hears whether every lease was released.
base::Broadcast<std::optional<bool>>::Receiver retire_account_session(
    const std::shared_ptr<Gen2Controller>& controller,
    const std::shared_ptr<LockedAccountSession>& session, BlockingSpawner blocking,
    const SessionTaskStarter& start);

}  // namespace quorvan::v1_client_service
