#pragma once

// Telling the backend that this PC's routing session has ended, for the device the registration
// recorded, and the whole disconnect around it: the route service's stop under the connection
// intent's order. Both run while the caller holds the context's lock.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client_core/settings/client_context.hpp"
#include "client_core/routing/route_summary.hpp"
#include "client_gui/tasks/backend_requests.hpp"

namespace quorvan::client_gui {

// Success at once, with nothing sent, while no device is registered. Otherwise the refresh's
// failure ("sign in first" among them), a closed routing gate, a retired sign-in, or the reply's
// failure, a busy reply closing the routing gate; any other reply is success, its body unread.
boost::asio::awaitable<ApiResult<void>> stop_route_session(client_core::ClientContext& context);

inline constexpr std::string_view kIntentOrderingUnavailable =
    "connection intent ordering unavailable";
inline constexpr std::string_view kDisconnectSuperseded =
    "Disconnect superseded by a newer connection intent";

struct Disconnect {
  // The route service's status after the stop, or why the disconnect ended.
  ApiResult<client_core::RouteSummary> outcome;
  // The session stop's own result, when the disconnect got as far as sending it.
  std::optional<ApiResult<void>> session_stop;
};

// Goes on only while `intent` is the route client's current connection intent, before anything
// is stopped and again once the stop lock is held; clears the route state, waits for the stop
// lock at most the context's stop-lock wait, sends "stop_intent" with the intent to the route
// service, then ends the device's session with the backend. Without the lock in time the stop is
// still sent and the session stop tried, the stop-pending mark set and the outcome StopPending;
// with it the mark is cleared.
boost::asio::awaitable<Disconnect> disconnect_in_order(client_core::ClientContext& context,
                                                      std::optional<std::uint64_t> intent);

}  // namespace quorvan::client_gui
