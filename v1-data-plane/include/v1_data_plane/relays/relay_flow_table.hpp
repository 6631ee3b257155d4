#pragma once

// The flows one relay session carries: active stream flows, the ids its datagrams used, every id
// that has ended (never admitted again), the ids whose end the relay must still hear of, and the
// first-send records of datagram round trips. One id space for streams and datagrams.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <set>
#include <utility>

#include "api_types/net_address.hpp"
#include "api_types/relay_wire.hpp"
#include "base/result.hpp"
#include "v1_data_plane/relays/relay_stream.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::size_t kMaxStreamFlows = 256;
inline constexpr std::size_t kMaxDatagramFlows = 128;
inline constexpr std::size_t kMaxRetiredFlows = 65'536;
inline constexpr std::size_t kMaxFirstSendRecords = 2048;

// The game's side of a stream flow as the session sees it; dropping it closes the game's
// connection and ends its tasks. Nothing here waits.
class LocalStreamSide {
 public:
  virtual ~LocalStreamSide() = default;
  // Nothing when the delivery queue is full or closed; otherwise how many of the bytes the game
  // took at once, which count as consumed now (the rest are reported consumed once written).
  virtual std::optional<std::size_t> deliver(std::span<const std::uint8_t> bytes) = 0;
  virtual bool deliver_end() = 0;
  // Returns send-window room for bytes the relay acknowledged.
  virtual void release_window(std::uint64_t bytes) = 0;
  // Closes the game's connection abortively (a reset), for a flow that did not end cleanly.
  virtual void abort() = 0;
  // The bytes of a game read the session has queued, whose buffer the side may read into again.
  virtual void reuse_read_buffer(api_types::Bytes) {}
};

struct StreamFlow {
  api_types::SocketAddress destination;
  RelayStream stream;
  std::chrono::steady_clock::time_point opened_at{};
  std::uint64_t generation_at_open = 0;
  std::optional<std::chrono::steady_clock::time_point> first_data_at;
  bool round_trip_sampled = false;
  std::chrono::steady_clock::time_point last_progress{};
  std::shared_ptr<LocalStreamSide> local;
};

struct FirstSend {
  std::optional<std::chrono::steady_clock::time_point> sent_at;  // cleared once timed
  std::uint64_t generation = 0;
};

// An IPv4-mapped IPv6 address becomes the IPv4 address with the same port.
api_types::SocketAddress canonical_address(const api_types::SocketAddress& address);

class RelayFlowTable {
 public:
  // "flow ID reused or flow limit reached" for id 0, an id in use or retired, a full table, or
  // once 65 536 ids are retired.
  base::Result<StreamFlow*> admit_stream(std::uint64_t id, StreamFlow flow);
  // False (the datagram is dropped) for an id that is a stream, retired, or a new id past 128.
  bool admit_datagram_flow(std::uint64_t id);
  // Ends a flow: out of the active sets, into the retired ids (and the pending resets when this
  // side ended it). False when the id was neither a stream nor a datagram flow.
  bool close_flow(std::uint64_t id, bool reset);

  StreamFlow* stream(std::uint64_t id);
  const std::map<std::uint64_t, StreamFlow>& streams() const { return streams_; }
  const std::set<std::uint64_t>& datagram_flows() const { return datagram_flows_; }
  bool retired(std::uint64_t id) const { return retired_.count(id) != 0; }

  // Up to `limit` pending reset ids in set order; `sent` removes one once its Reset is queued.
  std::vector<std::uint64_t> pending_resets(std::size_t limit) const;
  void reset_sent(std::uint64_t id) { pending_resets_.erase(id); }
  // Every retired id is told again to a new primary.
  void owe_resets_for_retired() { pending_resets_.insert(retired_.begin(), retired_.end()); }

  // A record stays for the life of the session; none is added past 2048.
  void note_first_send(std::uint64_t flow, const api_types::SocketAddress& to,
                       std::chrono::steady_clock::time_point at, std::uint64_t generation);
  FirstSend* first_send(std::uint64_t flow, const api_types::SocketAddress& from);

  // Drops every stream (session stop); datagram ids go too.
  void drop_all();
  // Drops every stream alone.
  void drop_streams() { streams_.clear(); }

 private:
  static bool address_less(const api_types::SocketAddress& a, const api_types::SocketAddress& b);
  struct KeyLess {
    bool operator()(const std::pair<std::uint64_t, api_types::SocketAddress>& a,
                    const std::pair<std::uint64_t, api_types::SocketAddress>& b) const;
  };

  std::map<std::uint64_t, StreamFlow> streams_;
  std::set<std::uint64_t> datagram_flows_;
  std::set<std::uint64_t> retired_;
  std::set<std::uint64_t> pending_resets_;
  std::map<std::pair<std::uint64_t, api_types::SocketAddress>, FirstSend, KeyLess> first_sends_;
};

}  // namespace quorvan::v1_data_plane
