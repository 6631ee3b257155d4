/*
 * Fills a buffer from the kernel's random generator, looping because getrandom may return fewer
 * bytes than asked or be interrupted by a signal; an empty span succeeds at once.
 */
#include "platform/security/system_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvan::platform {

base::Status fill_system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string("random generator failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quorvan::platform
