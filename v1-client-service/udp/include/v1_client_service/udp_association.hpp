#pragma once

// A scope's relay associations: which captured datagram may use which relay binding. Hands out
// UDP session groups, admits a bounded number of route identities, places each relayable capture
// in the scope's flow table, finds the capture a relay reply belongs to and removes associations
// when their identity stops or they fall idle. One lock guards everything, the flow table
// included; events are posted under it (manager lock, then the scope's event lock).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_capture.hpp"
#include "v1_client_service/udp_table.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kMostRouteIdentities = 64;
inline constexpr std::chrono::seconds kAssociationIdle{60};
inline constexpr std::chrono::seconds kReplyPeerLive{29};

// Where an associated datagram goes: the relay session's send side. Implemented over the relay
// session handle where the relay client is in reach, and by tests and benchmarks.
class UdpExitSender {
 public:
  virtual ~UdpExitSender() = default;
  // True when the datagram was queued for the relay.
  virtual bool send_relay_datagram(std::uint64_t flow_id, std::uint64_t endpoint_id,
                                   const api_types::SocketAddress& destination,
                                   std::vector<std::uint8_t> payload) = 0;
  virtual bool check_relay_session_open() const = 0;
};

struct UdpRelayExitContext {
  std::string exit_id;
  std::string ingress;
  std::shared_ptr<UdpExitSender> sender;
};

struct UdpAssociation {
  std::uint64_t id = 0;
  std::uint16_t session_group = 0;
  UdpScopeBinding scope;
  UdpRouteIdentity route_identity{};
  UdpExitTag exit_tag{};
  UdpCapture capture;
  UdpRelayExitContext exit;
};

enum class UdpAssociationErrorKind : std::uint8_t {
  Association,
  InvalidOwner,
  Stopped,
  ChangedExitOrEndpoint,
  ChangedPeerOwner,
};
// "UDP association refused: <kind>", with the flow table's refusal in parentheses for
// `Association`.
std::string udp_association_refusal_text(UdpAssociationErrorKind kind,
                                         std::optional<UdpFlowRefusal> refusal = std::nullopt);

// A datagram the relay returned: the association id it names (twice on the wire) and the remote
// endpoint it came from.
struct UdpRelayReply {
  std::uint64_t association_id = 0;
  std::uint64_t association_id_again = 0;
  api_types::SocketAddress remote;
};

class UdpAssociationManager {
 public:
  UdpAssociationManager() = default;
  UdpAssociationManager(const UdpAssociationManager&) = delete;
  UdpAssociationManager& operator=(const UdpAssociationManager&) = delete;

  base::Result<std::uint16_t> next_udp_session_group();
  base::Result<UdpFlowPlacement> associate_udp_capture(const UdpCapture& capture,
                                                       std::uint16_t session_group,
                                                       const UdpExitTag& exit_tag,
                                                       const UdpRelayExitContext& exit,
                                                       Gen2Scope& scope, UdpInstant now);
  std::optional<UdpCapture> find_reply_association(const UdpRelayReply& reply,
                                                   std::uint16_t session_group,
                                                   const UdpExitTag& exit_tag,
                                                   const UdpRouteIdentity& route_identity,
                                                   UdpInstant now) const;
  std::vector<UdpAssociation> stop_udp_route_identity(const UdpRouteIdentity& route_identity);
  std::vector<UdpAssociation> expire_idle_udp_associations(UdpInstant now);

  // Set by the scope's worker; refuses every capture and matches no reply.
  void close();
  // The exit context an association was made with, for the worker's send.
  std::optional<UdpRelayExitContext> association_exit(std::uint64_t association_id) const;
  std::size_t association_count() const;
  bool stopped_overflow() const;

 private:
  base::Result<UdpFlowPlacement> refuse(Gen2Scope& scope, const UdpCapture& capture,
                                        std::uint16_t session_group, UdpAssociationErrorKind kind,
                                        std::optional<UdpFlowRefusal> refusal = std::nullopt);
  std::vector<UdpAssociation> remove_flows(const std::vector<std::uint64_t>& ids);

  // Owns the members below: the scope's worker and the host's stops and reads reach it.
  ScopeLane lane_;
  std::map<std::uint64_t, UdpAssociation> associations_;
  std::uint64_t flow_id_counter_ = 0;
  UdpFlowTable flows_;
  std::set<UdpRouteIdentity> stopped_;
  std::set<UdpRouteIdentity> admitted_;
  std::uint64_t issued_id_floor_ = 0;
  bool closed_ = false;
  bool stopped_overflow_ = false;
  std::uint16_t session_group_counter_ = 0;
};

// The route selection's exits by their 16-byte tag.
struct UdpExitEntry {
  bool pending = false;
  std::shared_ptr<UdpExitSender> sender;
};
using UdpExitMap = std::map<UdpExitTag, UdpExitEntry>;
bool exit_session_open(const UdpExitMap& exits, const UdpExitTag& exit_tag);

}  // namespace quorvan::v1_client_service
