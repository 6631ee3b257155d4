#include "client_core/service/stop_lock.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvan::client_core {

namespace asio = boost::asio;

StopLock::StopLock() : slot_(asio::system_executor{}, 1) {}

StopLock::Held::~Held() {
  if (owner_ != nullptr) owner_->slot_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<std::optional<StopLock::Held>> StopLock::acquire_within(
    std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Both outcomes are looked at: a send that completed as the timer fired holds the lock too.
  auto [order, sent, expired] =
      co_await asio::experimental::make_parallel_group(
          slot_.async_send(boost::system::error_code{}, asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)expired;
  if (sent) co_return std::nullopt;
  co_return Held(this);
}

}  // namespace quorvan::client_core
