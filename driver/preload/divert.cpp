// libquorvan-divert.so: preloaded into a program (LD_PRELOAD), it hands the program's TCP
// connects and its UDP sockets' connects, sent datagrams (send, sendto, sendmsg, sendmmsg, write),
// received datagrams (recv, recvfrom, recvmsg, recvmmsg, read) and closes (close, and dup2 or
// dup3 onto a descriptor) to the filtering engine's classify door under the machine root and
// follows the verdict: go on as asked, refuse, connect to the address the engine redirected it
// to, or take a datagram as sent that a callout absorbed. Datagrams the engine injects into a UDP
// socket's receive path arrive from the door's injector in an envelope naming their source, which
// the receive calls unwrap. Only libc is used here: the library lives inside arbitrary programs.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/model/classify_wire.hpp"

namespace {

namespace wire = quorvan::platform::classify_wire;

template <class Fn>
Fn next_symbol(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  Fn fn = nullptr;
  static_assert(sizeof(found) == sizeof(fn));
  std::memcpy(&fn, &found, sizeof fn);
  return fn;
}

#define QV_REAL(name, type)                                 \
  type real_##name() {                                      \
    static const type fn = next_symbol<type>(#name);        \
    return fn;                                              \
  }
using ConnectFn = int (*)(int, const sockaddr*, socklen_t);
using SendtoFn = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);
using RecvfromFn = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
using RecvFn = ssize_t (*)(int, void*, size_t, int);
using GetpeernameFn = int (*)(int, sockaddr*, socklen_t*);
using CloseFn = int (*)(int);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadFn = ssize_t (*)(int, void*, size_t);
using SendmmsgFn = int (*)(int, mmsghdr*, unsigned int, int);
using RecvmmsgFn = int (*)(int, mmsghdr*, unsigned int, int, timespec*);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
QV_REAL(connect, ConnectFn)
QV_REAL(sendto, SendtoFn)
QV_REAL(sendmsg, SendmsgFn)
QV_REAL(send, SendFn)
QV_REAL(recvfrom, RecvfromFn)
QV_REAL(recvmsg, RecvmsgFn)
QV_REAL(recv, RecvFn)
QV_REAL(getpeername, GetpeernameFn)
QV_REAL(close, CloseFn)
QV_REAL(write, WriteFn)
QV_REAL(read, ReadFn)
QV_REAL(sendmmsg, SendmmsgFn)
QV_REAL(recvmmsg, RecvmmsgFn)
QV_REAL(dup2, Dup2Fn)
QV_REAL(dup3, Dup3Fn)
#undef QV_REAL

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

// The socket address of an endpoint: its length.
socklen_t write_endpoint(const Endpoint& e, sockaddr_storage& out) {
  out = {};
  if (e.family == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, e.address, 4);
    in->sin_port = htons(e.port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  std::memcpy(&in6->sin6_addr, e.address, 16);
  in6->sin6_port = htons(e.port);
  return sizeof(sockaddr_in6);
}

bool same_endpoint(const Endpoint& a, const Endpoint& b) {
  return a.family == b.family && a.port == b.port && std::memcmp(a.address, b.address, 16) == 0;
}

bool loopback(const Endpoint& e) {
  if (e.family == 4) return e.address[0] == 127;
  static const std::uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.address, one, 16) == 0;
}

// The endpoint the socket is bound to, as it is.
Endpoint bound_endpoint(int fd) {
  Endpoint local;
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    read_endpoint(reinterpret_cast<const sockaddr*>(&bound), bound_length, local);
  }
  return local;
}

// The socket's own endpoint. An unbound socket would get its port from the connect or the first
// send itself; binding it to the wildcard first (what that call would do) lets the engine see
// the port the traffic will use.
Endpoint local_endpoint(int fd) {
  Endpoint local = bound_endpoint(fd);
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  if (local.port == 0 && local.family != 0 &&
      std::all_of(local.address, local.address + 16, [](std::uint8_t b) { return b == 0; })) {
    sockaddr_storage any{};
    const socklen_t any_length = write_endpoint(local, any);
    bound_length = sizeof bound;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
      read_endpoint(reinterpret_cast<const sockaddr*>(&bound), bound_length, local);
    }
  }
  return local;
}

// The UDP sockets of the IPv4 and IPv6 families, the only ones handled besides TCP connects.
// Asked of every descriptor a wrapped call gets (files and pipes too), so errno is kept.
bool inet_udp(int fd) {
  const int saved = errno;
  int type = 0, domain = 0;
  socklen_t type_length = sizeof type, domain_length = sizeof domain;
  const bool udp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
                   type == SOCK_DGRAM &&
                   ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) == 0 &&
                   (domain == AF_INET || domain == AF_INET6);
  errno = saved;
  return udp;
}

// The TCP sockets of the IPv4 and IPv6 families; errno is kept.
bool inet_tcp(int fd) {
  const int saved = errno;
  int type = 0, domain = 0;
  socklen_t type_length = sizeof type, domain_length = sizeof domain;
  const bool tcp = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
                   type == SOCK_STREAM &&
                   ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_length) == 0 &&
                   (domain == AF_INET || domain == AF_INET6);
  errno = saved;
  return tcp;
}

// Sends the query (and the payload after it) to the door and reads the verdict: false without
// an engine to ask.
bool exchange(const std::uint8_t* query, const std::uint8_t* payload, std::size_t payload_bytes,
              std::uint8_t* verdict) {
  const char* root = std::getenv("QUORVAN_MACHINE_ROOT");
  if (root == nullptr || root[0] != '/') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t root_length = std::strlen(root);
  const std::size_t folder = std::strlen(wire::kFolder), leaf = std::strlen(wire::kLeaf);
  char door_folder[PATH_MAX];
  if (root_length + folder + 2 > sizeof door_folder) return false;
  std::memcpy(door_folder, root, root_length);
  door_folder[root_length] = '/';
  std::memcpy(door_folder + root_length + 1, wire::kFolder, folder + 1);
  // A root too deep for a socket address is reached through a descriptor of the door's folder,
  // which the kernel resolves whatever the folder's path length.
  int folder_fd = -1;
  if (root_length + folder + leaf + 3 > sizeof address.sun_path) {
    folder_fd = ::open(door_folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) return false;
    const int written = std::snprintf(address.sun_path, sizeof address.sun_path,
                                      "/proc/self/fd/%d/%s", folder_fd, wire::kLeaf);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof address.sun_path) {
      real_close()(folder_fd);
      return false;
    }
  } else {
    char* p = address.sun_path;
    std::memcpy(p, door_folder, root_length + 1 + folder);
    p += root_length + 1 + folder;
    *p++ = '/';
    std::memcpy(p, wire::kLeaf, leaf);
  }
  // The folder's descriptor is needed only while the connect resolves the path.
  const auto release_folder = [&folder_fd] {
    if (folder_fd >= 0) real_close()(folder_fd);
    folder_fd = -1;
  };
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    release_folder();
    return false;
  }
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  const auto send_whole = [fd](const std::uint8_t* data, std::size_t size) {
    while (size != 0) {
      const ssize_t n = real_send()(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  };
  const bool connected =
      real_connect()(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  release_folder();
  bool ok = connected && send_whole(query, wire::kQueryBytes) && send_whole(payload, payload_bytes);
  std::size_t got = 0;
  while (ok && got < wire::kVerdictBytes) {
    const ssize_t n = real_recv()(fd, verdict + got, wire::kVerdictBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else got += static_cast<std::size_t>(n);
  }
  real_close()(fd);
  return ok && std::memcmp(verdict, wire::kVerdictTag.data(), 4) == 0;
}

void fill_query(std::uint8_t* query, const std::array<std::uint8_t, 4>& tag, std::uint8_t protocol,
                const Endpoint& local, const Endpoint& remote) {
  std::memset(query, 0, wire::kQueryBytes);
  std::memcpy(query, tag.data(), 4);
  query[4] = remote.family;
  query[5] = protocol;
  put_u16(query + 6, local.port);
  std::memcpy(query + 8, local.address, 16);
  put_u16(query + 24, remote.port);
  std::memcpy(query + 28, remote.address, 16);
}

// The door's injector port of each family, as the last UDP verdict named it: the only sender
// whose envelopes are taken as injected datagrams.
std::atomic<std::uint16_t> injector_port[2];

void note_injector(const Endpoint& remote, const std::uint8_t* verdict) {
  injector_port[remote.family == 6 ? 1 : 0].store(get_u16(verdict + wire::kInjectorPortAt));
}

// A UDP socket whose flow the engine holds is not connected in the kernel, which would drop the
// injector's datagrams: the library keeps its peer and stands in for the connection. It also
// notes the sockets (UDP and TCP) the engine was asked about, whose close the engine is told of.
// Descriptors below kPeers have a slot each; higher ones are kept in a map of their own.
constexpr int kPeers = 4096;
struct Peer {
  bool used = false;
  bool asked = false;
  Endpoint endpoint;
};
std::mutex peers_lock;
Peer peers[kPeers];

// Never destroyed: a close may come after the program's static objects have gone.
std::map<int, Peer>& high_peers() {
  static auto* high = new std::map<int, Peer>;
  return *high;
}
// The descriptor's slot, made when `create`; none for a negative or unknown one. Under
// peers_lock.
Peer* slot(int fd, bool create) {
  if (fd < 0) return nullptr;
  if (fd < kPeers) return &peers[fd];
  auto& high = high_peers();
  if (auto found = high.find(fd); found != high.end()) return &found->second;
  return create ? &high[fd] : nullptr;
}

bool peer_of(int fd, Endpoint& out) {
  std::lock_guard guard(peers_lock);
  const Peer* peer = slot(fd, false);
  if (peer == nullptr || !peer->used) return false;
  out = peer->endpoint;
  return true;
}
void set_peer(int fd, const Endpoint* peer) {
  std::lock_guard guard(peers_lock);
  Peer* held = slot(fd, peer != nullptr);
  if (held == nullptr) return;
  held->used = peer != nullptr;
  if (peer != nullptr) held->endpoint = *peer;
}
void note_asked(int fd) {
  std::lock_guard guard(peers_lock);
  if (Peer* held = slot(fd, true)) held->asked = true;
}
bool was_asked(int fd) {
  std::lock_guard guard(peers_lock);
  const Peer* held = slot(fd, false);
  return held != nullptr && held->asked;
}
// What the library knows of `from`'s socket now belongs to `to`, another descriptor of it.
void hand_over(int from, int to) {
  std::lock_guard guard(peers_lock);
  Peer* source = slot(from, false);
  if (source == nullptr) return;
  const Peer moved = *source;
  if (from < kPeers) {
    *source = Peer{};
  } else {
    high_peers().erase(from);
  }
  Peer* target = slot(to, true);
  target->asked = true;
  if (!target->used && moved.used) {
    target->used = true;
    target->endpoint = moved.endpoint;
  }
}
// Forgets the descriptor: true when the engine was asked about its socket.
bool forget(int fd) {
  std::lock_guard guard(peers_lock);
  Peer* held = slot(fd, false);
  if (held == nullptr) return false;
  const bool asked = held->asked;
  if (fd < kPeers) {
    *held = Peer{};
  } else {
    high_peers().erase(fd);
  }
  return asked;
}

// The peer of a socket the kernel holds connected.
bool connected_peer(int fd, Endpoint& out) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return real_getpeername()(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
         read_endpoint(reinterpret_cast<const sockaddr*>(&peer), length, out);
}

// One datagram's verdict: none without an engine to ask.
bool datagram_verdict(const Endpoint& local, const Endpoint& remote, std::uint8_t direction,
                      const std::uint8_t* payload, std::size_t bytes, std::uint8_t* verdict) {
  std::uint8_t query[wire::kQueryBytes];
  fill_query(query, wire::kDatagramTag, IPPROTO_UDP, local, remote);
  query[wire::kDirectionAt] = direction;
  put_u16(query + wire::kPayloadLengthAt, static_cast<std::uint16_t>(bytes));
  if (!exchange(query, payload, bytes, verdict)) return false;
  note_injector(remote, verdict);
  return true;
}

// What a send of `bytes` to `remote` does: -1 to send it for real, otherwise the result to give.
ssize_t classify_send(int fd, const Endpoint& remote, const std::uint8_t* payload,
                      std::size_t bytes) {
  if (bytes > wire::kMaxPayload) return -1;
  const int saved = errno;
  const Endpoint local = local_endpoint(fd);
  std::uint8_t verdict[wire::kVerdictBytes] = {};
  const bool asked = datagram_verdict(local, remote, 0, payload, bytes, verdict);
  errno = saved;
  if (!asked) return -1;
  note_asked(fd);
  if (verdict[4] == wire::kAbsorb) return static_cast<ssize_t>(bytes);
  if (verdict[4] == wire::kBlock || verdict[4] == wire::kRedirect) {
    errno = EACCES;
    return -2;
  }
  return -1;
}

// The datagram buffer of the receive and gather paths.
constexpr std::size_t kBuffer = wire::kEnvelopeBytes + 65536;
thread_local std::uint8_t buffer[kBuffer];

// A receive on a UDP socket: the engine's envelopes unwrapped, other datagrams classified as
// received and dropped when the engine does not let them through.
ssize_t receive(int fd, msghdr* msg, int flags) {
  for (;;) {
    sockaddr_storage source{};
    iovec own_iov{buffer, kBuffer};
    msghdr own{};
    own.msg_name = &source;
    own.msg_namelen = sizeof source;
    own.msg_iov = &own_iov;
    own.msg_iovlen = 1;
    own.msg_control = msg->msg_control;
    own.msg_controllen = msg->msg_controllen;
    const ssize_t n = real_recvmsg()(fd, &own, flags & ~MSG_TRUNC);
    if (n < 0) return n;
    const int saved = errno;
    Endpoint from;
    read_endpoint(reinterpret_cast<const sockaddr*>(&source), own.msg_namelen, from);
    const std::uint8_t* payload = buffer;
    std::size_t bytes = static_cast<std::size_t>(n);
    bool deliver = true;
    const std::uint16_t injector = injector_port[from.family == 6 ? 1 : 0].load();
    if (from.family != 0 && injector != 0 && from.port == injector && loopback(from) &&
        bytes >= wire::kEnvelopeBytes &&
        std::memcmp(buffer, wire::kEnvelopeTag.data(), 4) == 0 &&
        (buffer[4] == 4 || buffer[4] == 6)) {
      // Injected: the engine classified it when it was injected.
      from.family = buffer[4];
      from.port = get_u16(buffer + 6);
      std::memcpy(from.address, buffer + 8, 16);
      payload += wire::kEnvelopeBytes;
      bytes -= wire::kEnvelopeBytes;
    } else if (from.family != 0) {
      Endpoint peer;
      if (peer_of(fd, peer) && !same_endpoint(peer, from)) {
        deliver = false;  // the stood-in connection hears only its peer
      } else {
        const Endpoint local = local_endpoint(fd);
        std::uint8_t verdict[wire::kVerdictBytes] = {};
        if (datagram_verdict(local, from, 1, payload, bytes, verdict)) {
          note_asked(fd);
          deliver = verdict[4] == wire::kPermit;
        }
      }
    }
    if (!deliver) {
      // The next datagram, if any: a non-blocking socket with none left answers EAGAIN itself.
      errno = saved;
      continue;
    }
    // Out to the caller's buffers, its address and its control data.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < msg->msg_iovlen && copied < bytes; ++i) {
      const std::size_t take = std::min(bytes - copied, msg->msg_iov[i].iov_len);
      std::memcpy(msg->msg_iov[i].iov_base, payload + copied, take);
      copied += take;
    }
    msg->msg_flags = own.msg_flags & ~MSG_TRUNC;
    if (copied < bytes) msg->msg_flags |= MSG_TRUNC;
    msg->msg_controllen = own.msg_controllen;
    if (msg->msg_name != nullptr) {
      sockaddr_storage name{};
      const socklen_t length = from.family != 0 ? write_endpoint(from, name) : own.msg_namelen;
      if (from.family == 0) std::memcpy(&name, &source, sizeof source);
      std::memcpy(msg->msg_name, &name, std::min<socklen_t>(length, msg->msg_namelen));
      msg->msg_namelen = length;
    }
    errno = saved;
    return static_cast<ssize_t>((flags & MSG_TRUNC) != 0 ? bytes : copied);
  }
}

int udp_connect(int fd, const sockaddr* to, socklen_t length) {
  Endpoint remote;
  if (to == nullptr || !read_endpoint(to, length, remote)) {
    set_peer(fd, nullptr);  // AF_UNSPEC and the like dissolve the association
    return real_connect()(fd, to, length);
  }
  const int saved = errno;
  const Endpoint local = local_endpoint(fd);
  std::uint8_t query[wire::kQueryBytes];
  fill_query(query, wire::kQueryTag, IPPROTO_UDP, local, remote);
  std::uint8_t verdict[wire::kVerdictBytes] = {};
  const bool asked = exchange(query, nullptr, 0, verdict);
  errno = saved;
  if (!asked) return real_connect()(fd, to, length);
  note_asked(fd);
  note_injector(remote, verdict);
  if (verdict[4] == wire::kBlock) {
    errno = EACCES;
    return -1;
  }
  if (verdict[wire::kHeldAt] == 1) {
    set_peer(fd, &remote);
    return 0;
  }
  set_peer(fd, nullptr);
  return real_connect()(fd, to, length);
}

}  // namespace

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

QV_EXPORT int connect(int fd, const sockaddr* to, socklen_t length) {
  if (inet_udp(fd)) return udp_connect(fd, to, length);
  Endpoint remote;
  int type = 0;
  socklen_t type_length = sizeof type;
  if (!read_endpoint(to, length, remote) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM) {
    return real_connect()(fd, to, length);
  }
  const int saved = errno;
  const Endpoint local = local_endpoint(fd);
  std::uint8_t query[wire::kQueryBytes];
  fill_query(query, wire::kQueryTag, IPPROTO_TCP, local, remote);
  std::uint8_t verdict[wire::kVerdictBytes] = {};
  // Without an engine to ask nothing filters this machine's connections.
  if (!exchange(query, nullptr, 0, verdict)) {
    errno = saved;
    return real_connect()(fd, to, length);
  }
  errno = saved;
  // The engine now knows the socket: its close is told too.
  note_asked(fd);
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

QV_EXPORT ssize_t sendto(int fd, const void* data, size_t bytes, int flags, const sockaddr* to,
                         socklen_t length) {
  if (!inet_udp(fd)) return real_sendto()(fd, data, bytes, flags, to, length);
  Endpoint remote;
  sockaddr_storage peer_address{};
  if (to == nullptr && peer_of(fd, remote)) {
    length = write_endpoint(remote, peer_address);
    to = reinterpret_cast<const sockaddr*>(&peer_address);
  } else if (to == nullptr ? !connected_peer(fd, remote) : !read_endpoint(to, length, remote)) {
    return real_sendto()(fd, data, bytes, flags, to, length);
  }
  const ssize_t done = classify_send(fd, remote, static_cast<const std::uint8_t*>(data), bytes);
  if (done >= 0) return done;
  if (done == -2) return -1;
  return real_sendto()(fd, data, bytes, flags, to, length);
}

QV_EXPORT ssize_t send(int fd, const void* data, size_t bytes, int flags) {
  if (!inet_udp(fd)) return real_send()(fd, data, bytes, flags);
  return sendto(fd, data, bytes, flags, nullptr, 0);
}

QV_EXPORT ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  if (msg == nullptr || !inet_udp(fd)) return real_sendmsg()(fd, msg, flags);
  Endpoint remote;
  msghdr copy = *msg;
  sockaddr_storage peer_address{};
  if (msg->msg_name == nullptr && peer_of(fd, remote)) {
    copy.msg_namelen = write_endpoint(remote, peer_address);
    copy.msg_name = &peer_address;
  } else if (msg->msg_name == nullptr
                 ? !connected_peer(fd, remote)
                 : !read_endpoint(static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen,
                                  remote)) {
    return real_sendmsg()(fd, msg, flags);
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
    const std::size_t part = msg->msg_iov[i].iov_len;
    if (bytes + part > wire::kMaxPayload) return real_sendmsg()(fd, &copy, flags);
    std::memcpy(buffer + bytes, msg->msg_iov[i].iov_base, part);
    bytes += part;
  }
  const ssize_t done = classify_send(fd, remote, buffer, bytes);
  if (done >= 0) return done;
  if (done == -2) return -1;
  return real_sendmsg()(fd, &copy, flags);
}

QV_EXPORT ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  if (msg == nullptr || (flags & MSG_PEEK) != 0 || !inet_udp(fd)) {
    return real_recvmsg()(fd, msg, flags);
  }
  return receive(fd, msg, flags);
}

QV_EXPORT ssize_t recvfrom(int fd, void* data, size_t bytes, int flags, sockaddr* from,
                           socklen_t* length) {
  if ((flags & MSG_PEEK) != 0 || !inet_udp(fd)) {
    return real_recvfrom()(fd, data, bytes, flags, from, length);
  }
  iovec iov{data, bytes};
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from != nullptr && length != nullptr ? *length : 0;
  if (msg.msg_namelen == 0) msg.msg_name = nullptr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = receive(fd, &msg, flags);
  if (n >= 0 && from != nullptr && length != nullptr) *length = msg.msg_namelen;
  return n;
}

QV_EXPORT ssize_t recv(int fd, void* data, size_t bytes, int flags) {
  if ((flags & MSG_PEEK) != 0 || !inet_udp(fd)) return real_recv()(fd, data, bytes, flags);
  return recvfrom(fd, data, bytes, flags, nullptr, nullptr);
}

QV_EXPORT int getpeername(int fd, sockaddr* name, socklen_t* length) {
  Endpoint peer;
  if (name == nullptr || length == nullptr || !peer_of(fd, peer)) {
    return real_getpeername()(fd, name, length);
  }
  sockaddr_storage address{};
  const socklen_t full = write_endpoint(peer, address);
  std::memcpy(name, &address, std::min(full, *length));
  *length = full;
  return 0;
}

QV_EXPORT ssize_t write(int fd, const void* data, size_t bytes) {
  if (!inet_udp(fd)) return real_write()(fd, data, bytes);
  return sendto(fd, data, bytes, 0, nullptr, 0);
}

QV_EXPORT ssize_t read(int fd, void* data, size_t bytes) {
  if (!inet_udp(fd)) return real_read()(fd, data, bytes);
  return recvfrom(fd, data, bytes, 0, nullptr, nullptr);
}

// The kernel takes at most this many messages in one call.
constexpr unsigned int kMostMessages = 1024;

QV_EXPORT int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
  if (messages == nullptr || !inet_udp(fd)) return real_sendmmsg()(fd, messages, count, flags);
  count = std::min(count, kMostMessages);
  unsigned int sent = 0;
  for (; sent < count; ++sent) {
    const ssize_t n = sendmsg(fd, &messages[sent].msg_hdr, flags);
    if (n < 0) {
      if (sent == 0) return -1;
      break;  // the error comes again with the next call
    }
    messages[sent].msg_len = static_cast<unsigned int>(n);
  }
  return static_cast<int>(sent);
}

namespace {

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

// As the kernel does: after the first datagram MSG_WAITFORONE turns the rest non-blocking, and
// the timeout is looked at only after each datagram, then left holding what remains of it.
QV_EXPORT int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags,
                       timespec* timeout) {
  if (messages == nullptr || (flags & MSG_PEEK) != 0 || !inet_udp(fd)) {
    return real_recvmmsg()(fd, messages, count, flags, timeout);
  }
  if (timeout != nullptr &&
      (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
    errno = EINVAL;
    return -1;
  }
  const std::int64_t deadline = timeout == nullptr
                                    ? 0
                                    : monotonic_ns() +
                                          static_cast<std::int64_t>(timeout->tv_sec) * 1000000000 +
                                          timeout->tv_nsec;
  count = std::min(count, kMostMessages);
  int each = flags & ~MSG_WAITFORONE;
  unsigned int got = 0;
  while (got < count) {
    const int saved = errno;
    const ssize_t n = receive(fd, &messages[got].msg_hdr, each);
    if (n < 0) {
      if (got == 0) return -1;
      errno = saved;  // what was received is answered; the error comes again with the next call
      break;
    }
    messages[got].msg_len = static_cast<unsigned int>(n);
    ++got;
    if ((flags & MSG_WAITFORONE) != 0) each |= MSG_DONTWAIT;
    if (timeout != nullptr && monotonic_ns() >= deadline) break;
  }
  if (timeout != nullptr) {
    const std::int64_t left = std::max<std::int64_t>(deadline - monotonic_ns(), 0);
    timeout->tv_sec = static_cast<time_t>(left / 1000000000);
    timeout->tv_nsec = static_cast<long>(left % 1000000000);
  }
  return static_cast<int>(got);
}

namespace {

// Another descriptor of this process open on the same socket as `fd` (one duplicated from it),
// or -1. Read from the process's descriptor table with system calls only, as a close may come
// where allocating is not safe.
int other_descriptor_of(int fd) {
  struct stat own {};
  if (::fstat(fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return -1;
  const int table = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (table < 0) return -1;
  int found = -1;
  alignas(dirent64) char entries[4096];
  for (ssize_t got; found < 0 && (got = ::getdents64(table, entries, sizeof entries)) > 0;) {
    for (ssize_t at = 0; found < 0 && at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int other = 0;
      bool number = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; number && *c != '\0'; ++c) {
        number = *c >= '0' && *c <= '9' && other < 100000000;
        other = other * 10 + (*c - '0');
      }
      struct stat seen {};
      if (number && other != fd && other != table && ::fstat(other, &seen) == 0 &&
          seen.st_dev == own.st_dev && seen.st_ino == own.st_ino) {
        found = other;
      }
    }
  }
  real_close()(table);
  return found;
}

// A UDP or TCP socket the engine knows is released there before its last descriptor goes, so
// its flows and endpoint end with it and not only with the process. While another descriptor
// still holds the socket, the socket lives on and that descriptor's close releases it.
void release_before_close(int fd) {
  if (!was_asked(fd)) return;
  const int saved_errno = errno;
  const int other = other_descriptor_of(fd);
  errno = saved_errno;
  if (other >= 0) {
    hand_over(fd, other);
    return;
  }
  if (!forget(fd)) return;
  const std::uint8_t protocol = inet_udp(fd) ? IPPROTO_UDP : inet_tcp(fd) ? IPPROTO_TCP : 0;
  if (protocol == 0) return;
  const int saved = errno;
  const Endpoint local = bound_endpoint(fd);
  if (local.family != 0) {
    std::uint8_t query[wire::kQueryBytes];
    fill_query(query, wire::kReleaseTag, protocol, local, Endpoint{local.family, {}, 0});
    std::uint8_t verdict[wire::kVerdictBytes] = {};
    exchange(query, nullptr, 0, verdict);
  }
  errno = saved;
}

// Duplicating onto a descriptor closes what it held, as close does; nothing is closed when the
// source is not open or is the target itself.
bool closes_target(int oldfd, int newfd) {
  return oldfd != newfd && ::fcntl(oldfd, F_GETFD) != -1;
}

}  // namespace

QV_EXPORT int close(int fd) {
  release_before_close(fd);
  return real_close()(fd);
}

QV_EXPORT int dup2(int oldfd, int newfd) {
  if (closes_target(oldfd, newfd)) release_before_close(newfd);
  return real_dup2()(oldfd, newfd);
}

QV_EXPORT int dup3(int oldfd, int newfd, int flags) {
  if (closes_target(oldfd, newfd)) release_before_close(newfd);
  return real_dup3()(oldfd, newfd, flags);
}
