#include "v1_gen2_tcp/stream_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <variant>
#include <vector>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/flag_waits.hpp"
#include "base/try.hpp"
#include "v1_data_plane/relays/relay_stream.hpp"
#include "v1_gen2_tcp/stream_frame.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReceiveBound = 524'288;
// A DATA body is at most what fits one TLS record (16384 bytes of plaintext) with its header: a
// full 16384-byte body would make every frame two records, two sends and two decryptions at the
// relay.
constexpr std::size_t kTlsRecordPlaintext = 16'384;
constexpr std::size_t kDataBodyLimit = kTlsRecordPlaintext - kFrameHeaderBytes;
// DATA frames that go out in one write: each fills one record exactly, and the pump takes one
// completion for several. The relay connection holds them back while they are written (see
// hold_sends), so they reach the relay in one or two transmissions rather than one a record.
constexpr std::size_t kDataFramesPerWrite = 8;
// A game read lands in the stream's send buffer itself and takes one write's worth of bodies:
// fewer reads per byte, and no copy on the way in.
constexpr std::size_t kGameReadLimit = kDataFramesPerWrite * kDataBodyLimit;
constexpr std::size_t kRelayReadLimit = kFrameLimit;

Instant now() { return std::chrono::steady_clock::now(); }

std::vector<std::uint8_t> reserved(std::size_t capacity) {
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  return out;
}

// One I/O at a time per direction. The pump starts each operation itself; its completion only
// records the result and asks for a pass, so a completed read is never dropped and no task, timer
// or wake-up stands between an operation and the pump.
struct Operation {
  bool running = false;
  bool done = false;  // a result waits for the pump
  error_code error;
  std::size_t bytes = 0;
};

using PassChannel = asio::experimental::channel<void(error_code)>;

struct Core {
  explicit Core(const asio::any_io_executor& executor) : pass(executor, 1), deadline(executor) {}

  // One owed pass at most: a completion while a pass is owed adds nothing.
  PassChannel pass;
  // The lease deadline, armed again only when the deadline moves.
  asio::steady_timer deadline;
  Instant armed = base::kNoDeadline;
  // Stop, status and lease changes come from other tasks through this waker; its hook is placed
  // once and placed again only after it fired.
  std::shared_ptr<base::Waker> outside = std::make_shared<base::Waker>();
  bool hooked = false;
  int in_flight = 0;

  Operation game_read, game_write, relay_read, relay_write;

  // Bytes for the game, in a ring: appending never touches the front segment a game write in
  // flight points into. Left uninitialised: only bytes that arrived are ever read from it.
  std::unique_ptr<std::uint8_t[]> receive =
      std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBound);
  std::size_t receive_head = 0;
  std::size_t receive_count = 0;
  // Relay bytes not yet taken as frames; reads land in place behind them. A read is started only
  // while no whole frame is buffered, so nothing moves these bytes while it is in flight.
  std::vector<std::uint8_t> relay_input = std::vector<std::uint8_t>(kRelayInputLimit);
  std::size_t relay_have = 0;
  // The frames in flight, and where each ends in it; empty: none.
  std::vector<std::uint8_t> output = reserved(kDataFramesPerWrite * kFrameLimit);
  std::vector<std::size_t> output_ends;
  std::optional<ControlMessage> output_control;
  // DATA frames of a write cut short for a frame owed to the relay: they go out after it.
  std::vector<std::uint8_t> deferred = reserved(kDataFramesPerWrite * kFrameLimit);
  std::vector<std::size_t> deferred_ends;
  // A renewal control taken while a write was in flight, and a failure of taking one.
  std::optional<ControlMessage> owed_control;
  std::optional<std::string> control_failure;
  // The relay connection holds small sends back (see hold_sends).
  bool sends_held = false;
  bool game_eof = false;
  bool peer_finished = false;
  bool fin_delivered = false;
  v1_data_plane::RelayStream stream;

  std::span<const std::uint8_t> relay_bytes() const { return {relay_input.data(), relay_have}; }
  std::size_t receive_size() const { return receive_count; }
  std::span<std::uint8_t> receive_front() {
    return {receive.get() + receive_head, std::min(receive_count, kReceiveBound - receive_head)};
  }
  bool push_received(std::span<const std::uint8_t> bytes) {
    if (receive_count + bytes.size() > kReceiveBound) return false;
    const std::size_t at = (receive_head + receive_count) % kReceiveBound;
    const std::size_t first = std::min(bytes.size(), kReceiveBound - at);
    std::memcpy(receive.get() + at, bytes.data(), first);
    std::memcpy(receive.get(), bytes.data() + first, bytes.size() - first);
    receive_count += bytes.size();
    return true;
  }
  void consume_received(std::size_t n) {
    receive_head = (receive_head + n) % kReceiveBound;
    receive_count -= n;
  }
};

void ask_pass(Core& core) { (void)core.pass.try_send(error_code{}); }

// The completion of one operation, run on the pump's executor.
auto completion(const std::shared_ptr<Core>& core, Operation Core::*which,
                const asio::any_io_executor& executor) {
  core->in_flight += 1;
  (core.get()->*which).running = true;
  return asio::bind_executor(executor, [core, which](error_code ec, std::size_t n) {
    auto& op = core.get()->*which;
    op.running = false;
    op.done = true;
    op.error = ec;
    op.bytes = n;
    core->in_flight -= 1;
    ask_pass(*core);
  });
}

template <class Relay>
auto& lowest(Relay& relay) {
  if constexpr (std::is_same_v<Relay, asio::ip::tcp::socket>) {
    return relay;
  } else {
    return relay.lowest_layer();
  }
}

// While several DATA frames are written, the relay connection holds back what does not fill a
// segment (Nagle's rule, which the connection otherwise has off) and sends it when released: the
// records leave in one or two transmissions instead of one each, which saves the pump's and the
// relay's network stack a pass per record and hands the relay its records together. Released
// before a lone frame (an acknowledgement, a renewal control, the last piece) is written and
// whenever nothing more is queued, so nothing waits behind the rule. A failure to switch only
// loses the batching.
template <class Relay>
void hold_sends(Relay& relay, Core& core, bool hold) {
  if (core.sends_held == hold) return;
  error_code ignored;
  lowest(relay).set_option(asio::ip::tcp::no_delay(!hold), ignored);
  core.sends_held = hold;
}

bool frame_buffered(const Core& core) {
  auto header = peek_frame_header(core.relay_bytes());
  return header && *header && core.relay_have >= kFrameHeaderBytes + (*header)->body_length;
}

// One complete frame of kind 1 to 3 applied to the stream state.
base::Status read_stream_frame(Core& core, const FrameHeader& header,
                               std::span<const std::uint8_t> body) {
  switch (header.kind) {
    case 1: {
      if (body.empty()) return base::fail("empty data");
      auto accepted = core.stream.accept_stream_data(header.offset, body.size());
      QUORVAN_TRY(accepted);
      if (*accepted) {
        const auto skip = (*accepted)->skip;
        if (!core.push_received(body.subspan(skip))) return base::fail("receive bound");
      }
      break;
    }
    case 2: {
      if (!body.empty()) return base::fail("ACK body");
      auto acked = core.stream.apply_stream_ack(header.offset);
      QUORVAN_TRY(acked);
      break;
    }
    case 3: {
      if (!body.empty()) return base::fail("FIN body");
      if (auto fin = core.stream.accept_stream_fin(header.offset); !fin) return fin;
      break;
    }
    default:
      return base::fail("unknown stream frame");
  }
  if (!core.peer_finished && core.stream.fin_received() &&
      core.stream.received_offset() == core.stream.fin_offset()) {
    core.peer_finished = true;
  }
  return {};
}

// The frame at the front of the relay input, when one is complete; its error fails the pump.
base::Status take_one_frame(Core& core, LeaseRenewalControl* lease) {
  auto header = peek_frame_header(core.relay_bytes());
  QUORVAN_TRY(header);
  if (!*header) return {};
  const auto frame_size = kFrameHeaderBytes + (*header)->body_length;
  if (core.relay_have < frame_size) return {};
  const std::span<const std::uint8_t> body(core.relay_input.data() + kFrameHeaderBytes,
                                           (*header)->body_length);
  base::Status handled;
  const auto kind = (*header)->kind;
  if (kind == 4 || kind == 5) {
    const std::size_t expected = kind == 4 ? kRenewalControlBytes : kRenewalAckBytes;
    if ((*header)->offset != 0 || body.size() != expected || lease == nullptr) {
      handled = base::fail("invalid lease control");
    } else {
      handled = lease->accept_renewal_control(kind, body);
    }
  } else {
    handled = read_stream_frame(core, **header, body);
  }
  core.relay_have -= frame_size;
  std::memmove(core.relay_input.data(), core.relay_input.data() + frame_size, core.relay_have);
  return handled;
}

void add_output_frame(Core& core, std::uint8_t kind, std::uint64_t offset,
                      std::span<const std::uint8_t> body) {
  append_stream_frame(core.output, kind, offset, body);
  core.output_ends.push_back(core.output.size());
}

// Whether a renewal control or an acknowledgement is owed to the relay; a control is taken from
// the lease here, to be written next.
bool frame_owed(Core& core, LeaseRenewalControl* lease) {
  if (core.control_failure || core.owed_control) return true;
  if (lease != nullptr) {
    auto control = lease->next_control();
    if (!control) {
      core.control_failure = control.error().message;
      return true;
    }
    if (*control) {
      core.owed_control = std::move(*control);
      return true;
    }
  }
  return core.stream.acknowledgement_value() > core.stream.last_ack_sent;
}

// The next frame for the relay: a renewal control, then an owed acknowledgement, then the DATA
// frames a write left for them, then new data or the end of stream.
base::Status choose_output(Core& core, LeaseRenewalControl* lease) {
  if (core.control_failure) return base::fail(*core.control_failure);
  std::optional<ControlMessage> control = std::exchange(core.owed_control, std::nullopt);
  if (!control && lease != nullptr) {
    auto next = lease->next_control();
    QUORVAN_TRY(next);
    control = std::move(*next);
  }
  if (control) {
    add_output_frame(core, control->kind, 0, control->body);
    core.output_control = std::move(control);
    return {};
  }
  const auto ack = core.stream.acknowledgement_value();
  if (ack > core.stream.last_ack_sent) {
    core.stream.last_ack_sent = ack;
    add_output_frame(core, 2, ack, {});
    return {};
  }
  if (!core.deferred.empty()) {
    std::swap(core.output, core.deferred);
    std::swap(core.output_ends, core.deferred_ends);
    return {};
  }
  // Data while there is more, up to a few frames, then the end of stream once all is taken.
  for (std::size_t frames = 0; frames < kDataFramesPerWrite; ++frames) {
    auto piece = core.stream.take_next_send_piece(kDataBodyLimit);
    if (auto* data = std::get_if<v1_data_plane::StreamDataPiece>(&piece)) {
      add_output_frame(core, 1, data->offset, data->bytes);
    } else if (auto* end = std::get_if<v1_data_plane::StreamEndPiece>(&piece)) {
      add_output_frame(core, 3, end->final_offset, {});
      break;
    } else {
      break;
    }
  }
  return {};
}

// A write of several frames goes one frame at a time and, between frames, gives way to a frame
// owed to the relay: a control or an acknowledgement waits for at most the frame being written.
auto frame_by_frame(const std::weak_ptr<Core>& weak, LeaseRenewalControl* lease) {
  return [weak, lease](const error_code& ec, std::size_t written) -> std::size_t {
    auto core = weak.lock();
    if (!core || ec || written >= core->output.size()) return 0;
    const auto& ends = core->output_ends;
    const auto next = std::upper_bound(ends.begin(), ends.end(), written);
    const bool between_frames = next != ends.begin() && *(next - 1) == written;
    if (between_frames && frame_owed(*core, lease)) return 0;
    return *next - written;
  };
}

// What a write cut short between frames left unwritten waits for the owed frame.
void keep_unwritten(Core& core, std::size_t written) {
  core.deferred.assign(core.output.begin() + static_cast<std::ptrdiff_t>(written),
                       core.output.end());
  core.deferred_ends.clear();
  for (auto end : core.output_ends) {
    if (end > written) core.deferred_ends.push_back(end - written);
  }
}

// Stop and the endpoint's status: an outcome when either ends the pump.
std::optional<PumpOutcome> outside_ending(const PumpInputs& inputs) {
  if (base::stop_seen(inputs.stop)) return PumpOutcome::stopped;
  if (inputs.status) {
    if (inputs.status->has_changed()) return PumpOutcome::endpoint_changed;
    if (inputs.status->sender_gone()) return PumpOutcome::stalled;
  }
  return std::nullopt;
}

// The operations completed since the last pass, taken into the stream state; an outcome when
// one of them ends the pump.
std::optional<PumpOutcome> take_completions(Core& core, LeaseRenewalControl* lease) {
  if (core.relay_write.done) {
    core.relay_write.done = false;
    if (core.relay_write.error || core.relay_write.bytes == 0) return PumpOutcome::relay_closed;
    if (core.relay_write.bytes < core.output.size()) keep_unwritten(core, core.relay_write.bytes);
    core.output.clear();
    core.output_ends.clear();
    if (auto control = std::exchange(core.output_control, std::nullopt)) {
      if (!lease->flush_renewal(control->kind, control->body)) return PumpOutcome::failed;
    }
  }
  if (core.relay_read.done) {
    core.relay_read.done = false;
    if (core.relay_read.error || core.relay_read.bytes == 0) return PumpOutcome::relay_closed;
    core.relay_have += core.relay_read.bytes;
    if (core.relay_have > kRelayInputLimit) return PumpOutcome::failed;
  }
  if (core.game_read.done) {
    core.game_read.done = false;
    if (core.game_read.error == asio::error::eof) {
      core.game_eof = true;
      core.stream.mark_local_end();
    } else if (core.game_read.error) {
      return PumpOutcome::failed;
    } else if (!core.stream.commit_stream_bytes(core.game_read.bytes)) {
      return PumpOutcome::failed;
    }
  }
  if (core.game_write.done) {
    core.game_write.done = false;
    if (core.game_write.error || core.game_write.bytes == 0) return PumpOutcome::failed;
    core.consume_received(core.game_write.bytes);
    core.stream.note_stream_consumed(core.game_write.bytes);
  }
  return std::nullopt;
}

// The peer's end of stream, once everything before it reached the game; false when the game's
// socket refused it.
bool deliver_peer_end(Core& core, asio::ip::tcp::socket& game) {
  if (core.peer_finished && core.receive_size() == 0 && !core.game_write.running &&
      !core.fin_delivered) {
    error_code shut;
    game.shutdown(asio::socket_base::shutdown_send, shut);
    if (shut) return false;
    core.fin_delivered = true;
    core.stream.mark_end_written();
  }
  return true;
}

// The writes and reads the state enables, each started once. True when a whole frame is already
// buffered: the pass goes round again before any relay read or wait.
template <class Relay>
bool start_operations(asio::ip::tcp::socket& game, Relay& relay, const std::shared_ptr<Core>& core,
                      const std::weak_ptr<Core>& weak, LeaseRenewalControl* lease,
                      const asio::any_io_executor& executor) {
  if (!core->output.empty() && !core->relay_write.running) {
    hold_sends(relay, *core, core->output.size() > kFrameLimit);
    asio::async_write(relay, asio::buffer(core->output), frame_by_frame(weak, lease),
                      completion(core, &Core::relay_write, executor));
  }
  if (core->receive_size() > 0 && !core->game_write.running) {
    const auto front = core->receive_front();
    game.async_write_some(asio::buffer(front.data(), front.size()),
                          completion(core, &Core::game_write, executor));
  }
  if (!core->game_eof && !core->game_read.running && !core->game_read.done) {
    // Within the window; the room stays put while the read is in flight.
    const auto room = core->stream.send_room(kGameReadLimit);
    if (!room.empty()) {
      game.async_read_some(asio::buffer(room.data(), room.size()),
                           completion(core, &Core::game_read, executor));
    }
  }
  if (frame_buffered(*core)) return true;
  if (core->relay_have < kRelayReadLimit && !core->relay_read.running && !core->relay_read.done) {
    relay.async_read_some(asio::buffer(core->relay_input.data() + core->relay_have,
                                       kRelayReadLimit - core->relay_have),
                          completion(core, &Core::relay_read, executor));
  }
  return false;
}

// A pass asked for by the next outside change (its hook placed once, again only after it fired)
// and by the deadline (armed again only when it moved). False when an outside change came since
// the checks: the pass looks again.
bool wake_on_outside_or_deadline(Core& core, const std::weak_ptr<Core>& weak, Instant deadline,
                                 const asio::any_io_executor& executor) {
  if (!core.hooked) {
    const auto hook = core.outside->hook_unless_raised([weak, executor] {
      asio::post(executor, [weak] {
        if (auto live = weak.lock()) {
          live->hooked = false;
          ask_pass(*live);
        }
      });
    });
    if (!hook) return false;
    core.hooked = true;
  }
  if (deadline != core.armed) {
    core.armed = deadline;
    core.deadline.expires_at(deadline);
    core.deadline.async_wait(asio::bind_executor(executor, [weak](error_code ec) {
      if (!ec) {
        if (auto live = weak.lock()) ask_pass(*live);
      }
    }));
  }
  return true;
}

template <class Relay>
asio::awaitable<PumpOutcome> pump(asio::ip::tcp::socket& game, Relay& relay,
                                  PumpInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>(executor);
  const std::weak_ptr<Core> weak = core;
  LeaseRenewalControl* lease = inputs.lease.get();
  std::optional<base::Broadcast<std::uint64_t>::Receiver> lease_state;
  if (lease != nullptr) {
    lease_state = lease->lease_state_handle();
    lease_state->add_waker(core->outside);
  }
  inputs.stop.add_waker(core->outside);
  if (inputs.status) inputs.status->add_waker(core->outside);

  auto loop = [&]() -> asio::awaitable<PumpOutcome> {
    for (;;) {
      // Stop, status and deadline.
      if (const auto ended = outside_ending(inputs)) co_return *ended;
      if (lease_state) lease_state->borrow_and_update();
      const Instant deadline = lease ? lease->renewal_deadline() : inputs.default_deadline;
      if (now() >= deadline) co_return PumpOutcome::lease_expired;

      if (const auto ended = take_completions(*core, lease)) co_return *ended;
      // At most one incoming frame a pass.
      if (!take_one_frame(*core, lease)) co_return PumpOutcome::failed;
      if (!deliver_peer_end(*core, game)) co_return PumpOutcome::failed;

      // The next outgoing frame, once the last one is written.
      if (core->output.empty() && !core->relay_write.running) {
        if (!choose_output(*core, lease)) co_return PumpOutcome::failed;
        if (core->output.empty()) hold_sends(relay, *core, false);
      }

      // Complete both ways with nothing left to write.
      if (core->stream.finished() && core->output.empty() && !core->relay_write.running) {
        co_return PumpOutcome::completed;
      }

      // Start what is enabled, then wait for any change.
      if (start_operations(game, relay, core, weak, lease, executor)) continue;
      if (!wake_on_outside_or_deadline(*core, weak, deadline, executor)) continue;
      // The pump's own task cancelled: it ends as stopped, after the cleanup below.
      auto cancelled = co_await asio::this_coro::cancellation_state;
      if (cancelled.cancelled() != asio::cancellation_type::none) co_return PumpOutcome::stopped;
      auto [waited] = co_await core->pass.async_receive(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return PumpOutcome::stopped;
    }
  };
  // The endpoint's stop is watched first, on its own, and the pump loop beside it: whichever ends
  // first ends the session, the other cancelled and awaited. A pass sees the stop too, so a stop
  // raised while a pass runs ends it at its next look.
  auto endpoint_stopped = base::await_endpoint_change(inputs.stop);
  auto looping = loop();
  auto raced = co_await base::first_of(std::move(endpoint_stopped), std::move(looping));
  const PumpOutcome outcome = raced.index() == 0 ? PumpOutcome::stopped : std::get<1>(raced);

  // Cancellation, then the await: every operation ends before the sockets' owner goes on.
  co_await asio::this_coro::reset_cancellation_state();
  error_code ignored;
  game.cancel(ignored);
  lowest(relay).cancel(ignored);
  core->deadline.cancel();
  while (core->in_flight > 0) {
    auto [waited] = co_await core->pass.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
  hold_sends(relay, *core, false);
  co_return outcome;
}

}  // namespace

asio::awaitable<PumpOutcome> run_stream_pump(asio::ip::tcp::socket& game,
                                             asio::ip::tcp::socket& relay, PumpInputs inputs) {
  return pump(game, relay, std::move(inputs));
}

asio::awaitable<PumpOutcome> run_stream_pump(asio::ip::tcp::socket& game,
                                             asio::ssl::stream<asio::ip::tcp::socket>& relay,
                                             PumpInputs inputs) {
  return pump(game, relay, std::move(inputs));
}

}  // namespace quorvan::v1_gen2_tcp
