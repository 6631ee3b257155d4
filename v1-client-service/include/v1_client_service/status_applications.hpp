#pragma once

// The applications a principal's status names: one per routed game of its selection, ready
// once the game's scope is published and holds its driver grant, with a sample of that scope
// for the acknowledgement's finishing.

#include <memory>
#include <string>
#include <vector>

#include "api_types/gen2_acknowledgement.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/principal_request.hpp"

namespace quorvan::v1_client_service {

struct StatusApplications {
  std::vector<api_types::V1Gen2ApplicationStatus> applications;
  std::vector<std::shared_ptr<const ScopeSampleView>> samples;
};

// In `games` order, each game once: "tcp_ready_restart_required" with the figures of the first
// scope named for it that is neither stopping nor retired and holds a grant with at least a whole
// millisecond left, else "unavailable"; so is a game such scopes of two applications are named
// for. A ready scope's sample reads the time left of its grant when it is finished.
StatusApplications status_applications(const std::vector<std::string>& games,
                                       const std::vector<RegisteredScope>& scopes);

}  // namespace quorvan::v1_client_service
