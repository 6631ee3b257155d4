#pragma once

// The development route's datagram path: a datagram the development driver captured from the
// game is checked, sent at once through the relay session of its destination's exit or held
// until that exit is ready, and a relay's reply is matched to its UDP flow and handed back to
// the driver for injection. Nothing here fails: every datagram that is not carried is counted
// and dropped. Runs on the route's strand; the injection itself is a device call the caller
// makes off the runtime.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "api_types/net_address.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "base/channel.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_client_service/v1_tcp_admission.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kV1LargestDatagram = 65'507;
inline constexpr std::size_t kV1RecordHeaderBytes = 84;
inline constexpr std::size_t kV1CaptureIdentityBytes = 72;  // bytes 8..79 of a capture
inline constexpr std::size_t kV1PendingLimit = 512;
inline constexpr std::size_t kV1PendingPerDestination = 64;
inline constexpr std::size_t kV1PendingBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kV1PendingWait{3500};
inline constexpr std::size_t kV1ObservedLimit = 4096;
inline constexpr std::size_t kV1UdpFlowLimit = 512;
// A UDP flow nothing was sent on or received for this long is let go.
inline constexpr std::chrono::seconds kV1UdpFlowIdle{60};
inline constexpr const char* kUdpReplyTooLarge = "UDP reply too large";
inline constexpr const char* kUdpReplyInjectionFailed = "UDP reply injection failed: ";

using V1CaptureIdentity = std::array<std::uint8_t, kV1CaptureIdentityBytes>;
using V1Clock = std::chrono::steady_clock;

struct V1Datagram {
  api_types::SocketAddress destination;
  V1CaptureIdentity identity{};
  std::vector<std::uint8_t> payload;
  V1Clock::time_point queued_at{};
};

// Only ever incremented.
struct V1DatagramCounters {
  std::uint64_t dropped = 0;
  std::uint64_t sent = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t replies_injected = 0;
  std::uint64_t reply_injection_failures = 0;
  std::uint64_t replies_without_flow = 0;
  std::uint64_t unusable_destinations = 0;
  std::uint64_t refused_destinations = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t expired = 0;
  std::uint64_t cleared = 0;  // still queued when the route ended
  // The flow table's reasons.
  std::uint64_t flow_limit = 0;
  std::uint64_t flow_key_unavailable = 0;
  // The relay send's reasons.
  std::uint64_t relay_queue_full = 0;
  std::uint64_t relay_unavailable = 0;
};

// Adds to the status counters what `counters` gained since `reported`, which then catches up:
// the status keeps counting across the route's processes.
void report_v1_datagram_counters(const V1DatagramCounters& counters, V1DatagramCounters& reported,
                                 api_types::V1ServiceDiagnostics& diagnostics);

// The destination of a datagram as the queue and the observed-address sets key it.
using V1DestinationKey = std::pair<std::array<std::uint8_t, 17>, std::uint16_t>;
V1DestinationKey v1_destination_key(const api_types::SocketAddress& address);

// The route's UDP flows: one per game socket and destination, each with the flow id its relay
// session knows it by and the capture identity its replies are injected with.
class V1UdpFlowTable {
 public:
  struct Flow {
    std::uint64_t id = 0;
    api_types::SocketAddress destination;
    V1CaptureIdentity identity{};
    std::string region_key;
    v1_data_plane::ExitSessionHandle session;
    V1Clock::time_point last_used{};
  };
  enum class Refusal : std::uint8_t { flow_limit, key_unavailable };

  // The flow of a captured datagram on `exit`, made when there is none. A flow whose exit
  // changed is let go (its id with it: `released` receives it) and made again.
  base::Result<Flow*, Refusal> open_udp_flow(const V1Datagram& datagram,
                                             const v1_data_plane::ExitAssignment& exit,
                                             V1Clock::time_point now, const FlowKeySource& keys,
                                             V1TcpFlows& tcp, std::vector<Flow>& released);
  // The flow a relay reply belongs to: its id, from the session that carries the flow, and from
  // the destination the flow sends to; none otherwise.
  Flow* find_reply_flow(std::uint64_t flow_id, const v1_data_plane::ExitSession* from,
                        const api_types::SocketAddress& source, V1Clock::time_point now);
  // Takes out the flows idle for `idle` or longer (every flow with a zero limit).
  std::vector<Flow> take_idle(V1Clock::time_point now, std::chrono::nanoseconds idle,
                              V1TcpFlows& tcp);
  std::size_t size() const { return flows_.size(); }

 private:
  using SocketKey = std::array<std::uint8_t, 40>;  // family, ports and both addresses
  static SocketKey socket_key(const V1CaptureIdentity& identity);
  std::map<std::uint64_t, Flow> flows_;
  std::map<SocketKey, std::uint64_t> by_socket_;
};

// The waiting datagrams of one route, oldest first.
struct V1PendingDatagrams {
  std::deque<V1Datagram> queue;
  std::map<V1DestinationKey, std::size_t> per_destination;
  std::size_t bytes = 0;
};

// The service-frame receiver: what each relay session of the route delivered, with the session
// it came from (a reply is matched only to flows that session carries). Every receiver shares
// `waker`, the route loop's.
struct V1SessionDatagrams {
  using Receiver = base::BoundedQueue<v1_data_plane::ReceivedDatagram>::Receiver;
  struct Entry {
    v1_data_plane::ExitSessionHandle session;
    std::shared_ptr<Receiver> receiver;
  };
  // Owns `entries`: relay sessions are added from the route-set commands' connections while the
  // route loop takes from them on its own executor.
  ScopeLane lane;
  std::vector<Entry> entries;
  std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();

  void add(v1_data_plane::ExitSessionHandle session, Receiver receiver);
  // Up to `limit` received datagrams from each session, sessions in the order they were added;
  // a session whose receiver has ended is let go.
  std::vector<std::pair<v1_data_plane::ExitSessionHandle, v1_data_plane::ReceivedDatagram>> take(
      std::size_t limit);
};

// Everything the datagram path keeps for one armed route.
struct V1DatagramPath {
  V1UdpFlowTable flows;
  V1PendingDatagrams pending;
  V1DatagramCounters counters;
  std::set<V1DestinationKey> sent_to;
  std::set<V1DestinationKey> reply_sources;
  FlowKeySource keys;
  V1TcpFlows* tcp = nullptr;  // whose keys UDP flow ids must not take
  std::function<V1Clock::time_point()> now = [] { return V1Clock::now(); };
};

void handle_v1_captured_datagram(std::span<const std::uint8_t> record,
                                 v1_data_plane::RouteSet& route_set, V1DatagramPath& path);
void queue_v1_pending_datagram(V1Datagram datagram, V1DatagramPath& path,
                               v1_data_plane::RouteSet& route_set);
void drain_v1_pending_datagrams(V1DatagramPath& path, v1_data_plane::RouteSet& route_set);
void send_v1_datagram(V1Datagram datagram, const v1_data_plane::ExitAssignment& exit,
                      v1_data_plane::RouteSet& route_set, V1DatagramPath& path);

// The capture identity a record carries (its bytes 8..79), or none when it is shorter than a
// record's header.
std::optional<V1CaptureIdentity> v1_capture_identity(std::span<const std::uint8_t> record);
// The driver's injection record of `payload` for the game socket and destination `identity`
// names.
std::vector<std::uint8_t> v1_injection_record(const V1CaptureIdentity& identity,
                                              std::span<const std::uint8_t> payload);

// A reply ready for the driver: the injection record and where it came from.
struct V1PreparedReply {
  std::vector<std::uint8_t> record;
  api_types::SocketAddress source;
};
// The injection record of a relay reply from the session `from`, or none (counted) when it has
// no flow or is too large.
std::optional<V1PreparedReply> prepare_v1_udp_reply(const v1_data_plane::ReceivedDatagram& reply,
                                                    const v1_data_plane::ExitSession* from,
                                                    V1DatagramPath& path);
// Counts the driver's answer (a Windows error code) to an injection.
void note_v1_udp_injection(std::uint32_t code, const api_types::SocketAddress& source,
                           V1DatagramPath& path, v1_data_plane::RouteSet& route_set);
// The whole reply step with the injection done in place: the error value, for a caller that
// logs it, or none.
using V1ReplyInjector = std::function<std::uint32_t(std::span<const std::uint8_t>)>;
std::optional<std::string> inject_v1_udp_reply(const v1_data_plane::ReceivedDatagram& reply,
                                               const v1_data_plane::ExitSession* from,
                                               V1DatagramPath& path,
                                               v1_data_plane::RouteSet& route_set,
                                               const V1ReplyInjector& inject);

// Lets idle flows go (`idle` 0 lets every flow go): each is told to its relay session and retired
// from the route set. At the route's end the held datagrams go too.
void release_v1_udp_flows(V1DatagramPath& path, v1_data_plane::RouteSet& route_set,
                          std::chrono::nanoseconds idle);
void clear_v1_pending_datagrams(V1DatagramPath& path);

}  // namespace quorvan::v1_client_service
