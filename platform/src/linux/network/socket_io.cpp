#include "socket_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <ctime>
#include <memory>

namespace quorvan::platform::detail {
std::int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int wait_fd(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    int timeout = -1;
    if (deadline_ms >= 0) {
      std::int64_t left = deadline_ms - monotonic_ms();
      if (left < 0) left = 0;
      timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    pollfd entry{fd, events, 0};
    int rc = ::poll(&entry, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    return rc == 0 ? 0 : 1;
  }
}

int send_all(int fd, const void* data, std::size_t size, std::int64_t deadline_ms) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = wait_fd(fd, POLLOUT, deadline_ms);
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0) return errno;
      continue;
    }
    return sent == 0 ? EPIPE : errno;
  }
  return 0;
}

int recv_all(int fd, void* data, std::size_t size, std::int64_t deadline_ms) {
  std::size_t got = 0;
  return recv_at_least(fd, data, size, size, deadline_ms, got);
}

int recv_at_least(int fd, void* data, std::size_t least, std::size_t size, std::int64_t deadline_ms,
                  std::size_t& got) {
  auto* bytes = static_cast<unsigned char*>(data);
  got = 0;
  while (got < least) {
    ssize_t n = ::recv(fd, bytes + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EPIPE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = wait_fd(fd, POLLIN, deadline_ms);
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0) return errno;
      continue;
    }
    return errno;
  }
  return 0;
}

namespace {

// The socket registered with the reactor for one wait, on the owner's own descriptor: released,
// never closed, when the wait ends (or its coroutine is destroyed), so the owner's descriptor
// stays untouched. A descriptor the reactor already watches for another wait is copied instead.
struct WaitRegistration {
  boost::asio::posix::stream_descriptor socket;
  bool borrowed = false;

  WaitRegistration(const boost::asio::any_io_executor& executor, int fd) : socket(executor) {
    boost::system::error_code ec;
    socket.assign(fd, ec);
    borrowed = !ec;
    if (borrowed) return;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    socket.assign(copy, ec);
    if (ec) ::close(copy);
  }
  ~WaitRegistration() {
    if (borrowed && socket.is_open()) (void)socket.release();
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;
};

}  // namespace

boost::asio::awaitable<int> async_wait_fd(int fd, bool writable, SteadyDeadline deadline) {
  namespace asio = boost::asio;
  if (std::chrono::steady_clock::now() >= deadline) co_return 0;
  auto executor = co_await asio::this_coro::executor;
  auto watched = std::make_shared<WaitRegistration>(executor, fd);
  if (!watched->socket.is_open()) co_return -1;
  asio::steady_timer timer(executor);
  auto timed_out = std::make_shared<bool>(false);
  if (deadline != base::kNoDeadline) {
    timer.expires_at(deadline);
    timer.async_wait([weak = std::weak_ptr(watched), timed_out](boost::system::error_code ec) {
      if (ec) return;
      if (auto pending = weak.lock()) {
        *timed_out = true;
        pending->socket.cancel();
      }
    });
  }
  boost::system::error_code ec;
  co_await watched->socket.async_wait(
      writable ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
  if (!ec) co_return 1;
  co_return *timed_out ? 0 : -1;
}

boost::asio::awaitable<int> async_send_all(int fd, const void* data, std::size_t size,
                                           SteadyDeadline deadline) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int ready = co_await async_wait_fd(fd, true, deadline);
      if (ready == 0) co_return ETIMEDOUT;
      if (ready < 0) co_return EPIPE;
      continue;
    }
    co_return sent == 0 ? EPIPE : errno;
  }
  co_return 0;
}

boost::asio::awaitable<int> async_recv_all(int fd, void* data, std::size_t size,
                                           SteadyDeadline deadline) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t got = ::recv(fd, bytes, size, MSG_DONTWAIT);
    if (got > 0) {
      bytes += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) co_return EPIPE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = co_await async_wait_fd(fd, false, deadline);
      if (ready == 0) co_return ETIMEDOUT;
      if (ready < 0) co_return EPIPE;
      continue;
    }
    co_return errno;
  }
  co_return 0;
}

}  // namespace quorvan::platform::detail
