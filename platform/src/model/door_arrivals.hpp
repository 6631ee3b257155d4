#pragma once

// The accepting side of the model's local doors (the classify door, the device listener): the
// connections waiting on a listening socket, taken as they come by the task that owns their
// answers.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "base/channel.hpp"
#include "platform/file_handle.hpp"

namespace quorvan::platform::detail {

class DoorArrivals {
 public:
  explicit DoorArrivals(int listening) : listening_(listening) {}

  // Until connections wait on the listener (accepted into `accepted`) or `ended` is notified (a
  // task of the door ended); false once the listener can no longer be waited on. While the
  // process is out of descriptors the listener is not watched, as it would wake at once again
  // and again with nothing to accept: the wait is for an end, which gives a descriptor back, or
  // a short pause. The caller's executor must be a strand or a single thread.
  boost::asio::awaitable<bool> next(const std::shared_ptr<base::Waker>& ended,
                                    std::vector<FileHandle>& accepted);

 private:
  int listening_;
  bool out_of_descriptors_ = false;
};

}  // namespace quorvan::platform::detail
