#pragma once

// The local command API's route-set commands: the client's answers to the running route set's
// path requests ("add_path", "path_request_failed") and group requests ("add_group",
// "group_request_failed"), the reset of its routes and the replacement of its routing
// configuration. Without a running route set each is answered 409.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api_types/status/service_command.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "v1_command_processing.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_data_plane {
class RouteSet;
}

namespace quorvan::v1_client_service {

// The answer to exit-group request `request_seq` for the group `key`: the offers checked against
// the group and the offers the route set already took, the group's session opened over the
// primary (the standby, when given, attached as its second path), and the group made ready with
// it. A refusal of the checks changes nothing; a session that could not be opened fails the group
// with its error; either way a checked primary ticket is spent.
boost::asio::awaitable<base::Status> route_set_offer(
    api_types::V1TransportOffer primary, std::optional<api_types::V1TransportOffer> standby,
    std::shared_ptr<V1RouteHolder> holder, std::shared_ptr<v1_data_plane::RouteSet> route_set,
    std::string key, std::uint64_t request_seq, v1_data_plane::TicketClock& clock);

// Whether `command` is one of the six route-set commands.
bool is_v1_route_set_command(const api_types::V1ServiceCommand& command);

boost::asio::awaitable<V1CommandOutcome> process_v1_route_set_command(
    std::shared_ptr<V1ServiceState> state, api_types::V1ServiceCommand command);

}  // namespace quorvan::v1_client_service
