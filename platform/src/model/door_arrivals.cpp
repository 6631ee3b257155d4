#include "door_arrivals.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"

namespace quorvan::platform::detail {

namespace asio = boost::asio;

namespace {

constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

// Until the listener is ready; whether it is (false once it cannot be waited on).
asio::awaitable<bool> listener_ready(asio::posix::stream_descriptor& watch) {
  boost::system::error_code ec;
  co_await watch.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> DoorArrivals::next(const std::shared_ptr<base::Waker>& ended,
                                         std::vector<FileHandle>& accepted) {
  if (!watch_) {
    watch_.emplace(co_await asio::this_coro::executor);
    const int copy = ::fcntl(listening_, F_DUPFD_CLOEXEC, 0);
    boost::system::error_code ec;
    if (copy >= 0) watch_->assign(copy, ec);
    if (copy >= 0 && ec) ::close(copy);
  }
  if (!watch_->is_open()) co_return false;
  if (out_of_descriptors_) {
    out_of_descriptors_ = false;
    co_await base::wait_notified(ended, base::Clock::now() + kOutOfDescriptorsPause);
  } else {
    auto asked = listener_ready(*watch_);
    auto reaped = base::wait_notified(ended, base::kNoDeadline);
    auto raced = base::first_of(std::move(asked), std::move(reaped));
    const auto woken = co_await std::move(raced);
    if (woken.index() == 1) co_return true;  // a task of the door ended
    if (!std::get<0>(woken)) co_return false;
  }
  for (;;) {
    FileHandle connection(accept_(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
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
