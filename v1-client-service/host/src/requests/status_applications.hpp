#pragma once

// The applications a principal's status names: one per routed game of its selection, ready
// once the game's scope is published and holds its driver grant, with a sample of that scope
// for the acknowledgement's finishing.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/udp_remote_table.hpp"

namespace quorvan::v1_client_service {

struct ApplicationEnrollment;  // scope_enrollment.hpp

struct StatusApplications {
  std::vector<api_types::V1Gen2ApplicationStatus> applications;
  std::vector<std::shared_ptr<const ScopeSampleView>> samples;
  // For each sample, the scope it names.
  std::vector<std::shared_ptr<Gen2Scope>> chosen;
};

// In `games` order, each game once: "tcp_ready_restart_required" with the figures of the first
// scope named for it that is neither stopping nor retired and holds a grant with at least a whole
// millisecond left, else "unavailable"; so is a game such scopes of two applications are named
// for. A ready scope's sample reads the time left of its grant through `port` when it is
// finished.
StatusApplications status_applications(const std::vector<std::string>& games,
                                       const std::vector<RegisteredScope>& scopes,
                                       std::shared_ptr<ScopePort> port = scope_wing_port());

// Each sample replaced by the driver's native status of its family, read through `reader` by the
// controller's join step: every application `owner` enrolled is read at once, its scopes in
// enrollment order, the first the tree and the others its children; the tree also carries what
// the scopes' UDP workers published (relay metrics, route entries) and their UDP guard. A family
// that cannot be read leaves its application without a sample (reported "unavailable" once the
// acknowledgement is finished). The families are sampled, and their trees read again when the
// acknowledgement is finished, through `port`.
boost::asio::awaitable<void> sample_status_families(StatusApplications& status,
                                                    ApplicationEnrollment& enrollment,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    ScopeStatusReader reader,
                                                    std::shared_ptr<ScopePort> port);
// The same through the scope wing's port.
boost::asio::awaitable<void> sample_status_families(StatusApplications& status,
                                                    ApplicationEnrollment& enrollment,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    ScopeStatusReader reader);
// The same through the driver's status submission, run by `blocking` on the blocking pool.
boost::asio::awaitable<void> sample_status_families(
    StatusApplications& status, ApplicationEnrollment& enrollment,
    std::shared_ptr<LockedAccountSession> owner,
    std::function<bool(std::function<void()>)> blocking);

// The published route entry as the notice carries it: the remote's number, its direct ping, the
// relay path it answered on and that path's figures.
api_types::V1Gen2MapDestination map_destination(const UdpRemoteSummary& entry);

}  // namespace quorvan::v1_client_service
