#include "host_configuration_fetch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

v1_data_plane::ConfigurationDelivery deliver_to_configuration_channel(
    ConfigurationChannel::Sender bodies) {
  auto sender = std::make_shared<ConfigurationChannel::Sender>(std::move(bodies));
  auto room = std::make_shared<Waker>();
  sender->notify_room(room);
  return [sender, room](std::vector<std::uint8_t> body) -> asio::awaitable<bool> {
    while (true) {
      switch (sender->try_send(body)) {
        case SendOutcome::accepted:
          co_return true;
        case SendOutcome::closed:
          co_return false;
        case SendOutcome::full:
          break;
      }
      co_await base::wait_notified(room, base::kNoDeadline);
    }
  };
}

asio::awaitable<ConfigurationFetchEnd> run_host_configuration_fetch(
    ConfigurationChannel::Sender bodies, std::optional<v1_data_plane::DownloadSettings> source) {
  if (source) {
    co_await v1_data_plane::run_configuration_fetch(
        std::move(*source), {}, deliver_to_configuration_channel(std::move(bodies)));
    co_return ConfigurationFetchEnd{};
  }
  // Only the cancellation ends the wait.
  asio::steady_timer never(co_await asio::this_coro::executor, base::kNoDeadline);
  co_await never.async_wait(asio::use_awaitable);
  co_return ConfigurationFetchEnd{};
}

}  // namespace quorvan::v1_client_service
