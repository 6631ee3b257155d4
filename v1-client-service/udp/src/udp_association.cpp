#include "v1_client_service/udp_association.hpp"

#include "v1_client_service/udp_flow_events.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

namespace {

std::string_view kind_name(UdpAssociationErrorKind kind) {
  switch (kind) {
    case UdpAssociationErrorKind::Association:
      return "Association";
    case UdpAssociationErrorKind::InvalidOwner:
      return "InvalidOwner";
    case UdpAssociationErrorKind::Stopped:
      return "Stopped";
    case UdpAssociationErrorKind::ChangedExitOrEndpoint:
      return "ChangedExitOrEndpoint";
    case UdpAssociationErrorKind::ChangedPeerOwner:
      return "ChangedPeerOwner";
  }
  return "InvalidOwner";
}

bool at_least_since(UdpInstant then, UdpInstant now, std::chrono::seconds span) {
  return now > then && now - then >= span;
}

// The flow a capture's relay association is placed as: its game socket, in its session group.
UdpFlowKey relay_association_key(const UdpCapture& capture, std::uint16_t session_group) {
  UdpFlowKey key;
  key.local_address = capture.local_address;
  key.local_port = capture.local_port;
  key.session_group = session_group;
  key.family = capture.family;
  key.kind = UdpFlowKind::relay_association;
  key.route_identity = capture.route_identity;
  key.scope = capture.scope;
  return key;
}

}  // namespace

std::string udp_association_refusal_text(UdpAssociationErrorKind kind,
                                         std::optional<UdpFlowRefusal> refusal) {
  std::string text = "UDP association refused: ";
  text += kind_name(kind);
  if (kind == UdpAssociationErrorKind::Association && refusal) {
    text += "(";
    text += udp_flow_refusal_name(*refusal);
    text += ")";
  }
  return text;
}

base::Result<std::uint16_t> UdpAssociationManager::next_udp_session_group() {
  return lane_.call([&]() -> base::Result<std::uint16_t> {
    if (session_group_counter_ == 0xFFFF) return base::fail("UDP session group history exhausted");
    return ++session_group_counter_;
  });
}

base::Result<UdpFlowPlacement> UdpAssociationManager::refuse(
    Gen2Scope& scope, const UdpCapture& capture, std::uint16_t session_group,
    UdpAssociationErrorKind kind, std::optional<UdpFlowRefusal> refusal) {
  post_scope_flow_event(scope, "relay_association_refused", true,
                        capture.native_record ? &capture : nullptr, std::nullopt, session_group);
  return base::fail(udp_association_refusal_text(kind, refusal));
}

base::Result<UdpFlowPlacement> UdpAssociationManager::associate_udp_capture(
    const UdpCapture& capture, std::uint16_t session_group, const UdpExitTag& exit_tag,
    const UdpRelayExitContext& exit, Gen2Scope& scope, UdpInstant now) {
  using Kind = UdpAssociationErrorKind;
  return lane_.call([&]() -> base::Result<UdpFlowPlacement> {
    if (capture.native_record && !capture_relayable(capture)) {
      return refuse(scope, capture, session_group, Kind::InvalidOwner);
    }
    if (closed_ || stopped_.contains(capture.route_identity)) {
      return refuse(scope, capture, session_group, Kind::Stopped);
    }
    if (!udp_capture_usable(capture, now)) {
      return refuse(scope, capture, session_group, Kind::InvalidOwner);
    }
    if (!admitted_.contains(capture.route_identity)) {
      if (stopped_overflow_ || admitted_.size() >= kMostRouteIdentities) {
        return refuse(scope, capture, session_group, Kind::Stopped);
      }
      admitted_.insert(capture.route_identity);
    }
    if (capture.exit_tag != exit_tag) {
      return refuse(scope, capture, session_group, Kind::ChangedExitOrEndpoint);
    }
    const auto remote = capture_remote_socket(capture.binding());
    if (!remote) return refuse(scope, capture, session_group, Kind::InvalidOwner);

    // One game socket of a route identity keeps one session group and one exit. Another socket
    // of the same identity (a game that restarts, or opens a second socket) is a flow of its own:
    // refusing it until the first socket's association idled out lost every datagram it sent for
    // a minute.
    std::optional<std::uint64_t> previous;
    for (auto& [id, flow] : flows_.flows) {
      const auto& key = flow.key;
      if (key.kind != UdpFlowKind::relay_association || key.scope != capture.scope ||
          key.route_identity != capture.route_identity || key.family != capture.family ||
          key.local_address != capture.local_address || key.local_port != capture.local_port) {
        continue;
      }
      if (key.session_group != session_group) {
        return refuse(scope, capture, session_group, Kind::ChangedExitOrEndpoint);
      }
      for (const auto& [socket, peer] : flow.peers) {
        if (!peer.owner || peer.owner->exit_tag != capture.exit_tag) {
          return refuse(scope, capture, session_group, Kind::ChangedExitOrEndpoint);
        }
      }
      const auto held = flow.peers.find(*remote);
      if (held == flow.peers.end()) continue;
      const auto& peer = held->second;
      const auto& owner = *peer.owner;
      if (peer.closed) {
        if (!(capture.flow.key_a > owner.flow.key_a)) {
          return refuse(scope, capture, session_group, Kind::ChangedPeerOwner);
        }
      } else if (owner.flow.key_a != capture.flow.key_a) {
        if (owner.flow.key_a < capture.flow.key_a) {
          previous = id;
        } else {
          return refuse(scope, capture, session_group, Kind::ChangedPeerOwner);
        }
      } else if (owner.binding() != capture.binding()) {
        if (at_least_since(peer.last_activity, now, kPeerIdle)) {
          previous = id;
        } else {
          return refuse(scope, capture, session_group, Kind::ChangedPeerOwner);
        }
      }
    }

    auto placed = place_udp_flow(
        flows_, capture.binding(), relay_association_key(capture, session_group),
        std::make_unique<UdpCapture>(capture), now, previous, flow_id_counter_, issued_id_floor_);
    if (!placed) {
      return refuse(scope, capture, session_group, Kind::Association, placed.error());
    }
    const auto id = placed->flow_id;
    if (auto stored = associations_.find(id); stored != associations_.end()) {
      auto& association = stored->second;
      if (association.session_group != session_group || association.scope != capture.scope ||
          association.route_identity != capture.route_identity ||
          association.exit_tag != capture.exit_tag) {
        return base::fail("UDP association binding changed");
      }
      association.capture = capture;
      association.exit = exit;
    } else {
      associations_.emplace(id,
                            UdpAssociation{id, session_group, capture.scope, capture.route_identity,
                                           capture.exit_tag, capture, exit});
    }
    if (capture.native_record) {
      post_scope_flow_event(scope, "relay_association", false, &capture, id, session_group);
    }
    return std::move(placed).value();
  });
}

std::optional<UdpCapture> UdpAssociationManager::find_reply_association(
    const UdpRelayReply& reply, std::uint16_t session_group, const UdpExitTag& exit_tag,
    const UdpRouteIdentity& route_identity, UdpInstant now) const {
  return lane_.call([&]() -> std::optional<UdpCapture> {
    if (reply.association_id != reply.association_id_again) return std::nullopt;
    const auto found = associations_.find(reply.association_id);
    if (found == associations_.end()) return std::nullopt;
    const auto& association = found->second;
    if (association.route_identity != route_identity || closed_ ||
        stopped_.contains(route_identity)) {
      return std::nullopt;
    }
    if (association.session_group != session_group || association.exit_tag != exit_tag) {
      return std::nullopt;
    }
    if (reply.remote.ip.v6 && reply.remote.zone != 0) return std::nullopt;
    const auto flow = flows_.flows.find(association.id);
    if (flow == flows_.flows.end()) return std::nullopt;
    const auto& key = flow->second.key;
    if (key.kind != UdpFlowKind::relay_association || key.scope != association.scope ||
        key.route_identity != association.route_identity ||
        key.session_group != association.session_group) {
      return std::nullopt;
    }
    const auto held = flow->second.peers.find(v1_data_plane::unmap_ipv4_socket(reply.remote));
    if (held == flow->second.peers.end()) return std::nullopt;
    const auto& peer = held->second;
    if (!peer.owner || peer.closed) return std::nullopt;
    if (now > peer.last_activity && std::chrono::duration_cast<std::chrono::seconds>(
                                        now - peer.last_activity) > kReplyPeerLive) {
      return std::nullopt;
    }
    const auto& owner = *peer.owner;
    if (owner.scope != association.scope || owner.route_identity != association.route_identity ||
        owner.exit_tag != exit_tag || owner.binding() != peer.binding ||
        !udp_capture_usable(owner, now) || !owner.native_record) {
      return std::nullopt;
    }
    return owner;
  });
}

std::vector<UdpAssociation> UdpAssociationManager::remove_flows(
    const std::vector<std::uint64_t>& ids) {
  std::vector<UdpAssociation> removed;
  for (const auto id : ids) {
    remove_udp_flow(flows_, id);
    if (auto found = associations_.find(id); found != associations_.end()) {
      removed.push_back(std::move(found->second));
      associations_.erase(found);
    }
  }
  return removed;
}

std::vector<UdpAssociation> UdpAssociationManager::stop_udp_route_identity(
    const UdpRouteIdentity& route_identity) {
  return lane_.call([&]() -> std::vector<UdpAssociation> {
    if (stopped_.size() < kMostRouteIdentities || stopped_.contains(route_identity)) {
      stopped_.insert(route_identity);
    } else {
      stopped_overflow_ = true;
      if (!admitted_.contains(route_identity)) return {};
      stopped_.insert(route_identity);
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, flow] : flows_.flows) {
      if (flow.key.kind == UdpFlowKind::relay_association &&
          flow.key.route_identity == route_identity) {
        ids.push_back(id);
      }
    }
    return remove_flows(ids);
  });
}

std::vector<UdpAssociation> UdpAssociationManager::expire_idle_udp_associations(UdpInstant now) {
  return lane_.call([&]() -> std::vector<UdpAssociation> {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, flow] : flows_.flows) {
      if (at_least_since(flow.last_activity, now, kAssociationIdle)) ids.push_back(id);
    }
    return remove_flows(ids);
  });
}

void UdpAssociationManager::close() {
  return lane_.call([&]() { closed_ = true; });
}

std::optional<UdpRelayExitContext> UdpAssociationManager::association_exit(
    std::uint64_t association_id) const {
  return lane_.call([&]() -> std::optional<UdpRelayExitContext> {
    const auto found = associations_.find(association_id);
    if (found == associations_.end()) return std::nullopt;
    return found->second.exit;
  });
}

std::size_t UdpAssociationManager::association_count() const {
  return lane_.call([&]() { return associations_.size(); });
}

bool UdpAssociationManager::stopped_overflow() const {
  return lane_.call([&]() { return stopped_overflow_; });
}

bool exit_session_open(const UdpExitMap& exits, const UdpExitTag& exit_tag) {
  const auto found = exits.find(exit_tag);
  if (found == exits.end()) return false;
  return !found->second.pending && found->second.sender &&
         found->second.sender->check_relay_session_open();
}

}  // namespace quorvan::v1_client_service
