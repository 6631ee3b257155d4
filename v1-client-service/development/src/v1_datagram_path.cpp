#include "v1_client_service/v1_datagram_path.hpp"

#include <algorithm>

#include "base/little_endian.hpp"
#include "v1_data_plane/relays/relay_flow_table.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"

namespace quorvan::v1_client_service {

namespace {

namespace dp = v1_data_plane;

constexpr std::uint32_t kRecordHeaderWord = 0x00540004;
constexpr std::size_t kFamilyAt = 8;
constexpr std::size_t kDestinationPortAt = 46;
constexpr std::size_t kDestinationAddressAt = 64;
constexpr std::size_t kPayloadLengthAt = 80;

void drop(V1DatagramPath& path, std::uint64_t V1DatagramCounters::*reason) {
  path.counters.dropped += 1;
  path.counters.*reason += 1;
}

const dp::RelayExitSession* relay_of(const dp::ExitSessionHandle& session) {
  return dynamic_cast<const dp::RelayExitSession*>(session.get());
}

void let_flow_go(const V1UdpFlowTable::Flow& flow, dp::RouteSet& route_set) {
  if (const auto* relay = relay_of(flow.session)) (void)relay->handle().try_abort_flow(flow.id);
  dp::retire_flow(route_set, flow.id);
}

// Takes a datagram out of the queue's books (it has been sent, refused or expired).
void leave_queue(V1PendingDatagrams& pending, const V1Datagram& datagram) {
  const auto key = v1_destination_key(datagram.destination);
  if (auto it = pending.per_destination.find(key); it != pending.per_destination.end()) {
    if (--it->second == 0) pending.per_destination.erase(it);
  }
  pending.bytes -= std::min(pending.bytes, datagram.payload.size());
}

}  // namespace

void V1SessionDatagrams::add(dp::ExitSessionHandle session, Receiver receiver) {
  lane.call([&] {
    entries.push_back({std::move(session), std::make_shared<Receiver>(std::move(receiver))});
  });
}

std::vector<std::pair<dp::ExitSessionHandle, dp::ReceivedDatagram>> V1SessionDatagrams::take(
    std::size_t limit) {
  auto sessions = lane.call([this] {
    std::erase_if(entries, [](const Entry& entry) { return entry.receiver->ended(); });
    return entries;
  });
  std::vector<std::pair<dp::ExitSessionHandle, dp::ReceivedDatagram>> taken;
  for (const auto& entry : sessions) {
    for (std::size_t n = 0; n < limit; ++n) {
      auto datagram = entry.receiver->try_receive();
      if (!datagram) break;
      taken.emplace_back(entry.session, std::move(*datagram));
    }
  }
  return taken;
}

void report_v1_datagram_counters(const V1DatagramCounters& counters, V1DatagramCounters& reported,
                                 api_types::V1ServiceDiagnostics& diagnostics) {
  using C = V1DatagramCounters;
  auto& reasons = diagnostics.udp_drop_reasons;
  const std::pair<std::uint64_t C::*, std::uint64_t*> fed[] = {
      {&C::sent, &diagnostics.udp_datagrams_sent},
      {&C::dropped, &diagnostics.udp_datagrams_dropped},
      {&C::replies_injected, &diagnostics.udp_returns_injected},
      {&C::replies_without_flow, &diagnostics.udp_returns_unmatched},
      {&C::reply_injection_failures, &diagnostics.udp_injection_failures},
      {&C::unusable_destinations, &reasons.malformed},
      {&C::refused_destinations, &reasons.route_refused},
      {&C::queue_full, &reasons.hold_overflow},
      {&C::expired, &reasons.hold_expired},
      {&C::cleared, &reasons.hold_cleared},
      {&C::flow_limit, &reasons.too_many_remotes},
      {&C::flow_key_unavailable, &reasons.too_many_remotes},
      {&C::relay_queue_full, &reasons.session_queue_full},
      {&C::relay_unavailable, &reasons.session_unavailable},
  };
  for (const auto& [counter, field] : fed) *field += counters.*counter - reported.*counter;
  reported = counters;
}

V1DestinationKey v1_destination_key(const api_types::SocketAddress& address) {
  return {dp::peer_key(address.ip), address.port};
}

V1UdpFlowTable::SocketKey V1UdpFlowTable::socket_key(const V1CaptureIdentity& identity) {
  // The family, the game's and the destination's ports and addresses (capture bytes 8, 44..79):
  // the flow handle and interface may change while the game's socket and destination do not.
  SocketKey key{};
  key[0] = identity[0];
  std::copy(identity.begin() + (44 - 8), identity.end(), key.begin() + 4);
  return key;
}

base::Result<V1UdpFlowTable::Flow*, V1UdpFlowTable::Refusal> V1UdpFlowTable::open_udp_flow(
    const V1Datagram& datagram, const dp::ExitAssignment& exit, V1Clock::time_point now,
    const FlowKeySource& keys, V1TcpFlows& tcp, std::vector<Flow>& released) {
  const auto key = socket_key(datagram.identity);
  if (auto known = by_socket_.find(key); known != by_socket_.end()) {
    auto& flow = flows_.at(known->second);
    if (flow.session == exit.session) {
      flow.identity = datagram.identity;  // the latest capture names the socket for replies
      flow.last_used = now;
      return &flow;
    }
    released.push_back(std::move(flow));
    tcp.udp_keys.erase(known->second);
    flows_.erase(known->second);
    by_socket_.erase(known);
  }
  if (flows_.size() >= kV1UdpFlowLimit) return base::fail(Refusal::flow_limit);
  const auto id = keys ? keys([this, &tcp](std::uint64_t k) {
    return flows_.contains(k) || tcp.live.contains(k);
  })
                       : std::nullopt;
  if (!id) {
    return base::fail(Refusal::key_unavailable);
  }
  Flow flow{*id, datagram.destination, datagram.identity, exit.region_key, exit.session, now};
  tcp.udp_keys.insert(*id);
  by_socket_.emplace(key, *id);
  return &flows_.emplace(*id, std::move(flow)).first->second;
}

V1UdpFlowTable::Flow* V1UdpFlowTable::find_reply_flow(std::uint64_t flow_id,
                                                      const dp::ExitSession* from,
                                                      const api_types::SocketAddress& source,
                                                      V1Clock::time_point now) {
  auto it = flows_.find(flow_id);
  if (it == flows_.end()) return nullptr;
  auto& flow = it->second;
  // A reply is injected as coming from the flow's destination: only that destination's reply,
  // through the session that carries the flow, may be.
  if (flow.session.get() != from || dp::canonical_address(source) != flow.destination) {
    return nullptr;
  }
  flow.last_used = now;
  return &flow;
}

std::vector<V1UdpFlowTable::Flow> V1UdpFlowTable::take_idle(V1Clock::time_point now,
                                                            std::chrono::nanoseconds idle,
                                                            V1TcpFlows& tcp) {
  std::vector<Flow> taken;
  for (auto it = flows_.begin(); it != flows_.end();) {
    if (idle.count() != 0 && now - it->second.last_used < idle) {
      ++it;
      continue;
    }
    by_socket_.erase(socket_key(it->second.identity));
    tcp.udp_keys.erase(it->first);
    taken.push_back(std::move(it->second));
    it = flows_.erase(it);
  }
  return taken;
}

void handle_v1_captured_datagram(std::span<const std::uint8_t> record, dp::RouteSet& route_set,
                                 V1DatagramPath& path) {
  // A record shorter than its header, of another layout, or naming more payload than it holds
  // (or than a datagram can carry) cannot be read: it is dropped as unusable.
  if (record.size() < kV1RecordHeaderBytes ||
      base::load_le<std::uint32_t>(record.data()) != kRecordHeaderWord) {
    drop(path, &V1DatagramCounters::unusable_destinations);
    return;
  }
  const auto length = base::load_le<std::uint32_t>(record.data() + kPayloadLengthAt);
  if (length > kV1LargestDatagram || length > record.size() - kV1RecordHeaderBytes) {
    drop(path, &V1DatagramCounters::unusable_destinations);
    return;
  }
  V1Datagram datagram;
  datagram.identity = *v1_capture_identity(record);
  datagram.payload.assign(record.begin() + kV1RecordHeaderBytes,
                          record.begin() + kV1RecordHeaderBytes + length);
  const std::uint8_t family = record[kFamilyAt];
  const auto port = base::load_le<std::uint16_t>(record.data() + kDestinationPortAt);
  const auto* address = record.data() + kDestinationAddressAt;
  if (port == 0 || (family != 4 && family != 6)) {
    drop(path, &V1DatagramCounters::unusable_destinations);
    return;
  }
  if (family == 4) {
    datagram.destination =
        api_types::SocketAddress::ipv4({address[0], address[1], address[2], address[3]}, port);
  } else {
    std::array<std::uint8_t, 16> octets{};
    std::copy_n(address, 16, octets.begin());
    datagram.destination = dp::canonical_address(api_types::SocketAddress::ipv6(octets, port));
  }

  const auto key = v1_destination_key(datagram.destination);
  if (path.pending.per_destination.contains(key)) {
    queue_v1_pending_datagram(std::move(datagram), path, route_set);
    return;
  }
  auto selection = dp::select_exit_group_for_destination(route_set, datagram.destination.ip);
  if (auto* exit = std::get_if<dp::ExitAssignment>(&selection)) {
    const dp::ExitAssignment chosen = *exit;
    send_v1_datagram(std::move(datagram), chosen, route_set, path);
  } else if (std::holds_alternative<dp::GroupHold>(selection)) {
    queue_v1_pending_datagram(std::move(datagram), path, route_set);
  } else {
    drop(path, &V1DatagramCounters::refused_destinations);
  }
}

void queue_v1_pending_datagram(V1Datagram datagram, V1DatagramPath& path, dp::RouteSet& route_set) {
  auto& pending = path.pending;
  const auto key = v1_destination_key(datagram.destination);
  const auto held = pending.per_destination.find(key);
  const std::size_t for_destination = held == pending.per_destination.end() ? 0 : held->second;
  if (pending.queue.size() >= kV1PendingLimit || for_destination >= kV1PendingPerDestination ||
      pending.bytes + datagram.payload.size() > kV1PendingBytes) {
    drop(path, &V1DatagramCounters::queue_full);
    return;
  }
  datagram.queued_at = path.now();
  pending.per_destination[key] += 1;
  pending.bytes += datagram.payload.size();
  pending.queue.push_back(std::move(datagram));
  dp::count_held_datagram(route_set);
}

void drain_v1_pending_datagrams(V1DatagramPath& path, dp::RouteSet& route_set) {
  auto& pending = path.pending;
  std::deque<V1Datagram> kept;
  std::set<V1DestinationKey> kept_for;
  std::deque<V1Datagram> taken = std::exchange(pending.queue, {});
  const auto now = path.now();
  for (auto& datagram : taken) {
    const auto key = v1_destination_key(datagram.destination);
    if (kept_for.contains(key)) {
      kept.push_back(std::move(datagram));
      continue;
    }
    auto selection = dp::select_exit_group_for_destination(route_set, datagram.destination.ip);
    if (auto* exit = std::get_if<dp::ExitAssignment>(&selection)) {
      const dp::ExitAssignment chosen = *exit;
      leave_queue(pending, datagram);
      send_v1_datagram(std::move(datagram), chosen, route_set, path);
    } else if (std::holds_alternative<dp::GroupRefused>(selection)) {
      leave_queue(pending, datagram);
      drop(path, &V1DatagramCounters::refused_destinations);
    } else if (now - datagram.queued_at < kV1PendingWait) {
      kept_for.insert(key);
      kept.push_back(std::move(datagram));
    } else {
      leave_queue(pending, datagram);
      drop(path, &V1DatagramCounters::expired);
      dp::count_udp_hold_expired(route_set);
    }
  }
  pending.queue = std::move(kept);
}

void send_v1_datagram(V1Datagram datagram, const dp::ExitAssignment& exit, dp::RouteSet& route_set,
                      V1DatagramPath& path) {
  if (!path.tcp) {
    drop(path, &V1DatagramCounters::flow_key_unavailable);
    return;
  }
  std::vector<V1UdpFlowTable::Flow> released;
  auto opened =
      path.flows.open_udp_flow(datagram, exit, path.now(), path.keys, *path.tcp, released);
  for (const auto& old : released) let_flow_go(old, route_set);
  if (!opened.ok()) {
    drop(path, opened.error() == V1UdpFlowTable::Refusal::flow_limit
                   ? &V1DatagramCounters::flow_limit
                   : &V1DatagramCounters::flow_key_unavailable);
    return;
  }
  const V1UdpFlowTable::Flow& flow = *opened.value();
  const std::size_t size = datagram.payload.size();
  path.counters.sent_bytes += size;
  dp::record_destination_observation(route_set, flow.id, flow.region_key, datagram.destination.ip,
                                     0);
  const auto* relay = relay_of(flow.session);
  const auto sent = relay ? relay->handle().send_relay_datagram(
                                flow.id, flow.id, datagram.destination, std::move(datagram.payload))
                          : dp::DatagramSendResult::closed;
  if (sent != dp::DatagramSendResult::ok) {
    drop(path, sent == dp::DatagramSendResult::queue_full ? &V1DatagramCounters::relay_queue_full
                                                          : &V1DatagramCounters::relay_unavailable);
    return;
  }
  path.counters.sent += 1;
  if (path.sent_to.size() < kV1ObservedLimit &&
      path.sent_to.insert(v1_destination_key(datagram.destination)).second) {
    dp::touch_destination(route_set, datagram.destination.ip);
  }
}

std::optional<V1PreparedReply> prepare_v1_udp_reply(const dp::ReceivedDatagram& reply,
                                                    const dp::ExitSession* from,
                                                    V1DatagramPath& path) {
  auto* flow = path.flows.find_reply_flow(reply.flow_id, from, reply.source, path.now());
  if (!flow) {
    path.counters.replies_without_flow += 1;
    return std::nullopt;
  }
  if (reply.payload.size() > kV1LargestDatagram) {
    path.counters.reply_injection_failures += 1;  // kUdpReplyTooLarge
    return std::nullopt;
  }
  return V1PreparedReply{v1_injection_record(flow->identity, reply.payload), flow->destination};
}

std::optional<V1CaptureIdentity> v1_capture_identity(std::span<const std::uint8_t> record) {
  if (record.size() < kV1RecordHeaderBytes) return std::nullopt;
  V1CaptureIdentity identity{};
  std::copy_n(record.begin() + kFamilyAt, kV1CaptureIdentityBytes, identity.begin());
  return identity;
}

std::vector<std::uint8_t> v1_injection_record(const V1CaptureIdentity& identity,
                                              std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> record(kV1RecordHeaderBytes + length, 0);
  auto* out = record.data();
  base::store_le<std::uint32_t>(out, kRecordHeaderWord);
  base::store_le<std::uint32_t>(out + 4, static_cast<std::uint32_t>(kV1RecordHeaderBytes) + length);
  std::copy(identity.begin(), identity.end(), out + kFamilyAt);
  base::store_le<std::uint32_t>(out + kPayloadLengthAt, length);
  std::copy(payload.begin(), payload.end(), out + kV1RecordHeaderBytes);
  return record;
}

void note_v1_udp_injection(std::uint32_t code, const api_types::SocketAddress& source,
                           V1DatagramPath& path, dp::RouteSet& route_set) {
  if (code != 0) {
    path.counters.reply_injection_failures += 1;
    return;
  }
  path.counters.replies_injected += 1;
  if (path.reply_sources.size() < kV1ObservedLimit &&
      path.reply_sources.insert(v1_destination_key(source)).second) {
    dp::mark_destination_replied(route_set, source.ip);
  }
}

std::optional<std::string> inject_v1_udp_reply(const dp::ReceivedDatagram& reply,
                                               const dp::ExitSession* from, V1DatagramPath& path,
                                               dp::RouteSet& route_set,
                                               const V1ReplyInjector& inject) {
  const auto failures = path.counters.reply_injection_failures;
  auto prepared = prepare_v1_udp_reply(reply, from, path);
  if (!prepared) {
    if (path.counters.reply_injection_failures != failures) return std::string(kUdpReplyTooLarge);
    return std::nullopt;
  }
  const std::uint32_t code = inject(prepared->record);
  note_v1_udp_injection(code, prepared->source, path, route_set);
  if (code != 0) return kUdpReplyInjectionFailed + std::to_string(code);
  return std::nullopt;
}

void release_v1_udp_flows(V1DatagramPath& path, dp::RouteSet& route_set,
                          std::chrono::nanoseconds idle) {
  if (!path.tcp) return;
  for (const auto& flow : path.flows.take_idle(path.now(), idle, *path.tcp)) {
    let_flow_go(flow, route_set);
  }
}

void clear_v1_pending_datagrams(V1DatagramPath& path) {
  const auto count = path.pending.queue.size();
  path.counters.dropped += count;
  path.counters.cleared += count;
  path.pending = V1PendingDatagrams{};
}

}  // namespace quorvan::v1_client_service
