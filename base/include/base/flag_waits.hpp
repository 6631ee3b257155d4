#pragma once

// Waits on a watched flag until it is raised: the host's wait for its stop flag and the wait for
// an endpoint's change that ends a relayed TCP endpoint's stream pump. They are one loop; the
// endpoint wait marks the value it read as seen, the stop wait leaves the caller's receiver as it
// was. Each ends, too, when the flag's sender is gone; the caller cannot tell the two apart.
// Include only in sources that run on the I/O runtime.

#include <boost/asio/awaitable.hpp>

#include "base/channel.hpp"

namespace quorvan::base {

// Reading the flag does not mark its value seen. The executor must be a strand.
boost::asio::awaitable<void> wait_for_stop_flag(Broadcast<bool>::Receiver& flag);
// Reading the flag marks its value seen. The executor must be a strand.
boost::asio::awaitable<void> await_endpoint_change(Broadcast<bool>::Receiver& flag);

}  // namespace quorvan::base
