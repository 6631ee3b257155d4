#include "udp_route_ticket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/try.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/stop_origin.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

asio::awaitable<base::Result<api_types::V1TransportOffer>> request_udp_route_ticket(
    Gen2AccountBackend& account, UdpTicketInputs inputs, UdpTicketExchange exchange,
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!account.session) co_return base::fail("account session stopped");
  {
    std::lock_guard lock(account.session->lock);
    auto remaining = account_session_proof_remaining(account.session->session);
    QUORVAN_CO_TRY(remaining);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto asked = exchange(account, std::move(inputs));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(asked) || std::move(expiry));
  if (raced.index() != 0) co_return base::fail(DeadlineElapsed{}.display());
  co_return std::move(std::get<0>(raced));
}

}  // namespace quorvan::v1_client_service
