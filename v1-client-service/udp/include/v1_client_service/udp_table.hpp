#pragma once

// Which flow carries each relayed datagram: the flow the remote endpoint already lives on,
// otherwise a flow of the same game socket with room, otherwise a new flow, within fixed limits
// per socket, per session group and per table. Plain in-memory state; each owner serializes its
// own calls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kPeersPerFlow = 64;
inline constexpr std::size_t kFlowsPerSocket = 16;
inline constexpr std::uint64_t kGroupFirstFlows = 128;
inline constexpr std::uint64_t kTableFirstFlows = 512;
inline constexpr std::uint64_t kGroupSpillFlows = 96;
inline constexpr std::uint64_t kTableSpillFlows = 480;
inline constexpr std::chrono::seconds kPeerIdle{62};
inline constexpr std::chrono::seconds kPeerLive{30};

enum class UdpFlowKind : std::uint8_t { development = 0, relay_association = 1 };

struct UdpFlowKey {
  std::array<std::uint8_t, 16> local_address{};
  std::uint16_t local_port = 0;
  std::uint16_t session_group = 0;
  std::uint8_t family = 0;
  UdpFlowKind kind = UdpFlowKind::development;
  UdpRouteIdentity route_identity{};  // relay associations only
  UdpScopeBinding scope;              // relay associations only

  friend bool operator==(const UdpFlowKey& a, const UdpFlowKey& b);
};

struct UdpFlowKeyHash {
  std::size_t operator()(const UdpFlowKey& key) const;
};
struct SocketAddressHash {
  std::size_t operator()(const api_types::SocketAddress& socket) const;
};

// Relay associations: the capture owning the peer; development routes: none.
using UdpOwnerContext = std::unique_ptr<UdpCapture>;

struct UdpFlowPeer {
  UdpOwnerContext owner;
  UdpInstant last_activity{};
  UdpCaptureBinding binding;
  bool closed = false;
};

struct UdpFlow {
  UdpFlowKey key;
  UdpInstant last_activity{};
  std::unordered_map<api_types::SocketAddress, UdpFlowPeer, SocketAddressHash> peers;
};

struct UdpFlowTable {
  std::unordered_map<UdpFlowKey, std::vector<std::uint64_t>, UdpFlowKeyHash> socket_index;
  std::unordered_map<std::uint64_t, UdpFlow> flows;
  std::unordered_map<std::uint16_t, std::uint64_t> group_counts;
};

enum class UdpFlowRefusal : std::uint8_t {
  Malformed = 0,
  TooManySockets = 1,
  TooManyRemotes = 2,
  SpillHeadroom = 3,
};
std::string_view udp_flow_refusal_name(UdpFlowRefusal refusal);

struct UdpFlowPlacement {
  api_types::SocketAddress remote;
  std::uint64_t flow_id = 0;
  bool spill = false;
};

// Whole-peer idle and live judgements on the monotonic clock, saturating at zero.
bool udp_peer_idle(UdpInstant last_activity, UdpInstant now);
bool udp_peer_live(UdpInstant last_activity, UdpInstant now);

base::Result<UdpFlowPlacement, UdpFlowRefusal> place_udp_flow(
    UdpFlowTable& table, const UdpCaptureBinding& binding, const UdpFlowKey& key,
    UdpOwnerContext owner, UdpInstant now, std::optional<std::uint64_t> previous_flow,
    std::uint64_t& flow_id_counter, std::uint64_t& issued_id_floor);

base::Result<UdpFlowPlacement, UdpFlowRefusal> place_dev_udp_flow(
    UdpFlowTable& table, const UdpCaptureBinding& binding, const UdpFlowKey& key,
    UdpOwnerContext owner, UdpInstant now, std::optional<std::uint64_t> previous_flow,
    bool& new_id_required, std::optional<std::uint64_t> offered_flow_id);

void remove_udp_flow(UdpFlowTable& table, std::uint64_t flow_id);

const UdpCaptureBinding* find_live_dev_peer(const UdpFlowTable& table, std::uint64_t flow_id,
                                            const api_types::SocketAddress& remote,
                                            UdpInstant now);

std::optional<std::uint64_t> select_socket_flow(std::unordered_map<std::uint64_t, UdpFlow>& flows,
                                                const std::vector<std::uint64_t>& socket_flows,
                                                const api_types::SocketAddress& remote,
                                                UdpInstant now);

}  // namespace quorvan::v1_client_service
