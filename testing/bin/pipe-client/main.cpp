// A named-pipe client for tests that need a caller under another account:
//   pipe-client <uid> <pipe name> <budget ms>
// reads the request bytes from standard input to its end, takes gid and uid <uid>, opens the pipe
// under the machine root named in QUORVAN_MACHINE_ROOT, writes the bytes and reads one reply frame. It prints one line: "reply <body in hex>" ("reply "
// for a frame of length 0, which the tests' servers answer to some refusals), "broken-pipe" or
// "timeout" (no byte of a reply came), "open-failed <error>", "write-failed <error>",
// "read-failed <error>" or "read-failed too-long" (a length over 64 MiB), and exits 0; it exits 2 on bad arguments or
// when it cannot take the account. Tests run it as its own program because a child forked from
// a threaded test may not run ordinary code before exec.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "api_types/pipe/pipe_frame.hpp"
#include "base/little_endian.hpp"
#include "platform/ipc/named_pipe.hpp"

namespace {

namespace pl = quorvan::platform;

template <typename T>
bool parse(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool read_request(std::vector<std::uint8_t>& out) {
  std::uint8_t buffer[65536];
  while (true) {
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.insert(out.end(), buffer, buffer + n);
  }
}

std::string read_failure(std::uint32_t error) {
  if (error == pl::pipe_error::kBrokenPipe) return "broken-pipe";
  if (error == pl::pipe_error::kSemTimeout) return "timeout";
  return "read-failed " + std::to_string(error);
}

std::string exchange(std::string_view name, const std::vector<std::uint8_t>& request,
                     pl::Deadline deadline) {
  auto client = pl::NamedPipeClient::open(name, pl::kGenericRead | pl::kGenericWrite, deadline);
  if (!client.ok()) return "open-failed " + std::to_string(client.error());
  if (auto written = client->write_all(request, deadline); !written.ok()) {
    return "write-failed " + std::to_string(written.error());
  }
  quorvan::api_types::PipeFrameHeader header{};
  if (auto read = client->read_exact(header, deadline); !read.ok()) {
    return read_failure(read.error());
  }
  constexpr std::size_t kLongestReply = std::size_t{64} << 20;
  const auto length = quorvan::api_types::pipe_frame_body_length(header, kLongestReply);
  if (!length) {
    if (quorvan::base::load_le<std::uint32_t>(header.data()) != 0) return "read-failed too-long";
    return "reply ";
  }
  std::vector<std::uint8_t> body(*length);
  if (auto read = client->read_exact(body, deadline); !read.ok()) {
    // A reply cut short is neither a closed pipe nor a silent one.
    return "read-failed " + std::to_string(read.error());
  }
  return "reply " + quorvan::base::hex_encode(body);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned uid = 0;
  long long budget_ms = 0;
  if (argc != 4 || !parse(argv[1], uid) || !parse(argv[3], budget_ms) || budget_ms < 0) {
    std::cerr << "usage: pipe-client <uid> <pipe name> <budget ms> < request\n";
    return 2;
  }
  std::vector<std::uint8_t> request;
  if (!read_request(request)) {
    std::cerr << "pipe-client: cannot read the request\n";
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    std::cerr << "pipe-client: cannot take uid " << uid << "\n";
    return 2;
  }
  std::cout << exchange(argv[2], request, deadline) << std::endl;
  return 0;
}
