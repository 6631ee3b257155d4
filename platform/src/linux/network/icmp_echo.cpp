#include "platform/network/icmp_echo.hpp"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quorvan::platform {

std::optional<std::uint32_t> icmp_echo_once(std::array<std::uint8_t, 4> address,
                                            std::chrono::milliseconds limit) {
  const auto wait_ms = std::clamp<std::int64_t>(limit.count(), 1, 1000);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, address.data(), 4);
  // The kernel fills in the identifier and the checksum of an unprivileged echo.
  std::array<std::uint8_t, 16> request{};
  request[0] = ICMP_ECHO;
  request[7] = 1;  // sequence 1
  std::memset(request.data() + 8, 'A', 8);
  std::optional<std::uint32_t> result;
  const auto start = std::chrono::steady_clock::now();
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(request.size())) {
    const auto deadline = start + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      std::array<std::uint8_t, 112> reply{};
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n >= 8 && reply[0] == ICMP_ECHOREPLY && reply[7] == 1) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        result = static_cast<std::uint32_t>(elapsed.count());
        break;
      }
    }
  }
  ::close(fd);
  return result;
}

}  // namespace quorvan::platform
