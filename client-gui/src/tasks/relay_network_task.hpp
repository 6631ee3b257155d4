#pragma once

// The relay network the route views draw (its nodes, links, enabled routes and variants) and,
// in its fuller form, an estimate of every enabled route from this PC. The task ends with one
// message; any failure is dropped and the message then carries no network, so the shell only
// learns that none arrived and starts the task again when its timer says.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "client_gui/tasks/app_message.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_gui {

// Fetches the network and the probe catalogue side by side, obtains a fresh network map of the
// catalogue, and with `with_estimates` asks "v1/routes/estimate" for every enabled route, at
// most six at a time. Sends `RelayNetworkLoaded` with `tag`; without a context, the network
// empty.
boost::asio::awaitable<void> relay_network_task(AppMessageSender sender,
                                                SharedContextHandle context, bool with_estimates,
                                                std::uint64_t tag,
                                                route_rules::NetworkProbing probing = {});

}  // namespace quorvan::client_gui
