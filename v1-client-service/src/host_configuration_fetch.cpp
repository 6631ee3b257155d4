#include "v1_client_service/host_configuration_fetch.hpp"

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
  // Nothing notifies this waker: only the cancellation ends the wait.
  auto never = std::make_shared<Waker>();
  while (true) co_await base::wait_notified(never, base::kNoDeadline);
}

}  // namespace quorvan::v1_client_service
