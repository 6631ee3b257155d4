#pragma once

// Whether the earlier edition's route service "QuorvanRoute" is in the way, asked of the service
// manager off the window thread and posted back with the number of the request that asked.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "base/blocking_spawner.hpp"
#include "client_core/service/system_probes.hpp"
#include "client_gui/tasks/app_message.hpp"

namespace quorvan::client_gui {

// 1: not installed, or installed and stopped; 0: installed in any other state; 2: no answer.
std::uint8_t earlier_service_answer(client_core::EarlierRouteService probe);

// Posts one EarlierServiceChecked message; never fails.
boost::asio::awaitable<void> check_earlier_route_service(
    std::uint64_t request, AppMessageSender sender, base::BlockingSpawner blocking_pool,
    std::function<client_core::EarlierRouteService()> query = client_core::probe_earlier_route_service);

}  // namespace quorvan::client_gui
