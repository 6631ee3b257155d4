#include "platform/engine_socket_events.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "frame_socket.hpp"
#include "platform/classify_wire.hpp"
#include "platform/file_handle.hpp"
#include "platform/machine_root.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {

namespace wire = classify_wire;

namespace {

constexpr std::int64_t kExchangeMs = 2000;

}  // namespace

base::Result<SocketEventAnswer> tell_engine_socket_event(const SocketEvent& event) {
  const std::string unreachable = kEngineNotReachable;
  auto path = object_socket_path(wire::kFolder, wire::kLeaf, false);
  if (!path) return base::fail(unreachable);
  auto connected = connect_unix(*path);
  if (!connected) return base::fail(unreachable);
  const FileHandle fd(*connected);

  std::uint8_t request[wire::kSocketEventBytes] = {};
  std::copy(wire::kSocketEventTag.begin(), wire::kSocketEventTag.end(), request);
  const ConnectQuery& s = event.socket;
  request[4] = static_cast<std::uint8_t>(s.family);
  request[5] = s.protocol;
  base::store_le<std::uint16_t>(request + 6, s.local_port);
  std::copy(s.local.begin(), s.local.end(), request + 8);
  base::store_le<std::uint16_t>(request + 24, s.remote_port);
  std::copy(s.remote.begin(), s.remote.end(), request + 28);
  request[wire::kEventAt] = event.event;
  base::store_le<std::uint64_t>(request + wire::kEndpointAt, event.endpoint);
  base::store_le<std::uint64_t>(request + wire::kParentAt, event.parent);
  const std::int64_t deadline = detail::monotonic_ms() + kExchangeMs;
  std::uint8_t reply[wire::kSocketAnswerBytes] = {};
  if (detail::send_all(fd.get(), request, sizeof request, deadline) != 0 ||
      detail::recv_all(fd.get(), reply, sizeof reply, deadline) != 0 ||
      !std::equal(wire::kSocketAnswerTag.begin(), wire::kSocketAnswerTag.end(), reply)) {
    return base::fail(unreachable);
  }
  if (reply[4] != 0) return base::fail(std::string("filtering engine refused the socket event"));
  SocketEventAnswer answer;
  answer.taken = true;
  answer.endpoint = base::load_le<std::uint64_t>(reply + wire::kAnswerEndpointAt);
  const auto length = base::load_le<std::uint16_t>(reply + wire::kRecordLengthAt);
  if (length > wire::kMaxRecord) return base::fail(unreachable);
  answer.record.resize(length);
  if (length != 0 && detail::recv_all(fd.get(), answer.record.data(), length, deadline) != 0) {
    return base::fail(unreachable);
  }
  return answer;
}

}  // namespace quorvan::platform
