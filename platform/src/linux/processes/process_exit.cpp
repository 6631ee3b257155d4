#include "platform/processes/process_exit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvan::platform {

boost::asio::awaitable<bool> wait_process_exit(const ProcessHandle& process) {
  namespace asio = boost::asio;
  if (!process.running()) co_return true;
  // The wait owns a duplicate of the handle, so that its end closes nothing of the caller's.
  const int duplicate = ::fcntl(process.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return false;
  asio::posix::stream_descriptor handle(co_await asio::this_coro::executor, duplicate);
  co_await handle.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  co_return true;
}

}  // namespace quorvan::platform
