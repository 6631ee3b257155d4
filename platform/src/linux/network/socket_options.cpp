#include "platform/network/socket_options.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <string>

namespace quorvan::platform {

base::Status bind_socket_to_interface(SocketHandle socket, bool /*ipv6*/, std::uint32_t index) {
  // One option serves both families here: it names the interface by its index.
  const int value = static_cast<int>(index);
  if (::setsockopt(socket.native, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) {
    return base::fail(std::string(std::strerror(errno)));
  }
  return {};
}

std::array<std::uint8_t, 4> unicast_interface_option_bytes(bool ipv6, std::uint32_t index) {
  const std::uint32_t value = ipv6 ? index : htonl(index);
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &value, bytes.size());
  return bytes;
}

base::Status make_not_inheritable(SocketHandle socket) {
  const int flags = ::fcntl(socket.native, F_GETFD);
  if (flags < 0 || ::fcntl(socket.native, F_SETFD, flags | FD_CLOEXEC) != 0) {
    return base::fail(std::string(std::strerror(errno)));
  }
  return {};
}

}  // namespace quorvan::platform
