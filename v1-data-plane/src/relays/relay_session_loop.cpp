// The session's command loop, the handle operations that feed it, and the game side of its
// stream flows (the local stream pump).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <span>
#include <tuple>

#include "base/random_order.hpp"

#include "base/try.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set_queries.hpp"
#include "v1_data_plane/relays/tcp_relay_pipe.hpp"

namespace quorvan::v1_data_plane {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using api_types::RelayFrame;
using api_types::RelayFrameType;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr auto kShutdownDrain = std::chrono::seconds(2);
constexpr std::size_t kCommandBatch = 64;

// Nothing can be queued once this has run: what was queued is dropped (its reply slots close, so
// waiting callers read "channel closed") and senders still waiting for room are let in and
// dropped the same way.
void end_queue(SessionQueue& queue) {
  std::lock_guard lock(queue.gate);
  queue.ended = true;
  while (queue.channel->try_receive([](boost::system::error_code, SessionCommand) {})) {
  }
  queue.channel->close();
}

enum class Offered : std::uint8_t { queued, full, closed };

Offered offer_command(SessionQueue& queue, SessionCommand& command) {
  std::lock_guard lock(queue.gate);
  if (queue.ended || !queue.channel->is_open()) return Offered::closed;
  if (!queue.channel->try_send(boost::system::error_code{}, std::move(command))) return Offered::full;
  queue.queued();
  return Offered::queued;
}

// While the loop waits on an empty channel, its strand's own events may be handled where they
// arise; the mark goes with the wait, however the wait ends.
struct IdleMark {
  IdleMark(SessionQueue& queue_in, RelaySession* session) : queue(queue_in) {
    queue.idle.store(session, std::memory_order_relaxed);
  }
  ~IdleMark() { queue.queued(); }
  IdleMark(const IdleMark&) = delete;
  IdleMark& operator=(const IdleMark&) = delete;
  SessionQueue& queue;
};

// The loop's wait for its next command; not cancellable (see run_session).
asio::awaitable<std::tuple<boost::system::error_code, SessionCommand>> receive_command(
    RelaySession& session) {
  auto& queue = *session.queue;
  const IdleMark mark(queue, queue.channel->ready() ? nullptr : &session);
  auto received = co_await queue.channel->async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
  co_return received;
}

template <class T>
std::shared_ptr<typename ReplySlot<T>::Channel> reply_channel(const SessionQueue& queue) {
  return std::make_shared<typename ReplySlot<T>::Channel>(queue.channel->get_executor(), 1);
}

template <class T>
asio::awaitable<std::optional<T>> wait_reply(std::shared_ptr<typename ReplySlot<T>::Channel> channel) {
  auto received = co_await channel->async_receive(kTuple);  // named: see relay_connection.cpp
  if (std::get<0>(received)) co_return std::nullopt;
  co_return std::move(std::get<1>(received));
}

// ---- The game side of a stream flow ----------------------------------------------------------------

// What the pipe saw on the game's side, as the session's local stream event. A read that emptied
// the game's socket is the last of its wake (`handled` given): handled at once when it can be, as
// nothing of the same wake would join it in the loop's batch, and `handled` then says so.
asio::awaitable<bool> report_local_event(std::shared_ptr<SessionQueue> queue, std::uint64_t flow,
                                         LocalEventKind kind, api_types::Bytes bytes,
                                         std::uint64_t count, bool* handled = nullptr) {
  SessionCommand event{LocalStreamEvent{flow, kind, std::move(bytes), count}};
  if (handled != nullptr) {
    const auto executor = co_await asio::this_coro::executor;
    if (handle_session_events_at_once(*queue, executor, std::span(&event, 1))) {
      *handled = true;
      co_return true;
    }
  }
  co_return co_await send_session_command(std::move(queue), std::move(event));
}

asio::awaitable<void> report_flow_failed(std::shared_ptr<SessionQueue> queue, std::uint64_t flow) {
  api_types::Bytes none;
  (void)co_await report_local_event(std::move(queue), flow, LocalEventKind::abort, std::move(none),
                                    0);
}

RelayEventSender session_event_sender(std::shared_ptr<SessionQueue> queue) {
  return [queue = std::move(queue)](std::uint64_t flow, const GameRead& read) {
    LocalEventKind kind = LocalEventKind::abort;
    api_types::Bytes bytes;
    std::uint64_t count = 0;
    switch (read.kind) {
      case GameReadKind::data:
        if (read.in_ring) {
          kind = LocalEventKind::read_in_ring;
          count = read.data.size();
          break;
        }
        kind = LocalEventKind::data;
        // A large read's own buffer is taken instead of copied; a small one is copied, as the
        // pipe would clear most of a buffer taken from it before its next read.
        if (read.buffer != nullptr && read.data.size() >= kTcpPipeReadChunk / 2) {
          bytes = std::move(*read.buffer);
          bytes.resize(read.data.size());
        } else {
          bytes.assign(read.data.begin(), read.data.end());
        }
        break;
      case GameReadKind::end:
        kind = LocalEventKind::end;
        break;
      case GameReadKind::error:
        kind = LocalEventKind::abort;
        break;
      case GameReadKind::written:
        kind = LocalEventKind::consumed;
        count = read.written;
        break;
      case GameReadKind::end_written:
        kind = LocalEventKind::end_written;
        break;
    }
    bool* handled = read.kind == GameReadKind::data && read.emptied ? read.handled_at_once : nullptr;
    return report_local_event(queue, flow, kind, std::move(bytes), count, handled);
  };
}

class GameStreamSide final : public LocalStreamSide {
 public:
  GameStreamSide(asio::any_io_executor strand, TcpRelayPipe pipe)
      : strand_(std::move(strand)), pipe_(std::make_shared<TcpRelayPipe>(std::move(pipe))) {}
  ~GameStreamSide() override { close(false); }
  // On the session's strand, the pipe's: a reply the game's socket takes at once reaches the game
  // while the session handles the frame, with no wake of the pipe's writer.
  std::optional<std::size_t> deliver(std::span<const std::uint8_t> bytes) override {
    return deliver_to_game(*pipe_, bytes);
  }
  bool deliver_end() override { return deliver_end_to_game(*pipe_); }
  void release_window(std::uint64_t bytes) override {
    pipe_->credits->give(static_cast<std::size_t>(bytes));
  }
  void reuse_read_buffer(api_types::Bytes bytes) override { pipe_->spare->put(std::move(bytes)); }
  // A zero linger makes the close a reset: the game sees its connection broken, not ended.
  void abort() override { close(true); }

 private:
  void close(bool reset) {
    asio::post(strand_, [pipe = pipe_, reset] {
      boost::system::error_code ignored;
      if (reset) pipe->game->set_option(asio::socket_base::linger(true, 0), ignored);
      pipe->game->close(ignored);
      signal_tcp_relay_pipe_stop(*pipe);
    });
  }
  asio::any_io_executor strand_;
  std::shared_ptr<TcpRelayPipe> pipe_;
};

}  // namespace

std::shared_ptr<LocalStreamSide> start_stream_pump(std::uint64_t flow_id, tcp::socket game,
                                                   std::shared_ptr<SessionQueue> queue,
                                                   base::TaskGroup& tasks,
                                                   std::shared_ptr<std::uint8_t[]> ring) {
  // On the session's strand: a byte on its way through the flow goes from the game's socket to
  // the session and on to the relay's connection (and back) on one thread, with no hand-off to
  // another thread of the runtime between them.
  auto strand = queue->channel->get_executor();
  // Bytes read into the ring are cut into frames' pieces by the stream, so one read there may
  // take several pieces' worth: a game writing in bulk then costs a system call and a session
  // event per few records, not per record. A read into the pipe's own buffers is one piece.
  const std::size_t read_chunk = ring ? kStreamRingReadChunk : kTcpPipeReadChunk;
  auto pipe = start_tcp_relay_pipe(tasks, strand, flow_id, std::move(game),
                                   session_event_sender(queue), read_chunk, std::move(ring));
  if (!pipe) {
    // Nothing can be carried for the game: the flow is reset as for a failed read.
    tasks.spawn(strand, report_flow_failed(std::move(queue), flow_id));
    return nullptr;
  }
  return std::make_shared<GameStreamSide>(std::move(strand), std::move(pipe).value());
}

namespace {

// ---- Commands ----------------------------------------------------------------------------------------

struct CommandVisitor {
  RelaySession& session;
  RouteInstant now;
  // Whether what the status shows may have changed. The traffic of the flows (datagrams sent,
  // the game side's stream events, the primary's frames other than probe answers) changes only
  // the flow table, which the status does not show; on a busy path it is nearly every command,
  // so it publishes nothing, and the next tick publishes what time alone changed.
  bool status_touched = true;

  void operator()(ActiveFlows& command) {
    std::set<std::uint64_t> ids;
    for (const auto& [id, flow] : session.flows.streams()) ids.insert(id);
    command.reply.send(std::move(ids));
  }
  void operator()(AttachPath& command) {
    auto attached = attach_session_path(session, std::move(command.transport),
                                        std::move(command.description), command.answers_request,
                                        command.request_id);
    if (!attached) {
      command.reply.send(base::fail(attached.error()));
      return;
    }
    if (!session.primary) {
      command.reply.send(
          queue_path_activation(session, *attached, "path reattached", ActivationReason::recovery));
      return;
    }
    command.reply.send(base::Status{});
  }
  void operator()(PathOffer& command) {
    command.reply.send(
        session.tracker.accept_path_offer(command.request_id, command.ticket_time, now));
  }
  void operator()(PathRequestFailed& command) {
    (void)session.tracker.fail_path_request_if_current(command.request_id, command.reason, now);
  }
  void operator()(OpenFlow& command) {
    StreamFlow flow;
    flow.destination = command.destination;
    flow.opened_at = now;
    flow.generation_at_open = session.generation;
    flow.last_progress = now;
    auto admitted = session.flows.admit_stream(command.flow_id, std::move(flow));
    if (!admitted) {
      command.reply.send(base::fail(admitted.error()));
      return;
    }
    if (command.connection) {
      // The game's bytes are read straight into the stream's ring: no copy on their way to
      // the relay but the frame's.
      (*admitted)->local =
          start_stream_pump(command.flow_id, std::move(*command.connection), session.queue,
                            session.tasks, (*admitted)->stream.shared_ring());
    }
    pump_relay_stream(session, command.flow_id);
    command.reply.send(base::Status{});
  }
  void operator()(SendDatagram& command) {
    status_touched = false;
    if (!session.flows.admit_datagram_flow(command.flow_id)) return;
    session.flows.note_first_send(command.flow_id, command.destination, now, session.generation);
    // An endpoint id of 0 cannot be encoded: the datagram is lost like one a full queue refuses.
    (void)send_primary_frame(session, RelayFrame::datagram(api_types::RelayFrameType::ClientDatagram,
                                                           command.flow_id, command.endpoint_id,
                                                           command.destination, command.payload));
  }
  void operator()(AbortFlow& command) { close_relay_flow(session, command.flow_id, true); }
  void operator()(DetachPath& command) {
    for (const auto& [id, path] : session.paths) {
      if (path.description.claims.session_id == command.path_id) {
        remove_session_path(session, id);
        return;
      }
    }
  }
  void operator()(SetOptimizeRequested& command) {
    set_optimize_requested(session, command.requested);
  }
  void operator()(Shutdown&) {}  // the loop's own
  void operator()(TickDue&) { status_touched = false; }  // the tick itself runs at the loop's top
  void operator()(PathFrame& command) {
    // A frame on another path counts as stale, and a probe answer changes its path's health.
    const bool flow_traffic = session.primary == command.path_id &&
                              api_types::relay_frame_type_byte(command.frame) !=
                                  static_cast<std::uint8_t>(RelayFrameType::Pong);
    if (auto handled = handle_server_frame(session, command.path_id, std::move(command.frame));
        !handled) {
      remove_session_path(session, command.path_id);
      return;
    }
    status_touched = !flow_traffic;
  }
  void operator()(PathClosed& command) { remove_session_path(session, command.path_id); }
  void operator()(LocalStreamEvent& command) {
    status_touched = false;
    handle_local_stream_event(session, std::move(command));
  }
};

// The drain and the stop; the caller answers once the session's tasks have ended.
asio::awaitable<void> shut_down(RelaySession& session) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, flow] : session.flows.streams()) ids.push_back(id);
  for (auto id : session.flows.datagram_flows()) ids.push_back(id);
  for (auto id : session.flows.pending_resets(std::numeric_limits<std::size_t>::max())) {
    ids.push_back(id);
  }
  if (session.primary) {
    // Every open flow is told closed on the primary and its writer ends after writing them, so
    // that stopping the path cannot drop them; what is not written within the limit is abandoned.
    auto& path = session.paths.at(*session.primary);
    auto writer = path.writer_task ? std::move(*path.writer_task) : ended_relay_writer();
    path.writer_task.reset();
    asio::steady_timer limit(co_await asio::this_coro::executor, kShutdownDrain);
    auto shut = shut_relay_writer(std::move(ids), path.writer, std::move(writer));
    auto limit_passed = limit.async_wait(kTuple);
    (void)co_await (std::move(shut) || std::move(limit_passed));
  }
  stop_session(session);
}

}  // namespace

asio::awaitable<bool> send_session_command(std::shared_ptr<SessionQueue> queue,
                                           SessionCommand command) {
  switch (offer_command(*queue, command)) {
    case Offered::queued: co_return true;
    case Offered::closed: co_return false;
    case Offered::full: break;
  }
  auto [ec] = co_await queue->channel->async_send(boost::system::error_code{}, std::move(command),
                                                  kTuple);
  co_return !ec;
}

bool handle_session_command(RelaySession& session, SessionCommand command) {
  CommandVisitor visitor{session, session.clock->now()};
  std::visit(visitor, command);
  flush_session_paths(session);
  if (visitor.status_touched) publish_session_status(session);
  return true;
}

namespace {
// Whether every path's writer waits idle after a lone exchange. On a busy path (a bulk stream)
// events come close together, and the loop's batches gather them into fewer writes.
bool paths_idle(const RelaySession& session) {
  return std::all_of(session.paths.begin(), session.paths.end(), [](const auto& entry) {
    return !entry.second.output || path_output_idle(*entry.second.output);
  });
}
}  // namespace

bool handle_session_events_at_once(SessionQueue& queue, const asio::any_io_executor& running_on,
                                   std::span<SessionCommand> events) {
  RelaySession* session = queue.idle.load(std::memory_order_relaxed);
  if (session == nullptr || queue.handling_at_once || events.size() > kCommandBatch ||
      queue.channel->ready() || running_on != queue.channel->get_executor() ||
      !paths_idle(*session)) {
    return false;
  }
  // What the handling itself sends to the session is queued behind it, never handled inside it.
  queue.handling_at_once = true;
  // As one batch of the loop: each event in turn, then the frames they made leave together and
  // the status is published once, if any of them may have changed it.
  bool status_touched = false;
  const auto now = session->clock->now();
  for (auto& event : events) {
    CommandVisitor visitor{*session, now};
    std::visit(visitor, event);
    status_touched = status_touched || visitor.status_touched;
  }
  flush_session_paths(*session);
  if (status_touched) publish_session_status(*session);
  queue.handling_at_once = false;
  return true;
}

bool run_session_tick(RelaySession& session) {
  const auto now = session.clock->now();
  if (session.primary_lost_at &&
      elapsed_since(*session.primary_lost_at, now) >= session.config.relay_first) {
    session.lost = true;
    stop_session(session);
    return false;
  }
  evaluate_path_need(session, now);
  if (elapsed_since(session.last_probe_round, now) >= session.config.probe_interval) {
    session.last_probe_round = now;
    session.probe_round += 1;
    // Unbound paths always stay, so the listing is only needed while one is bound.
    const bool any_bound = std::any_of(session.paths.begin(), session.paths.end(),
                                       [](const auto& entry) { return entry.second.bound; });
    if (any_bound) prune_unbound_paths(session);
    for (auto& [id, path] : session.paths) {
      expire_pending_probes(path.health, now, session.config);
      if (send_path_frame(session, id, RelayFrame::ping(session.probe_round))) {
        record_probe_sent(path.health, session.probe_round, now);
      }
    }
  }
  evaluate_path_switch(session, now);
  for (auto id : unhealthy_path_ids(session.paths, now, session.config)) {
    remove_session_path(session, id);
  }
  check_stalled_streams(session, now);
  flush_session_flows(session);
  send_held_acknowledgements(session);
  flush_session_paths(session);
  publish_session_status(session);
  return true;
}

asio::awaitable<void> run_session(std::unique_ptr<RelaySession> session) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = session->queue->channel;
  asio::steady_timer timer(executor);
  auto next_tick = std::chrono::steady_clock::now();
  // The timer stays armed for the next tick across commands (no timer update per command); when
  // it fires it wakes a waiting loop with a command of its own instead of cancelling the wait:
  // this library's channel, once a waiting receive is cancelled, refuses every offer as full
  // until the next receive starts, and senders that never wait (the game's datagrams) would lose
  // what they offered in between. A wake offered while the loop is busy waits in the queue and
  // is taken as nothing.
  bool tick_armed = false;
  std::optional<ReplySlot<base::Status>> shutdown_reply;
  // The tick and the command queue are of equal weight: with both ready, each wake-up starts at
  // one of them at random, so ticks that fall behind cannot keep the commands waiting for ever
  // (nor a full queue the ticks).
  base::RandomOrder order;
  // The owner's cancellation is read at the top of each turn, never thrown from a wait, so the
  // loop always leaves through the ending below.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (session->senders.expired()) {
      stop_session(*session);  // every handle is gone: the queue counts as closed
      break;
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none) {
      // The owner is ending its loops. The cancellation is taken, so that the ending's own
      // waits (the session's tasks) run to their end.
      co_await asio::this_coro::reset_cancellation_state();
      stop_session(*session);
      break;
    }
    std::optional<SessionCommand> command;
    if (std::chrono::steady_clock::now() >= next_tick) {
      if (order.first_ready({true, channel->ready()}) == 0) {
        if (!run_session_tick(*session)) break;
        next_tick += kTickPeriod;  // missed ticks come back to back
        tick_armed = false;
        continue;
      }
      boost::system::error_code closed;
      channel->try_receive([&](boost::system::error_code ec, SessionCommand next) {
        if (ec) {
          closed = ec;
        } else {
          command.emplace(std::move(next));
        }
      });
      if (closed) {
        stop_session(*session);
        break;
      }
      if (!command) continue;
    }
    if (!command) {
      if (!tick_armed) {
        tick_armed = true;
        timer.expires_at(next_tick);
        timer.async_wait([queue = session->queue](boost::system::error_code ec) {
          if (ec) return;
          SessionCommand wake{TickDue{}};
          (void)offer_command(*queue, wake);  // refused only by a full queue, which wakes it too
        });
      }
      // Not cancellable: the owner's cancellation is read at the top of the turn the next tick
      // starts, so a command is never taken and then dropped.
      auto received = co_await receive_command(*session);
      if (std::get<0>(received)) {
        stop_session(*session);
        break;
      }
      command.emplace(std::move(std::get<1>(received)));
    }
    // Commands already waiting are handled back to back and the status is published once for
    // them all, and only when one of them may have changed it: watchers read the same state,
    // without one status build per frame or per batch of datagrams.
    bool ended = false;
    bool status_touched = false;
    for (std::size_t handled = 0; command; ++handled) {
      if (auto* shutdown = std::get_if<Shutdown>(&*command)) {
        shutdown_reply.emplace(std::move(shutdown->reply));
        // What the batch gathered leaves before the drain queues its frames behind it.
        flush_session_paths(*session);
        co_await shut_down(*session);
        ended = true;
        break;
      }
      CommandVisitor visitor{*session, session->clock->now()};
      std::visit(visitor, *command);
      status_touched = status_touched || visitor.status_touched;
      command.reset();
      if (handled + 1 >= kCommandBatch) break;
      channel->try_receive([&](boost::system::error_code ec, SessionCommand next) {
        if (!ec) command.emplace(std::move(next));
      });
    }
    if (ended) break;
    // The batch's frames leave together, sealed into as few records as they fit.
    flush_session_paths(*session);
    if (status_touched) publish_session_status(*session);
  }
  // Every way out has stopped the session: its paths and flows are closed. With the queue ended
  // no task can wait on it any more; the tasks are cancelled and awaited before anyone hears
  // that the session has stopped.
  end_queue(*session->queue);
  session->tasks.cancel_all();
  co_await session->tasks.wait_empty();
  if (shutdown_reply) shutdown_reply->send(base::Status{});
}

base::Result<StartedSession> start_relay_session(
    base::TaskGroup& owner, asio::any_io_executor strand, RelaySessionConfig config,
    SessionApplication application, std::optional<std::string> session_group,
    std::shared_ptr<PathTransport> first, PathDescription description,
    std::shared_ptr<base::Waker> datagram_waker) {
  auto made = RelaySession::make(strand, config, std::move(application), std::move(session_group),
                                 system_route_clock(), std::move(datagram_waker));
  // Nothing else reaches the session before its loop starts, so this may run on any thread.
  auto id = attach_session_path(*made.session, std::move(first), std::move(description), false, 0);
  QUORVAN_TRY(id);
  if (auto activated =
          queue_path_activation(*made.session, *id, "initial path", ActivationReason::recovery);
      !activated) {
    return base::fail(activated.error());
  }
  publish_session_status(*made.session);
  owner.spawn(strand, run_session(std::move(made.session)));
  return StartedSession{std::move(made.handle), std::move(made.datagrams)};
}

// ---- The handle ----------------------------------------------------------------------------------------

bool RelaySessionHandle::offer(SessionCommand& command) const {
  return queue_ && offer_command(*queue_, command) == Offered::queued;
}

DatagramSendResult RelaySessionHandle::send_relay_datagram(std::uint64_t flow_id,
                                                           std::uint64_t endpoint_id,
                                                           const api_types::SocketAddress& destination,
                                                           api_types::Bytes payload) const {
  if (flow_id == 0 || payload.size() > kMaxDatagramPayload) return DatagramSendResult::invalid;
  if (!queue_) return DatagramSendResult::closed;
  SessionCommand command{SendDatagram{flow_id, endpoint_id, destination, std::move(payload)}};
  switch (offer_command(*queue_, command)) {
    case Offered::queued: return DatagramSendResult::ok;
    case Offered::full: return DatagramSendResult::queue_full;
    case Offered::closed: return DatagramSendResult::closed;
  }
  return DatagramSendResult::closed;
}

bool RelaySessionHandle::try_abort_flow(std::uint64_t flow_id) const {
  SessionCommand command{AbortFlow{flow_id}};
  return offer(command);
}

bool RelaySessionHandle::try_set_optimize_requested(bool requested) const {
  SessionCommand command{SetOptimizeRequested{requested}};
  return offer(command);
}

api_types::V1MultipathStatus RelaySessionHandle::snapshot_session_status() const {
  return status_ ? status_.borrow() : api_types::V1MultipathStatus{};
}

std::vector<SessionObservation> RelaySessionHandle::drain_session_observations() const {
  std::vector<SessionObservation> out;
  if (!observations_) return out;
  std::lock_guard lock(observations_->mutex);
  out.assign(std::make_move_iterator(observations_->records.begin()),
             std::make_move_iterator(observations_->records.end()));
  observations_->records.clear();
  return out;
}

bool RelaySessionHandle::check_relay_session_open() const {
  if (!queue_) return false;
  std::lock_guard lock(queue_->gate);
  return !queue_->ended;
}

namespace {
// Sends a command that carries a reply slot and waits for the answer.
template <class T, class Make>
asio::awaitable<std::optional<T>> ask(const std::shared_ptr<SessionQueue>& queue, Make make) {
  if (!queue) co_return std::nullopt;
  auto channel = reply_channel<T>(*queue);
  SessionCommand command = make(ReplySlot<T>(channel));
  auto target = queue;
  if (!co_await send_session_command(target, std::move(command))) co_return std::nullopt;
  co_return co_await wait_reply<T>(channel);
}

base::Status flatten(std::optional<base::Status> answer) {
  if (!answer) return base::fail(kChannelClosed);
  return std::move(*answer);
}

asio::awaitable<base::Status> tell(const std::shared_ptr<SessionQueue>& queue,
                                   SessionCommand command) {
  if (!queue) co_return base::fail(kChannelClosed);
  auto target = queue;
  if (!co_await send_session_command(target, std::move(command))) co_return base::fail(kChannelClosed);
  co_return base::Status{};
}
}  // namespace

asio::awaitable<base::Result<std::set<std::uint64_t>>> RelaySessionHandle::list_active_flows() const {
  auto answer = co_await ask<std::set<std::uint64_t>>(
      queue_, [](ReplySlot<std::set<std::uint64_t>> slot) {
        return SessionCommand{ActiveFlows{std::move(slot)}};
      });
  if (!answer) co_return base::fail(kChannelClosed);
  co_return std::move(*answer);
}

asio::awaitable<base::Status> RelaySessionHandle::attach_path(std::shared_ptr<PathTransport> transport,
                                                              PathDescription description,
                                                              bool answers_request,
                                                              std::uint64_t request_id) const {
  auto answer = co_await ask<base::Status>(queue_, [&](ReplySlot<base::Status> slot) {
    return SessionCommand{AttachPath{std::move(transport), std::move(description), answers_request,
                                     request_id, std::move(slot)}};
  });
  co_return flatten(std::move(answer));
}

asio::awaitable<base::Result<PathRequestKind>> RelaySessionHandle::offer_path(
    std::uint64_t request_id, std::uint64_t ticket_time) const {
  auto answer = co_await ask<base::Result<PathRequestKind>>(
      queue_, [&](ReplySlot<base::Result<PathRequestKind>> slot) {
        return SessionCommand{PathOffer{request_id, ticket_time, std::move(slot)}};
      });
  if (!answer) co_return base::fail(kChannelClosed);
  co_return std::move(*answer);
}

asio::awaitable<base::Status> RelaySessionHandle::report_path_request_failed(
    std::uint64_t request_id, std::string reason) const {
  SessionCommand command{PathRequestFailed{request_id, std::move(reason)}};
  co_return co_await tell(queue_, std::move(command));
}

asio::awaitable<base::Status> RelaySessionHandle::open_flow(api_types::SocketAddress destination,
                                                            tcp::socket connection,
                                                            std::uint64_t flow_id) const {
  auto answer = co_await ask<base::Status>(queue_, [&](ReplySlot<base::Status> slot) {
    OpenFlow open;
    open.destination = destination;
    open.connection.emplace(std::move(connection));
    open.flow_id = flow_id;
    open.reply = std::move(slot);
    return SessionCommand{std::move(open)};
  });
  co_return flatten(std::move(answer));
}

asio::awaitable<base::Status> RelaySessionHandle::abort_flow(std::uint64_t flow_id) const {
  SessionCommand command{AbortFlow{flow_id}};
  co_return co_await tell(queue_, std::move(command));
}

asio::awaitable<base::Status> RelaySessionHandle::detach_path(std::string path_id) const {
  SessionCommand command{DetachPath{std::move(path_id)}};
  co_return co_await tell(queue_, std::move(command));
}

asio::awaitable<base::Status> RelaySessionHandle::shutdown() const {
  auto answer = co_await ask<base::Status>(queue_, [](ReplySlot<base::Status> slot) {
    return SessionCommand{Shutdown{std::move(slot)}};
  });
  co_return flatten(std::move(answer));
}

}  // namespace quorvan::v1_data_plane
