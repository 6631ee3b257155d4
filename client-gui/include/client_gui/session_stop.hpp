#pragma once

// Telling the backend that this PC's routing session has ended, for the device the registration
// recorded; runs while the caller holds the context's lock.

#include <boost/asio/awaitable.hpp>

#include "client_core/client_context.hpp"
#include "client_gui/backend_requests.hpp"

namespace quorvan::client_gui {

// Success at once, with nothing sent, while no device is registered. Otherwise the refresh's
// failure ("sign in first" among them), a closed routing gate, a retired sign-in, or the reply's
// failure, a busy reply closing the routing gate; any other reply is success, its body unread.
boost::asio::awaitable<ApiResult<void>> stop_route_session(client_core::ClientContext& context);

}  // namespace quorvan::client_gui
