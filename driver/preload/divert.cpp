// libquorvan-divert.so: preloaded into a program (LD_PRELOAD), it hands every TCP connect of
// that program to the filtering engine's classify door under the machine root and follows the
// verdict: connect as asked, refuse, or connect to the address the engine redirected it to.
// Only libc is used here: the library lives inside arbitrary programs.

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/classify_wire.hpp"

namespace {

namespace wire = quorvan::platform::classify_wire;

using ConnectFn = int (*)(int, const sockaddr*, socklen_t);

ConnectFn real_connect() {
  static ConnectFn fn = nullptr;
  if (fn == nullptr) {
    void* found = ::dlsym(RTLD_NEXT, "connect");
    static_assert(sizeof(found) == sizeof(fn));
    std::memcpy(&fn, &found, sizeof fn);
  }
  return fn;
}

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v & 0xFF);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

// An endpoint as the query carries it: family, address (16 bytes) and port in host order.
struct Endpoint {
  std::uint8_t family = 0;
  std::uint8_t address[16] = {};
  std::uint16_t port = 0;
};

bool read_endpoint(const sockaddr* sa, socklen_t length, Endpoint& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    out.family = 4;
    std::memcpy(out.address, &in.sin_addr, 4);
    out.port = ntohs(in.sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    out.family = 6;
    std::memcpy(out.address, &in6.sin6_addr, 16);
    out.port = ntohs(in6.sin6_port);
    return true;
  }
  return false;
}

bool exchange(const std::uint8_t* query, std::uint8_t* verdict) {
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  if (root == nullptr || root[0] != '/') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t root_length = std::strlen(root);
  const std::size_t folder = std::strlen(wire::kFolder), leaf = std::strlen(wire::kLeaf);
  if (root_length + folder + leaf + 3 > sizeof address.sun_path) return false;
  char* p = address.sun_path;
  std::memcpy(p, root, root_length);
  p += root_length;
  *p++ = '/';
  std::memcpy(p, wire::kFolder, folder);
  p += folder;
  *p++ = '/';
  std::memcpy(p, wire::kLeaf, leaf);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  bool ok = real_connect()(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, query, wire::kQueryBytes, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(wire::kQueryBytes);
  std::size_t got = 0;
  while (ok && got < wire::kVerdictBytes) {
    const ssize_t n = ::recv(fd, verdict + got, wire::kVerdictBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && std::memcmp(verdict, wire::kVerdictTag.data(), 4) == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int connect(int fd, const sockaddr* to,
                                                              socklen_t length) {
  Endpoint remote;
  int type = 0;
  socklen_t type_length = sizeof type;
  if (!read_endpoint(to, length, remote) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
    return real_connect()(fd, to, length);
  }
  const int saved = errno;
  Endpoint local;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    read_endpoint(reinterpret_cast<const sockaddr*>(&bound), bound_length, local);
  }
  // An unbound socket would get its port from the connect itself; binding it to the wildcard
  // first (what the connect would do) lets the engine see the port the connection will use.
  if (local.port == 0 && local.family != 0 &&
      std::all_of(local.address, local.address + 16, [](std::uint8_t b) { return b == 0; })) {
    sockaddr_storage any{};
    socklen_t any_length = 0;
    if (local.family == 4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&any);
      in->sin_family = AF_INET;
      any_length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
      in6->sin6_family = AF_INET6;
      any_length = sizeof(sockaddr_in6);
    }
    bound_length = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
      read_endpoint(reinterpret_cast<const sockaddr*>(&bound), bound_length, local);
    }
  }
  std::uint8_t query[wire::kQueryBytes] = {};
  std::memcpy(query, wire::kQueryTag.data(), 4);
  query[4] = remote.family;
  query[5] = IPPROTO_TCP;
  put_u16(query + 6, local.port);
  std::memcpy(query + 8, local.address, 16);
  put_u16(query + 24, remote.port);
  std::memcpy(query + 28, remote.address, 16);
  std::uint8_t verdict[wire::kVerdictBytes] = {};
  // Without an engine to ask nothing filters this machine's connections.
  if (!exchange(query, verdict)) {
    errno = saved;
    return real_connect()(fd, to, length);
  }
  errno = saved;
  if (verdict[4] == wire::kBlock) {
    errno = EACCES;
    return -1;
  }
  if (verdict[4] != wire::kRedirect) return real_connect()(fd, to, length);
  const std::uint16_t port = get_u16(verdict + 6);
  if (remote.family == 4) {
    sockaddr_in in{};
    std::memcpy(&in, to, sizeof in);
    std::memcpy(&in.sin_addr, verdict + 8, 4);
    in.sin_port = htons(port);
    return real_connect()(fd, reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  std::memcpy(&in6, to, sizeof in6);
  std::memcpy(&in6.sin6_addr, verdict + 8, 16);
  in6.sin6_port = htons(port);
  return real_connect()(fd, reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}
