#include "v1_data_plane/configuration/message_batch.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvan::v1_data_plane {

asio::awaitable<void> deliver_message_batch(MessageBatch batch) {
  for (auto& [message, channel] : batch) {
    if (!channel) continue;
    // A closed channel's failure is the lost message's only trace.
    boost::system::error_code ignored;
    co_await channel->async_send(boost::system::error_code{}, std::move(message),
                                 asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace quorvan::v1_data_plane
