/*
 * Duplicates a socket descriptor and hands it out under shared ownership; the copy is closed when
 * its last owner goes, while the caller's own descriptor stays open.
 */
#include "platform/socket_handles.hpp"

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

// Acts on the connection itself, so the descriptor this one was copied from is shut down too.
void SocketDuplicate::shutdown_both() const { ::shutdown(native_, SHUT_RDWR); }

void SocketDuplicate::abort_on_close() const {
  const ::linger value{1, 0};
  ::setsockopt(native_, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

base::Result<std::shared_ptr<SocketDuplicate>> duplicate_socket(SocketHandle socket) {
  const int copy = ::fcntl(socket.native, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return base::fail(std::string(std::strerror(errno)));
  return std::shared_ptr<SocketDuplicate>(new SocketDuplicate(copy));
}

}  // namespace quorvan::platform
