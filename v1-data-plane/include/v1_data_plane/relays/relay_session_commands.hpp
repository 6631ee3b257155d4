#pragma once

// The contract through which everything reaches a relay session: the commands of its bounded
// queue (512), the one-shot reply slots of those that answer, and the description of an offered
// path. Only the session task changes the session; the rest sends it these. Brings in Asio: only
// the session code, the path tasks and their tests include it.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/relay_wire.hpp"
#include "api_types/backend/route_claims.hpp"
#include "base/result.hpp"
#include "v1_data_plane/route_sets/route_set_path_recovery.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;

inline constexpr std::size_t kSessionCommandQueueDepth = 512;
inline constexpr const char* kChannelClosed = "channel closed";

class PathTransport;

// What an offer says of the path it brings.
struct PathDescription {
  api_types::V1RouteClaims claims;
  std::optional<std::string> interface_id;
  // The relay list again, shared with every datagram the path delivers.
  std::shared_ptr<const std::vector<std::string>> relay_path;
};

// A one-shot answer. A slot dropped without an answer (its command was never handled because the
// session ended) closes, and the waiting side reads "channel closed".
template <class T>
class ReplySlot {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
  ReplySlot() = default;
  explicit ReplySlot(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ReplySlot(ReplySlot&& other) noexcept : channel_(std::move(other.channel_)) {}
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      abandon();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { abandon(); }

  // A receiver that has gone is no one's concern.
  void send(T value) {
    if (!channel_) return;
    // Not closed after the answer: a closed channel no longer hands out what it holds.
    (void)channel_->try_send(boost::system::error_code{}, std::optional<T>(std::move(value)));
    channel_.reset();
  }

 private:
  void abandon() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<Channel> channel_;
};

// Frames and the end of a path, from its reader and writer tasks.
struct PathFrame {
  std::uint64_t path_id = 0;
  api_types::Bytes frame;  // as read_relay_frame returned it
};
struct PathClosed {
  std::uint64_t path_id = 0;
};

// One event of the game's side of a stream flow: `read_in_ring` is data the pipe read straight
// into the stream's ring behind what is queued, `count` bytes of it.
enum class LocalEventKind : std::uint8_t { data, end, consumed, end_written, abort, read_in_ring };

struct ActiveFlows {
  ReplySlot<std::set<std::uint64_t>> reply;
};
struct AttachPath {
  std::shared_ptr<PathTransport> transport;
  PathDescription description;
  bool answers_request = false;
  std::uint64_t request_id = 0;
  ReplySlot<base::Status> reply;
};
struct PathOffer {
  std::uint64_t request_id = 0;
  std::uint64_t ticket_time = 0;
  ReplySlot<base::Result<PathRequestKind>> reply;
};
struct PathRequestFailed {
  std::uint64_t request_id = 0;
  std::string reason;
};
struct OpenFlow {
  api_types::SocketAddress destination;
  std::optional<asio::ip::tcp::socket> connection;  // the game's local TCP connection
  std::uint64_t flow_id = 0;
  ReplySlot<base::Status> reply;
};
struct SendDatagram {
  std::uint64_t flow_id = 0;
  std::uint64_t endpoint_id = 0;
  api_types::SocketAddress destination;
  api_types::Bytes payload;
};
struct AbortFlow {
  std::uint64_t flow_id = 0;
};
struct DetachPath {
  std::string path_id;  // the ticket session id of the path
};
struct SetOptimizeRequested {
  bool requested = false;
};
struct Shutdown {
  ReplySlot<base::Status> reply;
};
// The loop's own wake for a due tick while it waits for commands; it carries nothing.
struct TickDue {};
struct LocalStreamEvent {
  std::uint64_t flow_id = 0;
  LocalEventKind kind = LocalEventKind::data;
  api_types::Bytes bytes;  // data
  std::uint64_t count = 0;  // consumed, read_in_ring
};

using SessionCommand =
    std::variant<ActiveFlows, AttachPath, PathOffer, PathRequestFailed, OpenFlow, SendDatagram,
                 AbortFlow, DetachPath, SetOptimizeRequested, Shutdown, PathFrame, PathClosed,
                 LocalStreamEvent, TickDue>;

using SessionCommandChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, SessionCommand)>;

}  // namespace quorvan::v1_data_plane
