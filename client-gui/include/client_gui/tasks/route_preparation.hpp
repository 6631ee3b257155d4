#pragma once

// What the Gen2 routing view needs before it offers routes: an authorised request handle and a
// fresh network map. The view never waits for it: a task gathers both within 6 s and answers on
// a one-shot channel, with its result or with the sign that the time ran out.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <variant>

#include "base/channel.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/tasks/shared_context.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_gui {

struct Gen2RoutePreparation {
  ApiRequestHandle handle;
  route_rules::NetworkMap network_map;
};

// Under the context's lock the sign-in is kept fresh and the handle prepared; then, unlocked, the
// probe catalogue is fetched with it and a network map no older than 18 s obtained.
boost::asio::awaitable<ApiResult<Gen2RoutePreparation>> prepare_gen2_routes(
    SharedContextHandle context);

inline constexpr std::chrono::seconds kRoutePreparationLimit{6};
struct RoutePreparationTimedOut {};
using RoutePreparationAnswer =
    std::variant<ApiResult<Gen2RoutePreparation>, RoutePreparationTimedOut>;
using RoutePreparationChannel = base::OneShot<RoutePreparationAnswer>;
using RoutePreparer =
    std::function<boost::asio::awaitable<ApiResult<Gen2RoutePreparation>>(SharedContextHandle)>;

// Runs the preparation until it ends or `limit` passes (then it is dropped where it stands and
// the answer is the time-out); the answer is sent on the channel, dropped when the view has gone.
boost::asio::awaitable<void> prepare_routes_with_deadline(
    SharedContextHandle context, std::shared_ptr<RoutePreparationChannel::Sender> answer,
    RoutePreparer prepare = prepare_gen2_routes,
    std::chrono::milliseconds limit = kRoutePreparationLimit);

}  // namespace quorvan::client_gui
