#pragma once

// A scope's one lifecycle task: it waits for the scope's publication, then keeps the scope's
// driver grant following the account session's backend proof in 250 ms passes, notices every
// reason to stop (configuration, account, revision, game-file fence, lapsed proof, expired or
// failed grant) and then runs the stop path: fence revoke, worker drain and retirement. Include
// only in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/host_port.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

using ScopePublication = base::Result<void, ServiceError>;

struct ScopeLifecycleLinks {
  // The stop path's blocking steps; those not given run at the driver through the scope's grant
  // (release_scope_native_hold, retire_scope_native_state), the game-file release empties the
  // fence slot.
  RetirementSteps retirement;
  std::shared_ptr<RetirementSignals> signals = std::make_shared<RetirementSignals>();
  v1_gen2_tcp::BlockingSpawner blocking;
  // What the grant loop asks of the scope's account session: its proof and the proof's changes.
  std::shared_ptr<HostPort> host;
};

inline constexpr std::chrono::milliseconds kGrantPassPeriod{250};
inline constexpr std::chrono::milliseconds kRefreshThreshold{250};

// `publication`: the publication task's result, its sender dropped without one when that task
// ended abnormally. `outcome` hears nothing (published) or the publication's error. Ends once the
// native scope is retired. The caller's executor must be a strand.
boost::asio::awaitable<void> scope_lifecycle_task(
    std::shared_ptr<Gen2Scope> scope, base::OneShot<ScopePublication>::Receiver publication,
    base::OneShot<std::optional<ServiceError>>::Sender outcome, ScopeLifecycleLinks links);

}  // namespace quorvan::v1_client_service
