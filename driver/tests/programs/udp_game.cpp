// A game's UDP socket for the preload library's tests: bound to 127.0.0.1, it sends one datagram
// to ADDRESS:PORT and prints the source and payload of the one reply it receives.
//
//   quorvan-udp-game sendto|sendmsg|connect|write ADDRESS PORT PAYLOAD
//   quorvan-udp-game mmsg ADDRESS PORT PAYLOAD     PAYLOAD-1 and PAYLOAD-2 in one sendmmsg, two
//                                                  replies in one recvmmsg
//   quorvan-udp-game reopen ADDRESS PORT PAYLOAD   PAYLOAD-1 from one socket, which takes its
//                                                  reply and is closed, then PAYLOAD-2 and its
//                                                  reply on a new socket of the same port
//   quorvan-udp-game reopen-dup2|reopen-dup3 ...   the same, the first socket closed by
//                                                  duplicating another descriptor onto it
//   quorvan-udp-game dup ADDRESS PORT PAYLOAD      PAYLOAD-1 and its reply on one descriptor,
//                                                  which is duplicated and closed, then PAYLOAD-2
//                                                  and its reply on the copy
//
// Bound to a loopback address, the socket cannot reach anything off this machine: a datagram to
// a public address the engine does not take fails to send. With QUORVAN_UDP_GAME_ANY set the
// socket is bound to the wildcard address instead, as most games' sockets are. With
// QUORVAN_UDP_GAME_HOLD naming a FIFO, every socket is closed only after a byte was read from it,
// so the test decides when. Prints "error <step> <errno>" and exits 1 on any failure.

#include <arpa/inet.h>
#include <fcntl.h>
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

namespace {

int fail(const char* step) {
  std::printf("error %s %d\n", step, errno);
  return 1;
}

// Closes a socket once the test lets it (see above); `by` "dup2" or "dup3" closes it by
// duplicating another descriptor onto it.
int close_socket(int fd, const std::string& by = "close") {
  if (const char* hold = std::getenv("QUORVAN_UDP_GAME_HOLD")) {
    const int wait = ::open(hold, O_RDONLY | O_CLOEXEC);
    char go = 0;
    if (wait < 0 || ::read(wait, &go, 1) != 1) return -1;
    ::close(wait);
  }
  if (by == "close") return ::close(fd);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int onto = by == "dup2" ? ::dup2(other, fd) : ::dup3(other, fd, O_CLOEXEC);
  ::close(other);
  return onto == fd ? 0 : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage");
  const std::string mode = argv[1];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (::inet_pton(AF_INET, argv[2], &to.sin_addr) != 1) return fail("address");
  const std::string payload = argv[4];
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr =
      std::getenv("QUORVAN_UDP_GAME_ANY") != nullptr ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return fail("bind");
  }
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto* address = reinterpret_cast<const sockaddr*>(&to);
  char reply[2048];
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t got = -1;
  const auto print = [](const sockaddr_in& source, const char* data, ssize_t size) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof text);
    std::printf("%s:%u %.*s\n", text, static_cast<unsigned>(ntohs(source.sin_port)),
                static_cast<int>(size), data);
  };
  if (mode == "mmsg") {
    const std::string first = payload + "-1", second = payload + "-2";
    iovec out_parts[2] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(second.data()), second.size()}};
    mmsghdr out[2] = {};
    for (int i = 0; i < 2; ++i) {
      out[i].msg_hdr.msg_name = &to;
      out[i].msg_hdr.msg_namelen = sizeof to;
      out[i].msg_hdr.msg_iov = &out_parts[i];
      out[i].msg_hdr.msg_iovlen = 1;
    }
    if (::sendmmsg(fd, out, 2, 0) != 2 || out[0].msg_len != first.size() ||
        out[1].msg_len != second.size()) {
      return fail("sendmmsg");
    }
    char replies[2][512];
    sockaddr_in sources[2] = {};
    iovec in_parts[2] = {{replies[0], sizeof replies[0]}, {replies[1], sizeof replies[1]}};
    mmsghdr in[2] = {};
    for (int i = 0; i < 2; ++i) {
      in[i].msg_hdr.msg_name = &sources[i];
      in[i].msg_hdr.msg_namelen = sizeof sources[i];
      in[i].msg_hdr.msg_iov = &in_parts[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    if (::recvmmsg(fd, in, 2, 0, nullptr) != 2) return fail("recvmmsg");
    for (int i = 0; i < 2; ++i) {
      if (in[i].msg_hdr.msg_namelen != sizeof sources[i]) return fail("source");
      print(sources[i], replies[i], static_cast<ssize_t>(in[i].msg_len));
    }
    close_socket(fd);
    return 0;
  }
  if (mode == "reopen" || mode == "reopen-dup2" || mode == "reopen-dup3") {
    const std::string by = mode == "reopen" ? "close" : mode.substr(7);
    const std::string first = payload + "-1", second = payload + "-2";
    if (::sendto(fd, first.data(), first.size(), 0, address, sizeof to) !=
        static_cast<ssize_t>(first.size())) {
      return fail("sendto");
    }
    const ssize_t n_first =
        ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n_first < 0) return fail("receive");
    print(from, reply, n_first);
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 ||
        close_socket(fd, by) != 0) {
      return fail("close");
    }
    const int again = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (again < 0 || ::bind(again, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
      return fail("rebind");
    }
    ::setsockopt(again, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::sendto(again, second.data(), second.size(), 0, address, sizeof to) !=
        static_cast<ssize_t>(second.size())) {
      return fail("sendto");
    }
    const ssize_t n =
        ::recvfrom(again, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return fail("receive");
    print(from, reply, n);
    close_socket(again);
    return 0;
  }
  if (mode == "dup") {
    const std::string first = payload + "-1", second = payload + "-2";
    if (::sendto(fd, first.data(), first.size(), 0, address, sizeof to) !=
        static_cast<ssize_t>(first.size())) {
      return fail("sendto");
    }
    const ssize_t n_first =
        ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n_first < 0) return fail("receive");
    print(from, reply, n_first);
    const int copy = ::dup(fd);
    if (copy < 0 || close_socket(fd) != 0) return fail("close");
    if (::sendto(copy, second.data(), second.size(), 0, address, sizeof to) !=
        static_cast<ssize_t>(second.size())) {
      return fail("sendto");
    }
    const ssize_t n =
        ::recvfrom(copy, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return fail("receive");
    print(from, reply, n);
    close_socket(copy);
    return 0;
  }
  if (mode == "sendto") {
    if (::sendto(fd, payload.data(), payload.size(), 0, address, sizeof to) !=
        static_cast<ssize_t>(payload.size())) {
      return fail("sendto");
    }
    got = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  } else if (mode == "sendmsg") {
    // The payload in two pieces, gathered by the send.
    const std::size_t half = payload.size() / 2;
    iovec parts[2] = {{const_cast<char*>(payload.data()), half},
                      {const_cast<char*>(payload.data() + half), payload.size() - half}};
    msghdr out{};
    out.msg_name = &to;
    out.msg_namelen = sizeof to;
    out.msg_iov = parts;
    out.msg_iovlen = 2;
    if (::sendmsg(fd, &out, 0) != static_cast<ssize_t>(payload.size())) return fail("sendmsg");
    iovec in_part{reply, sizeof reply};
    msghdr in{};
    in.msg_name = &from;
    in.msg_namelen = sizeof from;
    in.msg_iov = &in_part;
    in.msg_iovlen = 1;
    got = ::recvmsg(fd, &in, 0);
    from_length = in.msg_namelen;
  } else if (mode == "connect" || mode == "write") {
    if (::connect(fd, address, sizeof to) != 0) return fail("connect");
    const bool plain = mode == "write";
    if ((plain ? ::write(fd, payload.data(), payload.size())
               : ::send(fd, payload.data(), payload.size(), 0)) !=
        static_cast<ssize_t>(payload.size())) {
      return fail("send");
    }
    got = plain ? ::read(fd, reply, sizeof reply) : ::recv(fd, reply, sizeof reply, 0);
    if (got >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&from), &from_length) != 0) {
      return fail("getpeername");
    }
  } else {
    return fail("mode");
  }
  if (got < 0) return fail("receive");
  if (from_length != sizeof from || from.sin_family != AF_INET) return fail("source");
  print(from, reply, got);
  close_socket(fd);
  return 0;
}
