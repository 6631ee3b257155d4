#include "client_gui/tasks/earlier_service_check.hpp"

#include "base/run_blocking.hpp"

namespace quorvan::client_gui {

std::uint8_t earlier_service_answer(client_core::EarlierRouteService probe) {
  switch (probe) {
    case client_core::EarlierRouteService::absent_or_stopped: return 1;
    case client_core::EarlierRouteService::present: return 0;
    case client_core::EarlierRouteService::undetermined: return 2;
  }
  return 2;
}

boost::asio::awaitable<void> check_earlier_route_service(
    std::uint64_t request, AppMessageSender sender, base::BlockingSpawner blocking_pool,
    std::function<client_core::EarlierRouteService()> query) {
  auto asking = base::run_blocking(blocking_pool, [query] { return query(); });
  auto probe = co_await std::move(asking);
  // A blocking task that ended without a result is no answer.
  const std::uint8_t answer = probe ? earlier_service_answer(*probe) : 2;
  (void)sender.send(app_message::EarlierServiceChecked{request, answer});
}

}  // namespace quorvan::client_gui
