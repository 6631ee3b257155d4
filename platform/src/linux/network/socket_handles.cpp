#include "platform/network/socket_handles.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvan::platform {

SocketDuplicate::~SocketDuplicate() {
  if (native_ >= 0) ::close(native_);
}

void SocketDuplicate::shutdown_both() const {
  std::lock_guard lock(mutex_);
  if (native_ < 0) return;
  // A connection set to close abortively is to end in a reset. Shutting its sending side down
  // would send an end of stream first, which the peer reads as a clean end, and the reset of the
  // close waits for the last of its handles; disconnecting it resets it now, whoever still holds
  // a handle, and wakes every waiter on it.
  ::linger value{};
  socklen_t length = sizeof value;
  if (::getsockopt(native_, SOL_SOCKET, SO_LINGER, &value, &length) == 0 && value.l_onoff != 0 &&
      value.l_linger == 0) {
    ::sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    if (::connect(native_, &unspecified, sizeof unspecified) == 0) return;
  }
  ::shutdown(native_, SHUT_RDWR);
}

void SocketDuplicate::abort_on_close() const {
  std::lock_guard lock(mutex_);
  if (native_ < 0) return;
  const ::linger value{1, 0};
  ::setsockopt(native_, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

void SocketDuplicate::release() {
  std::lock_guard lock(mutex_);
  if (native_ >= 0) ::close(native_);
  native_ = -1;
}

base::Result<std::shared_ptr<SocketDuplicate>> duplicate_socket(SocketHandle socket) {
  const int copy = ::fcntl(socket.native, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail(std::string(std::strerror(errno)));
  return std::shared_ptr<SocketDuplicate>(new SocketDuplicate(copy));
}

}  // namespace quorvan::platform
