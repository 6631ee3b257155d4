#pragma once

// The wait for a process's end on the I/O runtime: the handle becomes signalled when the process
// ends, and the waiting task is resumed then, with no polling.

#include <boost/asio/awaitable.hpp>

#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {

// Until `process` has ended (at once when it already has): true; false at once when its handle
// cannot be waited on. The handle must outlive the wait; a cancellation of the waiting task ends
// it with boost::system::system_error(operation_aborted).
boost::asio::awaitable<bool> wait_process_exit(const ProcessHandle& process);

}  // namespace quorvan::platform
