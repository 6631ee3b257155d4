#pragma once

// The accepting side of the model's local doors (the classify door, the device listener): the
// connections waiting on a listening socket, taken as they come by the task that owns their
// answers.

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform::detail {

class DoorArrivals {
 public:
  // How a connection is taken from the listener: accept4, unless a test stands in for it.
  using Accept = int (*)(int listening, sockaddr* address, socklen_t* length, int flags);
  explicit DoorArrivals(int listening, Accept accept = ::accept4)
      : listening_(listening), accept_(accept) {}

  // Until connections wait on the listener (accepted into `accepted`) or `ended` is notified (a
  // task of the door ended); false once the listener can no longer be waited on. While the
  // process is out of descriptors the listener is not watched, as it would wake at once again
  // and again with nothing to accept: the wait is for an end, which gives a descriptor back, or
  // a short pause. A cancelled wait ends with boost::system::system_error(operation_aborted).
  // The caller's executor must be a strand or a single thread, the same at every call.
  boost::asio::awaitable<bool> next(const std::shared_ptr<base::Waker>& ended,
                                    std::vector<FileHandle>& accepted);

 private:
  int listening_;
  Accept accept_;
  // The listener as the reactor watches it, on a descriptor of its own made at the first wait,
  // so that a wait never needs a descriptor the process may have run out of.
  std::optional<boost::asio::posix::stream_descriptor> watch_;
  bool out_of_descriptors_ = false;
};

}  // namespace quorvan::platform::detail
