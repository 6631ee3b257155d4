#pragma once

// Waits on a watched flag until it is raised: the host's wait for its stop flag and the
// endpoint lease's wait for an endpoint change. Both end, too, when the flag's owner is gone;
// the caller cannot tell the two apart.

#include <boost/asio/awaitable.hpp>

#include "v1_client_service/host_sync.hpp"

namespace quorvan::v1_client_service {

// Reading the flag does not mark its value seen. The executor must be a strand.
boost::asio::awaitable<void> wait_for_stop_flag(Broadcast<bool>::Receiver& flag);
// Reading the flag marks its value seen. The executor must be a strand.
boost::asio::awaitable<void> await_endpoint_change(Broadcast<bool>::Receiver& flag);

}  // namespace quorvan::v1_client_service
