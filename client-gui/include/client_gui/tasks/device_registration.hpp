#pragma once

// Registering this PC as a device of the signed-in account before the route service is handed
// the account's credentials: the sign-in is refreshed first, a registration made under the
// current sign-in is reused, and otherwise one request on a client of its own registers the
// device and the context keeps the id the backend assigned.

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "client_core/settings/client_context.hpp"
#include "client_gui/tasks/backend_requests.hpp"
#include "client_gui/tasks/gen2_credentials.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

inline constexpr auto kDeviceRegistrationConnectLimit = std::chrono::seconds(3);
inline constexpr auto kDeviceRegistrationRequestLimit = std::chrono::seconds(5);

// Runs while the caller holds the context's lock. On success the context holds the registered
// device id. Failures: the refresh's, the credential store's for a damaged device key, the
// transport's, the status of a 400 to 599 reply (busy replies included, the gates untouched),
// "registered-device response bound" past 4,096 bytes, the JSON error, or "registered-device
// response shape".
boost::asio::awaitable<ApiResult<void>> ensure_device_registration(
    client_core::ClientContext& context);

// Takes the context's lock for the whole registration and yields the routing credentials the
// route service is handed, or the registration's error unchanged.
boost::asio::awaitable<ApiResult<RoutingCredentials>> ensure_gen2_registration(
    SharedContextHandle context);

}  // namespace quorvan::client_gui
