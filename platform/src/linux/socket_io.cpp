/*
 * Moves whole buffers over a socket by trying without blocking first and calling wait_fd only when
 * the socket is not ready. The deadline is an absolute monotonic time, so one value can cover
 * several calls in a row.
 */
#include "socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>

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
      // Worked out again on each pass, so a wait interrupted by a signal does not start its full
      // time over.
      std::int64_t left = deadline_ms - monotonic_ms();
      // A passed deadline becomes 0, which polls once without blocking; a negative time-out would
      // make poll wait forever.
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
    // MSG_DONTWAIT keeps even a blocking descriptor from waiting here, outside the deadline, and
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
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
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t got = ::recv(fd, bytes, size, MSG_DONTWAIT);
    if (got > 0) {
      bytes += got;
      size -= static_cast<std::size_t>(got);
      continue;
    }
    // The peer closed before the buffer was full; bytes already received stay in it, but their
    // number is not reported.
    if (got == 0) return EPIPE;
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

}  // namespace quorvan::platform::detail
