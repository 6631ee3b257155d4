#pragma once

// The device side's waits as coroutines on the I/O runtime: a device host serves its openers
// without a thread each. The caller's executor must be a strand or a single thread. Include only
// where a task of the runtime serves a device.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "platform/device_channel.hpp"

namespace quorvan::platform {

// As `DeviceListener::next_open` without a deadline, without holding a thread: the next open
// whose opener said what it opens for within 2 s (others are dropped on the way). Every opener is
// heard on its own, from the first wait on, so a silent or slow one holds up no other's open.
// None once the listener cannot be waited on (the wait cancelled, or the socket failed).
boost::asio::awaitable<std::optional<DeviceListener::PendingOpen>> async_next_open(
    DeviceListener& listener);

// As `DeviceConnection::next` without a deadline, without holding a thread (a cancelled wait
// reads as the opener's close).
boost::asio::awaitable<DeviceMessage> async_next(DeviceConnection& connection);

}  // namespace quorvan::platform
