#pragma once

// The route service's local command interface as the client's route workflow uses it: one
// command posted to "v1/command" on the context's local service base with its token, and the
// status the service answers with. One plain-HTTP exchange under the context's 30-second
// time-out: no retry, no session, no caching. In the product the base is 127.0.0.1 port 0, so
// every command fails at connect and the caller reports it.

#include <boost/asio/awaitable.hpp>

#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "backend_client/backend_client.hpp"
#include "base/result.hpp"
#include "client_core/routing/route_control_context.hpp"
#include "route_rules/api_url.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kLocalTokenHeader = "X-Zilo-Token";

// The decoded status whatever the HTTP status; the URL error, the exchange's failure or
// "error decoding response body: " and the JSON error otherwise.
boost::asio::awaitable<base::Result<api_types::V1ServiceStatus>> send_local_command(
    const RouteControlContext& context, const api_types::V1ServiceCommand& command);

// The client's own tasks' command to the route service's local command interface: posted to
// "v1/command" on `base` with `token` as the route workflow posts it, under the client's
// 45-second limit; a reply from 400 to 599 is its HTTP status error, its body unread.
boost::asio::awaitable<base::Result<api_types::V1ServiceStatus>> send_service_command(
    const route_rules::ApiUrl& base, const std::string& token,
    const api_types::V1ServiceCommand& command);

inline constexpr std::string_view kLegacyFailoverRefused =
    "this Quorvan build connects through the V1 route service only";

// The local service's legacy failover command is built by its caller but never sent: the request
// is released and this always fails.
base::Error refuse_legacy_failover(backend_client::Request prepared);

}  // namespace quorvan::client_core
