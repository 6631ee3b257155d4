#pragma once

// Waits on a watched flag until it is raised: the host's wait for its stop flag and the
// endpoint change wait (the base's, which the TCP transport below the service shares), and the
// wait for a scope's end. Each ends, too, when the flag's owner is gone; the caller cannot tell
// the two apart.

#include <boost/asio/awaitable.hpp>

#include "base/flag_waits.hpp"
#include "v1_client_service/host_sync.hpp"

namespace quorvan::v1_client_service {

using base::await_endpoint_change;
using base::wait_for_stop_flag;

// Until a scope's status reads true (it ended) or its sender is gone; a receiver of no
// broadcast at all counts as a scope already gone. Waits on its own receiver, so the caller's
// seen version is untouched. The executor must be a strand.
boost::asio::awaitable<void> wait_scope_status_change(Broadcast<bool>::Receiver status);
// The same wait given up at `until`: whether the scope ended before it.
boost::asio::awaitable<bool> wait_scope_status_change_until(Broadcast<bool>::Receiver status,
                                                            Clock::time_point until);

}  // namespace quorvan::v1_client_service
