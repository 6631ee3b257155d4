#pragma once

// A batch of messages for relay sessions, each bound for its own session's command channel:
// how a worker hands several at once to the channels that consume them. Brings in Asio.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "v1_data_plane/relays/relay_session_commands.hpp"

namespace quorvan::v1_data_plane {

using MessageBatch = std::vector<std::pair<SessionCommand, std::shared_ptr<SessionCommandChannel>>>;

// Sends each message on its channel in batch order, waiting while a channel is full. A channel
// that is closed (or absent) only loses its own message; the rest are sent all the same.
asio::awaitable<void> deliver_message_batch(MessageBatch batch);

}  // namespace quorvan::v1_data_plane
