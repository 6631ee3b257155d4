#include "platform/model/engine_socket_events.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/little_endian.hpp"
#include "frame_socket.hpp"
#include "platform/model/classify_wire.hpp"
#include "platform/files/file_handle.hpp"
#include "platform/files/machine_root.hpp"
#include "socket_io.hpp"

namespace quorvan::platform {

namespace wire = classify_wire;

namespace {

constexpr std::int64_t kExchangeMs = 2000;
// Connections to the door kept between events: a connection carried for a game tells several
// events, and many connections run at once.
constexpr std::size_t kKeptConnections = 8;

// The door's connections this process keeps, each for the door at its path (the machine root
// a test names may change between events). The door names the asker by the connection's
// credentials, whichever connection carries the event.
class KeptConnections {
 public:
  // A kept connection to the door at `path`, or an invalid handle when none is kept.
  FileHandle take(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path != path_) {
      kept_.clear();
      path_ = path;
    }
    if (kept_.empty()) return FileHandle();
    FileHandle connection = std::move(kept_.back());
    kept_.pop_back();
    return connection;
  }
  void give_back(const std::string& path, FileHandle connection) {
    std::lock_guard lock(mutex_);
    if (path == path_ && kept_.size() < kKeptConnections) kept_.push_back(std::move(connection));
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::vector<FileHandle> kept_;
};

KeptConnections& kept_connections() {
  static KeptConnections kept;
  return kept;
}

enum class Exchange { answered, unanswered, broken };

// One event over `fd`: the answer's head and record. Unanswered when the door closed the
// connection before any byte of an answer (a kept connection the door let go meanwhile).
Exchange exchange(int fd, const std::uint8_t (&request)[wire::kSocketEventBytes],
                  std::uint8_t (&reply)[wire::kSocketAnswerBytes],
                  std::vector<std::uint8_t>& record) {
  const std::int64_t deadline = detail::monotonic_ms() + kExchangeMs;
  if (const int sent = detail::send_all(fd, request, sizeof request, deadline); sent != 0) {
    return sent == EPIPE || sent == ECONNRESET ? Exchange::unanswered : Exchange::broken;
  }
  std::size_t got = 0;
  if (const int read =
          detail::recv_at_least(fd, reply, sizeof reply, sizeof reply, deadline, got);
      read != 0) {
    return got == 0 && (read == EPIPE || read == ECONNRESET) ? Exchange::unanswered
                                                             : Exchange::broken;
  }
  if (!std::equal(wire::kSocketAnswerTag.begin(), wire::kSocketAnswerTag.end(), reply)) {
    return Exchange::broken;
  }
  const auto length = base::load_le<std::uint16_t>(reply + wire::kRecordLengthAt);
  if (length > wire::kMaxRecord) return Exchange::broken;
  record.resize(length);
  if (length != 0 && detail::recv_all(fd, record.data(), length, deadline) != 0) {
    return Exchange::broken;
  }
  return Exchange::answered;
}

}  // namespace

base::Result<SocketEventAnswer> tell_engine_socket_event(const SocketEvent& event) {
  const std::string unreachable = kEngineNotReachable;
  auto path = object_socket_path(wire::kFolder, wire::kLeaf, false);
  if (!path) return base::fail(unreachable);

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

  std::uint8_t reply[wire::kSocketAnswerBytes] = {};
  SocketEventAnswer answer;
  // A kept connection first; one the door let go, or none kept, gives way to a new one.
  FileHandle connection = kept_connections().take(*path);
  Exchange told = Exchange::unanswered;
  if (connection.valid()) told = exchange(connection.get(), request, reply, answer.record);
  if (told == Exchange::unanswered) {
    auto connected = connect_unix(*path);
    if (!connected) return base::fail(unreachable);
    connection = FileHandle(*connected);
    told = exchange(connection.get(), request, reply, answer.record);
  }
  if (told != Exchange::answered) return base::fail(unreachable);
  // The door keeps a connection whose event it took; one it refused it closes.
  if (reply[4] != 0) return base::fail(std::string("filtering engine refused the socket event"));
  kept_connections().give_back(*path, std::move(connection));
  answer.taken = true;
  answer.endpoint = base::load_le<std::uint64_t>(reply + wire::kAnswerEndpointAt);
  return answer;
}

}  // namespace quorvan::platform
