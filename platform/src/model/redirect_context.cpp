/*
 * Asks a local service, over a Unix socket found under the machine root, for the redirect context
 * of an accepted connection. The query identifies the connection by both endpoints, read from the
 * socket itself. The answer is a fixed head with an error code and a length, then that many bytes.
 * An unreachable service or a wrong head counts as not supported, while an error code in the head
 * goes to the caller unchanged.
 */
#include "platform/model/redirect_context.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/little_endian.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"
#include "served_name.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {

namespace {

namespace wire = classify_wire;

// The deadline is set anew for the query, the head and the body, so the three together may take up
// to 6000 ms.
constexpr std::int64_t kAnswerMs = 2000;

// Family, address and port of a socket address, in the query's form.
bool put_endpoint(const sockaddr_storage& address, std::uint8_t& family, std::uint8_t* at16,
                  std::uint16_t& port) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    family = 4;
    // Fills 4 of the 16 bytes; the rest keep the zeros the query was initialised with.
    std::memcpy(at16, &in->sin_addr, 4);
    port = ntohs(in->sin_port);
    return true;
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    family = 6;
    std::memcpy(at16, &in6->sin6_addr, 16);
    port = ntohs(in6->sin6_port);
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::vector<std::uint8_t>, std::uint32_t> query_wfp_redirect_context(
    SocketHandle accepted) {
  sockaddr_storage peer{};
  sockaddr_storage own{};
  socklen_t peer_length = sizeof peer;
  socklen_t own_length = sizeof own;
  if (::getpeername(accepted.native, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::getsockname(accepted.native, reinterpret_cast<sockaddr*>(&own), &own_length) != 0) {
    return base::fail(win32::kInvalidHandle);
  }
  // Layout after the tag: family at 4, protocol at 5, peer port at 6, peer address at 8 to 23, own
  // port at 24, own address from 28.
  std::uint8_t query[wire::kQueryBytes] = {};
  std::copy(wire::kRedirectQueryTag.begin(), wire::kRedirectQueryTag.end(), query);
  std::uint8_t family = 0;
  std::uint8_t own_family = 0;
  std::uint16_t peer_port = 0;
  std::uint16_t own_port = 0;
  if (!put_endpoint(peer, family, query + 8, peer_port) ||
      !put_endpoint(own, own_family, query + 28, own_port) || family != own_family) {
    return base::fail(win32::kNotSupported);
  }
  query[4] = family;
  query[5] = IPPROTO_TCP;
  // The ports are in host order by now, so the stored bytes are little-endian on every machine.
  base::store_le<std::uint16_t>(query + 6, peer_port);
  base::store_le<std::uint16_t>(query + 24, own_port);

  auto path = object_socket_path(wire::kFolder, wire::kLeaf);
  if (!path) return base::fail(win32::kNotSupported);
  FileHandle door(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!door.valid() || connect_unix_at(door.get(), *path) != 0) {
    return base::fail(win32::kNotSupported);
  }
  std::uint8_t head[wire::kRedirectAnswerBytes];
  if (detail::send_all(door.get(), query, sizeof query, detail::monotonic_ms() + kAnswerMs) != 0 ||
      detail::recv_all(door.get(), head, sizeof head, detail::monotonic_ms() + kAnswerMs) != 0 ||
      !std::equal(wire::kRedirectAnswerTag.begin(), wire::kRedirectAnswerTag.end(), head)) {
    return base::fail(win32::kNotSupported);
  }
  if (const auto error = base::load_le<std::uint32_t>(head + 4); error != 0) {
    return base::fail(error);
  }
  const auto length = base::load_le<std::uint16_t>(head + 8);
  // Checked before the buffer is allocated and before the body is read.
  if (length > wire::kMaxRedirectContext) return base::fail(win32::kInvalidData);
  std::vector<std::uint8_t> context(length);
  // A zero length is a valid, empty context and needs no further read.
  if (length != 0 && detail::recv_all(door.get(), context.data(), length,
                                      detail::monotonic_ms() + kAnswerMs) != 0) {
    return base::fail(win32::kInvalidData);
  }
  return context;
}

}  // namespace quorvan::platform
