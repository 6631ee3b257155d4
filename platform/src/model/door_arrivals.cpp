#include "door_arrivals.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "socket_io.hpp"

namespace quorvan::platform::detail {

namespace {

constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

}  // namespace

boost::asio::awaitable<bool> DoorArrivals::next(const std::shared_ptr<base::Waker>& ended,
                                                std::vector<FileHandle>& accepted) {
  if (out_of_descriptors_) {
    out_of_descriptors_ = false;
    co_await base::wait_notified(ended, base::Clock::now() + kOutOfDescriptorsPause);
  } else {
    auto asked = async_wait_fd(listening_, false, SteadyDeadline::max());
    auto reaped = base::wait_notified(ended, base::Clock::time_point::max());
    auto raced = base::first_of(std::move(asked), std::move(reaped));
    const auto woken = co_await std::move(raced);
    if (woken.index() == 1) co_return true;  // a task of the door ended
    if (std::get<0>(woken) <= 0) co_return false;
  }
  for (;;) {
    FileHandle connection(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.valid()) {
      accepted.push_back(std::move(connection));
      continue;
    }
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      out_of_descriptors_ = true;
      co_return true;
    }
    // Only a listener that is no longer one ends the door; anything else (nothing more
    // waiting, a connection gone before it was taken) is looked at again at the next wake.
    co_return error != EBADF&& error != EINVAL&& error != ENOTSOCK&& error != EOPNOTSUPP;
  }
}

}  // namespace quorvan::platform::detail
