#pragma once

// The orderly end of a relay connection's frame writer: every flow still open is told closed,
// the connection's queue slot is shut so that nothing else can be written through it, and the
// writer task is awaited after it wrote what was queued. Brings in Asio: only the data plane's
// session code, its callers' sources and tests include it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "base/task_group.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"

namespace quorvan::v1_data_plane {

// A running writer task: ended once `done` has its value or its sender is gone
// (`await_relay_writer` awaits that).
struct RelayWriterTask {
  base::OneShot<bool>::Receiver done;
};

// Runs `writer` (normally `write_relay_frames` over the connection's queue) as a task of its own.
RelayWriterTask spawn_relay_writer(boost::asio::any_io_executor executor,
                                   boost::asio::awaitable<void> writer);
// The same, as one of `tasks`, so that the owner's stop awaits it too.
RelayWriterTask spawn_relay_writer(base::TaskGroup& tasks, boost::asio::any_io_executor executor,
                                   boost::asio::awaitable<void> writer);
// The end of a writer that never ran (a transport that reads its queue itself).
RelayWriterTask ended_relay_writer();

// Until the writer task has ended; a cancellation of the awaiting task leaves it to await again.
boost::asio::awaitable<void> await_relay_writer(RelayWriterTask& writer);

// Queues one close frame per flow id in order (an id that cannot be encoded is skipped; a closed
// queue ends the loop), ends the writer's queue after them, leaves a closed queue in the slot and
// completes when the writer task has ended. Reports nothing.
boost::asio::awaitable<void> shut_relay_writer(std::vector<std::uint64_t> flow_ids,
                                               std::shared_ptr<FrameQueue>& slot,
                                               RelayWriterTask writer);

}  // namespace quorvan::v1_data_plane
