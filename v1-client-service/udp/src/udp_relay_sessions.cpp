#include "udp_relay_sessions.hpp"

#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_client_service/udp_exit_selection.hpp"
#include "v1_client_service/udp_flow_events.hpp"
#include "v1_data_plane/relays/relay_route_set_tasks.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;

namespace {

using Clock = std::chrono::steady_clock;

bool session_usable(const dp::RelaySessionHandle& handle) {
  if (!handle.check_relay_session_open()) return false;
  const auto status = handle.snapshot_session_status();
  return status.recovery_state != "stopped" && status.recovery_state != "lost";
}

// Once a second what an exit's session observed of the game's replies, and its primary path's
// round trip, go back to the game router as a sample of the session's exit. The view starts no
// task of its own (the worker owns the session's end), so it needs no executor. A router that
// has stopped, or a session that is not the exit's, takes nothing; the worker carries on.
void hand_back_sample(UdpExitEndpointMarks* link, const SessionRecord& session,
                      std::string_view game) {
  if (link == nullptr || session.name.empty()) return;
  dp::RelayExitSession sampled(session.session.handle, asio::any_io_executor{});
  (void)link->record_exit_session(session.name, game, sampled);
}

// The quality word of the session's primary path on `relay_path`; 2 without one.
std::uint64_t reply_path_quality(const api_types::V1MultipathStatus& status,
                                 const UdpRemoteHops& relay_path) {
  if (!relay_path) return kNoUdpPathQuality;
  for (const auto& path : status.paths) {
    if (path.role == "primary" && path.physical_path == *relay_path) {
      return udp_path_quality_word(primary_path_quality(path));
    }
  }
  return kNoUdpPathQuality;
}

}  // namespace

SessionRecord* UdpRelaySessions::find(const UdpExitTag& exit) {
  auto session = sessions_.find(exit);
  return session == sessions_.end() ? nullptr : &session->second;
}

std::shared_ptr<UdpExitSender> UdpRelaySessions::sender_of(const UdpExitTag& exit) const {
  auto session = sessions_.find(exit);
  return session == sessions_.end() ? nullptr : session->second.sender;
}

SessionRecord& UdpRelaySessions::open(const UdpExitTag& exit, ProvisionedUdpExit provisioned,
                                      std::string name) {
  SessionRecord session;
  session.sender = std::move(provisioned.sender);
  session.session = std::move(provisioned.session);
  session.number = provisioned.session_number;
  session.name = std::move(name);
  session.ingress = std::move(provisioned.ingress);
  session.group =
      provisioned.group ? std::move(provisioned.group) : std::make_shared<UdpSessionGroup>();
  return sessions_.insert_or_assign(exit, std::move(session)).first->second;
}

void UdpRelaySessions::drop(const UdpCapture& capture, std::string_view label) {
  record_udp_drop(*in_.scope, breaker_, &capture, label, false, Clock::now());
}

void UdpRelaySessions::hand_over(const UdpExitTag& exit, SessionRecord& session,
                                 const UdpCapture& capture, std::vector<std::uint8_t> payload,
                                 bool parked) {
  const auto now = Clock::now();
  if (!parked && !session_usable(session.session.handle)) {
    drop(capture, exits_.unless_failed("relay_unavailable_drop", session.name));
    return;
  }
  const UdpRelayExitContext context{session.name, session.ingress, session.sender};
  auto placed = in_.associations->associate_udp_capture(capture, session.number, exit, context,
                                                        *in_.scope, now);
  if (!placed) {
    if (!parked) drop(capture, exits_.unless_failed("relay_unavailable_drop", session.name));
    return;
  }
  const bool queued = session.sender->send_relay_datagram(placed->flow_id, placed->flow_id,
                                                          placed->remote, std::move(payload));
  post_scope_relay_event(*in_.scope, "relay_enqueue_result", !queued, exit, session.number,
                         placed->flow_id);
  if (queued) breaker_.streaks.erase(capture.flow.key_b);
}

void UdpRelaySessions::sweep(UdpInstant now) {
  std::vector<UdpExitTag> retired;
  for (auto& [exit, session] : sessions_) {
    const auto status = session.session.handle.snapshot_session_status();
    if (status.recovery_state == "lost") {
      if (!session.lost_since) {
        session.lost_since = now;
        exits_.mark_failed(session.name, now);
      }
    } else if (session.lost_since) {
      session.lost_since.reset();
      exits_.clear_failed(session.name);
    }
    if (paths_.running(exit)) continue;
    const bool lost_too_long = session.lost_since && now - *session.lost_since >= kLostSessionKept;
    if (session.session.handle.check_relay_session_open() && status.recovery_state != "stopped" &&
        !lost_too_long) {
      continue;
    }
    retired.push_back(exit);
  }
  for (const auto& exit : retired) {
    auto node = sessions_.extract(exit);
    post_scope_relay_event(*in_.scope, "relay_transport_replaced", true, exit,
                           node.mapped().number, std::nullopt);
    exits_.back_off(exit, now);
    retire(node.mapped().session);
  }
}

asio::awaitable<std::size_t> UdpRelaySessions::pass() {
  std::size_t replies = 0;
  for (auto& [exit, session] : sessions_) {
    const auto status = session.session.handle.snapshot_session_status();
    if (upkeep_.due() && session.session.handle.check_relay_session_open()) {
      upkeep_.note_session(status);
      hand_back_sample(exits_.marks(), session, in_.game_slug);
    }
    if (status.path_request) {
      paths_.start(exit, session.session.handle, session.group, *status.path_request,
                   session.last_path_seq);
    }
    replies += co_await relay_replies(exit, session, status);
  }
  co_return replies;
}

asio::awaitable<std::size_t> UdpRelaySessions::relay_replies(
    const UdpExitTag& exit, SessionRecord& session, const api_types::V1MultipathStatus& status) {
  std::size_t taken = 0;
  for (; taken < kRepliesPerSession; ++taken) {
    auto datagram = session.session.datagrams->try_receive();
    if (!datagram) break;
    const UdpRelayReply reply{datagram->flow_id, datagram->endpoint_id, datagram->source};
    auto capture = in_.associations->find_reply_association(
        reply, session.number, exit, in_.capture_scope->route_identity(), Clock::now());
    if (!capture) {
      post_scope_relay_event(*in_.scope, "relay_reply_refused", true, exit, session.number,
                             datagram->flow_id);
      continue;
    }
    post_scope_flow_event(*in_.scope, "relay_reply_association", false, &*capture,
                          datagram->flow_id, session.number);
    auto injector = in_.injector;
    std::function<base::Result<std::uint32_t>()> step = [injector, matched = std::move(*capture),
                                                         payload = std::move(datagram->payload)] {
      return injector->inject_udp_reply(matched, payload);
    };
    auto task = await_blocking_step(in_.blocking, std::move(step), in_.scope, in_.account_stop);
    auto injected = co_await std::move(task);
    if (!injected || !*injected) {
      post_scope_relay_event(*in_.scope, "relay_reply_inject_drop", true, exit, session.number,
                             datagram->flow_id);
    } else if (**injected == 0) {
      upkeep_.note_reply(datagram->source, datagram->relay_path, Clock::now(),
                         reply_path_quality(status, datagram->relay_path));
    }
  }
  co_return taken;
}

void UdpRelaySessions::retire(UdpExitSession& session) {
  session.datagrams->close();
  retirements_.spawn(shut_udp_exit_session(session));
}

std::function<const dp::RelaySessionHandle*(const UdpExitTag&)> UdpRelaySessions::session_of() {
  return [this](const UdpExitTag& exit) -> const dp::RelaySessionHandle* {
    auto session = sessions_.find(exit);
    return session == sessions_.end() ? nullptr : &session->second.session.handle;
  };
}

asio::awaitable<void> UdpRelaySessions::finish() {
  for (auto& [exit, record] : sessions_) retire(record.session);
  sessions_.clear();
  co_await retirements_.drain();
}

}  // namespace quorvan::v1_client_service
