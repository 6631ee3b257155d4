#pragma once

// The device side's waits as coroutines on the I/O runtime: a device host serves its openers
// without a thread each. The caller's executor must be a strand or a single thread. Include only
// where a task of the runtime serves a device.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>

#include "platform/model/device_channel.hpp"

namespace quorvan::platform {

// What a device host does with one open: refuse it or accept it and serve the connection.
using OpenTaker = std::function<boost::asio::awaitable<void>(DeviceListener::PendingOpen)>;

// The listener's opens served without a thread: every opener is accepted as it comes and heard
// by a task of its own, owned here, so a silent or slow one holds up no other's open. Each open
// whose opener said what it opens for within 2 s is handed to `take`, one at a time, in the order
// heard (the others are dropped). Ends when the wait is cancelled or the listener can no longer
// be waited on; the hearings still running are then cancelled and awaited, so every opener not
// taken is closed by the time it returns. A failure of `take` ends it the same way and is
// rethrown.
boost::asio::awaitable<void> async_serve_opens(DeviceListener& listener, OpenTaker take);

// As `DeviceConnection::next` without a deadline, without holding a thread (a cancelled wait
// reads as the opener's close).
boost::asio::awaitable<DeviceMessage> async_next(DeviceConnection& connection);

}  // namespace quorvan::platform
