#pragma once

// The local command API's route-set commands: the client's answers to the running route set's
// path requests ("add_path", "path_request_failed") and group requests ("group_request_failed";
// "add_group" is refused while this build cannot open a further exit group's session), the
// reset of its routes and the replacement of its routing configuration. Without a running route
// set each is answered 409.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "api_types/service_command.hpp"
#include "v1_command_processing.hpp"

namespace quorvan::v1_client_service {

// Whether `command` is one of the six route-set commands.
bool is_v1_route_set_command(const api_types::V1ServiceCommand& command);

boost::asio::awaitable<V1CommandOutcome> process_v1_route_set_command(
    std::shared_ptr<V1ServiceState> state, api_types::V1ServiceCommand command);

}  // namespace quorvan::v1_client_service
