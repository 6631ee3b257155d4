// demo-game: the game of end-to-end runs, a program like any the player starts, which the
// route service knows only by its executable and its sockets:
//
//   demo-game [--gate] TCP_PORT UDP_PORT [TCP_BYTES [DATAGRAMS]]
//
// With --gate it first writes "waiting pid=P" and waits for one line on its standard input, so
// that a run can start it, let the route find its process and then let it play. It opens one
// TCP connection to 127.0.0.1:TCP_PORT, writes TCP_BYTES bytes of a known pattern
// (65536 unless given), half-closes and reads the echo to its end; then sends DATAGRAMS numbered
// datagrams (8 unless given) from one UDP socket to 127.0.0.1:UDP_PORT and reads each echo. It
// writes one line per flow:
//   "tcp local=A:P sent=N received=M intact=yes|no"
//   "udp local=A:P sent=N received=M bytes_sent=X bytes_received=Y"
// and exits 0 when every byte came back unchanged, 1 when not, 2 on bad arguments. It uses libc's
// sockets directly, as the programs the preload library is made for do, and is built without the
// sanitizers so that it can run under that library.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool port_number(const char* text, std::uint16_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value == 0 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

bool count(const char* text, unsigned long limit, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out > 0 && out <= limit;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

std::string local_name(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

// A stalled far end must not hang the run.
void bound_waits(int fd) {
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

std::uint8_t pattern(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
}

bool tcp_flow(std::uint16_t port, std::size_t bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("tcp failed=socket errno=%d\n", errno);
    return false;
  }
  bound_waits(fd);
  const sockaddr_in to = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::printf("tcp failed=connect errno=%d\n", errno);
    ::close(fd);
    return false;
  }
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = pattern(i);
  std::size_t sent = 0;
  while (sent < bytes) {
    const ssize_t n = ::send(fd, out.data() + sent, bytes - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::vector<std::uint8_t> in;
  std::uint8_t buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.insert(in.end(), buffer, buffer + n);
  }
  const bool intact = sent == bytes && in == out;
  std::printf("tcp local=%s sent=%zu received=%zu intact=%s\n", local_name(fd).c_str(), sent,
              in.size(), intact ? "yes" : "no");
  ::close(fd);
  return intact;
}

bool udp_flow(std::uint16_t port, unsigned long datagrams) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::printf("udp failed=socket errno=%d\n", errno);
    return false;
  }
  bound_waits(fd);
  const sockaddr_in to = loopback(port);
  unsigned long sent = 0, received = 0;
  std::size_t bytes_sent = 0, bytes_received = 0;
  for (unsigned long i = 0; i < datagrams; ++i) {
    // Each datagram carries its number and a body whose size varies with it.
    std::vector<std::uint8_t> datagram(64 + (i % 8) * 100);
    for (std::size_t j = 0; j < datagram.size(); ++j) datagram[j] = pattern(j + i);
    std::memcpy(datagram.data(), &i, sizeof i);
    const ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n != static_cast<ssize_t>(datagram.size())) continue;
    ++sent;
    bytes_sent += datagram.size();
    std::uint8_t echo[2048];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got =
        ::recvfrom(fd, echo, sizeof echo, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got == static_cast<ssize_t>(datagram.size()) &&
        std::memcmp(echo, datagram.data(), datagram.size()) == 0) {
      ++received;
      bytes_received += datagram.size();
    }
  }
  std::printf("udp local=%s sent=%lu received=%lu bytes_sent=%zu bytes_received=%zu\n",
              local_name(fd).c_str(), sent, received, bytes_sent, bytes_received);
  ::close(fd);
  return sent == datagrams && received == datagrams;
}

}  // namespace

int main(int argc, char** argv) {
  const bool gate = argc > 1 && std::strcmp(argv[1], "--gate") == 0;
  if (gate) {
    --argc;
    ++argv;
  }
  std::uint16_t tcp_port = 0, udp_port = 0;
  unsigned long bytes = 65536, datagrams = 8;
  if (argc < 3 || argc > 5 || !port_number(argv[1], tcp_port) || !port_number(argv[2], udp_port) ||
      (argc > 3 && !count(argv[3], 1ul << 18, bytes)) ||
      (argc > 4 && !count(argv[4], 4096, datagrams))) {
    std::fprintf(stderr, "usage: demo-game [--gate] TCP_PORT UDP_PORT [TCP_BYTES [DATAGRAMS]]\n");
    return 2;
  }
  if (gate) {
    std::printf("waiting pid=%ld\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
  }
  const bool tcp_ok = tcp_flow(tcp_port, bytes);
  const bool udp_ok = udp_flow(udp_port, datagrams);
  std::fflush(stdout);
  return tcp_ok && udp_ok ? 0 : 1;
}
