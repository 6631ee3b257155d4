// What the session does with its stream flows: the pump that turns stream state into frames on
// the primary, the frames the relay sends back, the game side's events and the closing of flows.

#include <vector>

#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_data_plane {

namespace {
using api_types::RelayFrame;
using api_types::RelayFrameType;

// The frame goes to the primary's writer queue without waiting; false when it is refused.
bool to_primary(RelaySession& session, const RelayFrame& frame) {
  return send_primary_frame(session, frame);
}

constexpr auto kOpenToDataLimit = std::chrono::milliseconds(5);
// An acknowledgement that would open this much of the relay's window goes out at once.
constexpr std::uint64_t kAckAtOnce = kStreamWindow / 4;
}  // namespace

void close_relay_flow(RelaySession& session, std::uint64_t flow_id, bool reset) {
  // A flow closed here did not finish both ways (the relay reset it, or this side failed): the
  // game's connection is reset rather than ended, so the game cannot take it for a clean end.
  if (auto* flow = session.flows.stream(flow_id); flow && flow->local) flow->local->abort();
  // Dropping the stream state closes the game's connection and ends its tasks.
  (void)session.flows.close_flow(flow_id, reset);
}

namespace {
// The acknowledgement the stream owes, when larger than the last one sent; refused, it is owed
// again at the next pump.
void send_owed_acknowledgement(RelaySession& session, std::uint64_t flow_id, RelayStream& stream) {
  const auto value = stream.acknowledgement_value();
  if (value <= stream.last_ack_sent) return;
  stream.last_ack_sent = value;
  if (!to_primary(session, RelayFrame::ack(flow_id, value))) stream.last_ack_sent = 0;
}
}  // namespace

void pump_relay_stream(RelaySession& session, std::uint64_t flow_id) {
  if (!session.primary) return;
  auto* flow = session.flows.stream(flow_id);
  if (!flow) return;
  auto& stream = flow->stream;
  if (stream.open_owed) {
    if (!to_primary(session, RelayFrame::open(flow_id, flow->destination))) return;
    stream.open_owed = false;
  }
  // The owed acknowledgement goes ahead of the first data frame not yet queued: the writer
  // joins it into that frame's write, and it never waits behind the data.
  bool acknowledged = false;
  for (;;) {
    auto piece = stream.take_next_send_piece();  // pieces of the largest size the relay takes
    if (std::holds_alternative<std::monostate>(piece)) break;
    if (!acknowledged) {
      acknowledged = true;
      send_owed_acknowledgement(session, flow_id, stream);  // leaves the piece's bytes in place
    }
    if (auto* data = std::get_if<StreamDataPiece>(&piece)) {
      if (!to_primary(session, RelayFrame::stream_data(flow_id, data->offset, data->bytes))) {
        stream.return_data_piece(data->offset);
        break;
      }
    } else if (auto* end = std::get_if<StreamEndPiece>(&piece)) {
      if (!to_primary(session, RelayFrame::fin(flow_id, end->final_offset))) {
        stream.return_end_piece();
        break;
      }
    }
  }
  if (stream.finished()) {
    // Finished both ways: its last acknowledgement goes now, and it is retired without a Reset.
    send_owed_acknowledgement(session, flow_id, stream);
    (void)session.flows.close_flow(flow_id, false);
    return;
  }
  const auto owed = stream.acknowledgement_value();
  if (owed <= stream.last_ack_sent) return;
  // Held only while small and before the relay's end: a relay sending in bulk needs its window
  // back, and one that ended its stream waits for that end to be acknowledged.
  if (owed - stream.last_ack_sent >= kAckAtOnce || owed > stream.consumed_offset()) {
    send_owed_acknowledgement(session, flow_id, stream);
    return;
  }
  if (!stream.ack_held) {
    stream.ack_held = true;
    session.held_acks.push_back(flow_id);
  }
}

void send_held_acknowledgements(RelaySession& session) {
  if (!session.primary) return;  // owed still: the next primary's restart sends it again
  for (auto id : session.held_acks) {
    auto* flow = session.flows.stream(id);
    if (!flow) continue;  // closed meanwhile: a reset or a finished flow owes nothing more
    flow->stream.ack_held = false;
    send_owed_acknowledgement(session, id, flow->stream);
  }
  session.held_acks.clear();
}

void flush_session_flows(RelaySession& session) {
  for (auto id : session.flows.pending_resets(kResetBatch)) {
    if (!session.primary) break;
    if (!to_primary(session, RelayFrame::reset(id, 0))) break;
    session.flows.reset_sent(id);
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(session.flows.streams().size());
  for (const auto& [id, flow] : session.flows.streams()) ids.push_back(id);
  for (auto id : ids) pump_relay_stream(session, id);
}

void check_stalled_streams(RelaySession& session, RouteInstant now) {
  for (const auto& [id, flow] : session.flows.streams()) {
    auto* live = session.flows.stream(id);
    if (!live->stream.awaiting_acknowledgement()) continue;
    if (elapsed_since(live->last_progress, now) < std::chrono::seconds(3)) continue;
    live->stream.rewind_after_stall();
    live->last_progress = now;
  }
}

namespace {

// A stream frame on the primary for an active flow; an error costs the stream, not the path.
base::Status stream_frame(RelaySession& session, StreamFlow& flow, const RelayFrame& frame,
                          RouteInstant now) {
  auto& stream = flow.stream;
  auto hand_over_end_if_complete = [&]() -> base::Status {
    if (!stream.end_handed_over && stream.fin_received() &&
        stream.received_offset() == stream.fin_offset()) {
      stream.end_handed_over = true;
      if (!flow.local || !flow.local->deliver_end()) return base::fail("delivery queue refused");
    }
    return {};
  };
  switch (frame.type) {
    case RelayFrameType::StreamData: {
      auto accepted = stream.accept_stream_data(frame.offset, frame.data.size());
      if (!accepted) return base::fail(accepted.error().message);
      if (*accepted) {
        const auto skip = (*accepted)->skip;
        const auto taken = flow.local ? flow.local->deliver(frame.data.subspan(skip)) : std::nullopt;
        if (!taken) return base::fail("delivery queue refused");
        stream.note_stream_consumed(*taken);
      } else {
        stream.last_ack_sent = 0;  // a duplicate: the next pump repeats the acknowledgement
      }
      return hand_over_end_if_complete();
    }
    case RelayFrameType::Ack: {
      auto acked = stream.apply_stream_ack(frame.offset);
      if (!acked) return base::fail(acked.error().message);
      if (*acked > 0) {
        if (flow.local) flow.local->release_window(*acked);
        flow.last_progress = now;
        if (!flow.round_trip_sampled) {
          flow.round_trip_sampled = true;
          if (flow.generation_at_open == session.generation && flow.first_data_at &&
              *flow.first_data_at - flow.opened_at <= kOpenToDataLimit && now >= flow.opened_at) {
            record_session_observation(session, flow.destination, 1, now - flow.opened_at);
          }
        }
      }
      return {};
    }
    case RelayFrameType::Fin: {
      if (auto fin = stream.accept_stream_fin(frame.offset); !fin) return fin;
      if (!stream.end_handed_over && stream.fin_offset() == stream.received_offset()) {
        return hand_over_end_if_complete();
      }
      stream.last_ack_sent = 0;
      return {};
    }
    default: return base::fail("unexpected server frame");
  }
}

}  // namespace

base::Status handle_server_frame(RelaySession& session, std::uint64_t path_id,
                                 api_types::Bytes bytes) {
  auto path = session.paths.find(path_id);
  if (path == session.paths.end()) {
    session.status.stale_frames_dropped += 1;
    return {};
  }
  auto decoded = api_types::decode_relay_frame(bytes);
  if (!decoded) return base::fail("bad frame: " + std::string(api_types::to_string(decoded.error())));
  const auto& frame = *decoded;
  const auto now = session.clock->now();
  path->second.last_received = now;
  if (frame.type == RelayFrameType::Pong) {
    (void)record_probe_reply(path->second.health, frame.flow_id, now, session.config);
    return {};
  }
  if (session.primary != path_id) {
    session.status.stale_frames_dropped += 1;
    return {};
  }
  switch (frame.type) {
    case RelayFrameType::Reset: close_relay_flow(session, frame.flow_id, false); return {};
    case RelayFrameType::RelayDatagram: {
      if (session.flows.datagram_flows().count(frame.flow_id) == 0) return {};
      if (auto* first = session.flows.first_send(frame.flow_id, frame.address);
          first && first->sent_at) {
        const auto sent_at = *first->sent_at;
        first->sent_at.reset();  // the pair gives no further sample
        if (first->generation == session.generation && now >= sent_at) {
          record_session_observation(session, frame.address, 0, now - sent_at);
        }
      }
      if (session.received_datagrams) {
        // The frame's own buffer becomes the payload: no allocation per datagram. Nothing reads
        // the decoded frame's views after this.
        const auto size = frame.data.size();
        const auto at = size == 0 ? bytes.size()
                                  : static_cast<std::size_t>(frame.data.data() - bytes.data());
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        bytes.resize(size);
        ReceivedDatagram datagram{frame.flow_id, frame.endpoint_id, frame.address,
                                  std::move(bytes), path->second.description.relay_path};
        (void)session.received_datagrams->try_send(datagram);  // lost when full
      }
      return {};
    }
    default: break;
  }
  auto* flow = session.flows.stream(frame.flow_id);
  if (!flow) return {};
  if (auto handled = stream_frame(session, *flow, frame, now); !handled) {
    close_relay_flow(session, frame.flow_id, true);
  } else {
    pump_relay_stream(session, frame.flow_id);
  }
  return {};
}

void handle_local_stream_event(RelaySession& session, LocalStreamEvent event) {
  auto* flow = session.flows.stream(event.flow_id);
  if (!flow) return;
  switch (event.kind) {
    case LocalEventKind::data: {
      if (!flow->first_data_at) flow->first_data_at = session.clock->now();
      if (auto queued = flow->stream.queue_stream_bytes(event.bytes); !queued) {
        close_relay_flow(session, event.flow_id, true);
        return;
      }
      if (flow->local) flow->local->reuse_read_buffer(std::move(event.bytes));
      break;
    }
    case LocalEventKind::read_in_ring: {
      if (!flow->first_data_at) flow->first_data_at = session.clock->now();
      if (auto queued = flow->stream.commit_stream_bytes(static_cast<std::size_t>(event.count));
          !queued) {
        close_relay_flow(session, event.flow_id, true);
        return;
      }
      break;
    }
    case LocalEventKind::end: flow->stream.mark_local_end(); break;
    case LocalEventKind::consumed: flow->stream.note_stream_consumed(event.count); break;
    case LocalEventKind::end_written: flow->stream.mark_end_written(); break;
    case LocalEventKind::abort: close_relay_flow(session, event.flow_id, true); return;
  }
  pump_relay_stream(session, event.flow_id);
}

}  // namespace quorvan::v1_data_plane
