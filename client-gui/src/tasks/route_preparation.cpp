#include "client_gui/tasks/route_preparation.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.hpp"
#include "route_rules/control_requests.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;

asio::awaitable<ApiResult<Gen2RoutePreparation>> prepare_gen2_routes(SharedContextHandle context) {
  Gen2RoutePreparation prepared;
  {
    auto locking = context->lock();
    auto held = co_await std::move(locking);
    auto freshening = ensure_fresh_sign_in(*held);
    auto fresh = co_await std::move(freshening);
    if (!fresh) co_return base::fail(std::move(fresh.error()));
    auto handle = prepare_api_request(*held);
    if (!handle) co_return base::fail(std::move(handle.error()));
    prepared.handle = std::move(*handle);
  }
  const auto& handle = prepared.handle;
  auto fetching = fetch_physical_relay_probe_catalog(handle);
  auto catalog = co_await std::move(fetching);
  if (!catalog) co_return base::fail(std::move(catalog.error()));
  auto mapping = route_rules::fresh_network_map(handle.network_map_cache, handle.cache_generation,
                                                std::move(*catalog));
  auto map = co_await std::move(mapping);
  if (!map) co_return base::fail(ApiError{{cc::FailureLayer(map.error().message)}});
  prepared.network_map = std::move(*map);
  co_return std::move(prepared);
}

asio::awaitable<void> prepare_routes_with_deadline(
    SharedContextHandle context, std::shared_ptr<RoutePreparationChannel::Sender> answer,
    RoutePreparer prepare, std::chrono::milliseconds limit) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto preparing = prepare(std::move(context));
  auto expiry = deadline.async_wait(asio::use_awaitable);
  auto raced = base::first_of(std::move(preparing), std::move(expiry));
  auto ended = co_await std::move(raced);
  if (ended.index() == 0) {
    (void)answer->send(std::move(std::get<0>(ended)));
  } else {
    (void)answer->send(RoutePreparationTimedOut{});
  }
}

}  // namespace quorvan::client_gui
