#include "frame_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/little_endian.hpp"
#include "served_name.hpp"

namespace quorvan::platform {

std::string encode_frame(const Frame& frame) {
  std::string body;
  for (const auto& field : frame) {
    base::append_le<std::uint32_t>(body, static_cast<std::uint32_t>(field.size()));
    body += field;
  }
  std::string out;
  base::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

base::Result<std::optional<Frame>> take_frame(std::string& buffer) {
  if (buffer.size() < 4) return std::optional<Frame>{};
  std::uint32_t length = base::load_le<std::uint32_t>(buffer.data());
  if (length > kMaxFrameBody) return base::fail("frame too large");
  if (buffer.size() < 4 + std::size_t{length}) return std::optional<Frame>{};
  std::string_view body(buffer.data() + 4, length);
  Frame frame;
  std::size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < 4) return base::fail("malformed frame");
    std::uint32_t n = base::load_le<std::uint32_t>(body.data() + at);
    at += 4;
    if (body.size() - at < n) return base::fail("malformed frame");
    frame.emplace_back(body.substr(at, n));
    at += n;
  }
  buffer.erase(0, 4 + std::size_t{length});
  return std::optional<Frame>{std::move(frame)};
}

base::Status write_frame(int fd, const Frame& frame) {
  std::string bytes = encode_frame(frame);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(std::string("send failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<Frame> read_frame(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    auto taken = take_frame(buffer);
    if (!taken.ok()) return base::fail(taken.error());
    if (taken.value()) return std::move(*taken.value());
    // Read no further than the frame in hand so nothing of a following frame is consumed.
    std::size_t want = sizeof chunk;
    if (buffer.size() >= 4) {
      std::size_t total = 4 + std::size_t{base::load_le<std::uint32_t>(buffer.data())};
      want = std::min(want, total - buffer.size());
    } else {
      want = 4 - buffer.size();
    }
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(std::string("receive failed: ") + std::strerror(errno));
    if (n == 0) return base::fail("connection closed");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

base::Result<int, int> connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(errno);
  if (const int err = connect_unix_at(fd, path); err != 0) {
    ::close(fd);
    return base::fail(err);
  }
  return fd;
}

}  // namespace quorvan::platform
