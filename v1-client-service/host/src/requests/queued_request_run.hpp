#pragma once

// One queued principal command run to its end: still wanted (its requester there, its deadline
// ahead), then processed, the whole run raced against the service's stop flag, which is checked
// first. A credential handoff is bounded by its deadline while it runs too; any other command only
// while it waited in the queue.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <variant>

#include "base/result.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

// The stop flag won: the caller answers "service stopping".
struct QueuedRequestStopped {};

using QueuedRequestResult = base::Result<HostAcknowledgement, ServiceError>;
using QueuedRequestOutcome = std::variant<QueuedRequestStopped, QueuedRequestResult>;

// The principal request processing of the command.
using QueuedRequestProcessing = std::function<boost::asio::awaitable<QueuedRequestResult>()>;

// "credential requester disconnected" or "credential handoff deadline" for a credential handoff
// whose requester is gone or whose deadline came; "requester abandoned queued request" for any
// other command in that state. The executor must be a strand.
boost::asio::awaitable<QueuedRequestOutcome> run_queued_principal_request(
    const PrincipalRequest& request, StopFlag::Receiver stop, QueuedRequestProcessing process);

}  // namespace quorvan::v1_client_service
