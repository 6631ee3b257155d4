#include "client_gui/tasks/game_map_records.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "base/first_of.hpp"
#include "client_core/routing/gen2_service_session.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
using api_types::V1Gen2DiagnosticPage;
using api_types::V1Gen2DiagnosticRequest;

Gen2DiagnosticPageSource gen2_pipe_diagnostic_pages(const Gen2PipeTarget& target) {
  return [target](api_types::Bytes16 epoch,
                  V1Gen2DiagnosticRequest request) -> asio::awaitable<base::Result<V1Gen2DiagnosticPage>> {
    auto asking = request_gen2_diagnostics(target, epoch, std::move(request));
    auto reply = co_await std::move(asking);
    // The collection ends on any failure and never shows why.
    if (!reply) co_return base::fail("Gen2 diagnostics request failed");
    co_return client_core::current_gen2_diagnostic_page(*reply);
  };
}

asio::awaitable<GameMapPaging> collect_game_map_records(
    api_types::Bytes16 service_epoch, V1Gen2DiagnosticRequest first_request,
    Gen2DiagnosticPageSource pages, GameMapEventFold fold, GameMapPacing pacing) {
  GameMapPaging summary;
  const auto executor = co_await asio::this_coro::executor;
  // One deadline for the whole collection, not one per request.
  const auto deadline = std::chrono::steady_clock::now() + pacing.budget;
  V1Gen2DiagnosticRequest request = std::move(first_request);
  std::optional<std::uint64_t> bound;

  for (int made = 0; made < kGameMapRequestLimit; ++made) {
    asio::steady_timer budget(executor, deadline);
    auto asking = pages(service_epoch, request);
    auto expiry = budget.async_wait(asio::use_awaitable);
    auto raced = base::first_of(std::move(asking), std::move(expiry));
    auto outcome = co_await std::move(raced);
    if (outcome.index() == 1) break;  // the budget ran out first: the exchange is abandoned
    auto page = std::get<0>(std::move(outcome));
    if (!page) break;

    const auto& service = page->service;
    if (!bound) bound = service.newest;
    ++summary.pages_read;
    if (service.gap || service.saturated || service.overwritten != 0 || service.expired != 0) {
      summary.loss = true;
    }
    // Events added after the first page lie beyond the bound: the collection describes the
    // journal as it was when it began.
    for (const auto& event : service.events) {
      if (event.sequence > *bound) break;
      fold(event);
    }
    if (service.next >= *bound) {
      summary.complete = true;
      break;
    }
    if (service.next <= request.service_after) break;  // the journal made no progress

    request.service_after = service.next;
    request.driver_epoch = page->driver_epoch;
    request.native_after = page->native_next;
    if (made + 1 == kGameMapRequestLimit) break;
    asio::steady_timer pause(executor, pacing.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return summary;
}

}  // namespace quorvan::client_gui
