#pragma once

// The game catalogue fetch: asks the routing service for "v1/games" with the cached catalogue's
// entity tag, so an unchanged catalogue costs a 304, checks and caches every catalogue that
// arrives in full, and falls back to the cache when the service is unreachable, busy or failing
// on its side.

#include <boost/asio/awaitable.hpp>

#include "api_types/backend/game_catalog.hpp"
#include "client_gui/tasks/backend_requests.hpp"

namespace quorvan::client_gui {

// The handle is prepared under the context's lock, which the caller then releases; before the
// fetch the caller hands the context's routing request target to the artwork loader. A cached
// catalogue comes back without its entity tag and is not written again.
boost::asio::awaitable<ApiResult<api_types::GameCatalogResponse>> fetch_game_catalogue(
    ApiRequestHandle handle);

}  // namespace quorvan::client_gui
