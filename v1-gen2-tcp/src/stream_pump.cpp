#include "v1_gen2_tcp/stream_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>
#include <vector>

#include "base/async_wait.hpp"
#include "v1_data_plane/relay_stream.hpp"
#include "v1_gen2_tcp/stream_frame.hpp"

namespace quorvan::v1_gen2_tcp {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::size_t kReceiveBound = 524'288;
constexpr std::size_t kGameReadLimit = 16'384;
constexpr std::size_t kRelayReadLimit = kFrameLimit;
constexpr auto kParked = std::chrono::hours(24);

Instant now() { return std::chrono::steady_clock::now(); }

// One I/O at a time per direction, run by a helper task on the pump's strand: the pump asks for
// it, the helper runs it and reports back. Keeping each operation in its own task means no
// completed read is ever dropped by a race between waits.
struct Operation {
  std::shared_ptr<base::Waker> waker = std::make_shared<base::Waker>();
  bool requested = false;  // the helper should run it
  bool running = false;
  bool done = false;  // a result waits for the pump
  error_code error;
  std::size_t bytes = 0;
};

struct Core {
  std::shared_ptr<base::Waker> pump = std::make_shared<base::Waker>();
  bool ending = false;
  int helpers = 0;

  Operation game_read, game_write, relay_read, relay_write;
  std::array<std::uint8_t, kGameReadLimit> game_scratch{};
  std::size_t game_read_size = 0;
  std::array<std::uint8_t, kRelayReadLimit> relay_scratch{};

  // Bytes for the game, in a ring: appending never touches the front segment a game write in
  // flight points into.
  std::vector<std::uint8_t> receive = std::vector<std::uint8_t>(kReceiveBound);
  std::size_t receive_head = 0;
  std::size_t receive_count = 0;
  std::vector<std::uint8_t> relay_input;  // relay bytes not yet taken as frames
  std::vector<std::uint8_t> output;       // the frame in flight
  std::optional<ControlMessage> output_control;
  bool game_eof = false;
  bool peer_finished = false;
  bool fin_delivered = false;
  v1_data_plane::RelayStream stream;

  std::size_t receive_size() const { return receive_count; }
  std::span<std::uint8_t> receive_front() {
    return {receive.data() + receive_head, std::min(receive_count, receive.size() - receive_head)};
  }
  bool push_received(std::span<const std::uint8_t> bytes) {
    if (receive_count + bytes.size() > kReceiveBound) return false;
    const std::size_t at = (receive_head + receive_count) % receive.size();
    const std::size_t first = std::min(bytes.size(), receive.size() - at);
    std::memcpy(receive.data() + at, bytes.data(), first);
    std::memcpy(receive.data(), bytes.data() + first, bytes.size() - first);
    receive_count += bytes.size();
    return true;
  }
  void consume_received(std::size_t n) {
    receive_head = (receive_head + n) % receive.size();
    receive_count -= n;
  }
};

void request(Operation& op) {
  op.requested = true;
  op.waker->notify();
}

// Parks until the pump asks, then runs the operation once per ask.
template <class Body>
asio::awaitable<void> helper(std::shared_ptr<Core> core, Operation& op, Body body) {
  for (;;) {
    while (!op.requested && !core->ending) {
      co_await base::wait_notified(op.waker, now() + kParked);
    }
    if (core->ending) co_return;
    op.requested = false;
    op.running = true;
    op.bytes = co_await body(op.error);
    op.running = false;
    op.done = true;
    core->pump->notify();
  }
}

template <class Relay>
auto& lowest(Relay& relay) {
  if constexpr (std::is_same_v<Relay, asio::ip::tcp::socket>) {
    return relay;
  } else {
    return relay.lowest_layer();
  }
}

bool frame_buffered(const Core& core) {
  auto header = peek_frame_header(core.relay_input);
  return header && *header &&
         core.relay_input.size() >= kFrameHeaderBytes + (*header)->body_length;
}

// One complete frame of kind 1 to 3 applied to the stream state.
base::Status read_stream_frame(Core& core, const FrameHeader& header,
                               std::span<const std::uint8_t> body) {
  switch (header.kind) {
    case 1: {
      if (body.empty()) return base::fail("empty data");
      auto accepted = core.stream.accept_stream_data(header.offset, body.size());
      if (!accepted) return base::fail(accepted.error());
      if (*accepted) {
        const auto skip = (*accepted)->skip;
        if (!core.push_received(body.subspan(skip))) return base::fail("receive bound");
      }
      break;
    }
    case 2: {
      if (!body.empty()) return base::fail("ACK body");
      auto acked = core.stream.apply_stream_ack(header.offset);
      if (!acked) return base::fail(acked.error());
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
  auto header = peek_frame_header(core.relay_input);
  if (!header) return base::fail(header.error());
  if (!*header) return {};
  const auto frame_size = kFrameHeaderBytes + (*header)->body_length;
  if (core.relay_input.size() < frame_size) return {};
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
  core.relay_input.erase(core.relay_input.begin(),
                         core.relay_input.begin() + static_cast<std::ptrdiff_t>(frame_size));
  return handled;
}

// The next frame for the relay: a renewal control, then an owed acknowledgement, then data or
// the end of stream.
base::Status choose_output(Core& core, LeaseRenewalControl* lease) {
  if (lease != nullptr) {
    auto control = lease->next_control();
    if (!control) return base::fail(control.error());
    if (*control) {
      core.output = encode_stream_frame((*control)->kind, 0, (*control)->body);
      core.output_control = std::move(*control);
      return {};
    }
  }
  const auto ack = core.stream.acknowledgement_value();
  if (ack > core.stream.last_ack_sent) {
    core.stream.last_ack_sent = ack;
    core.output = encode_stream_frame(2, ack, {});
    return {};
  }
  auto piece = core.stream.take_next_send_piece();
  if (auto* data = std::get_if<v1_data_plane::StreamDataPiece>(&piece)) {
    core.output = encode_stream_frame(1, data->offset, data->bytes);
  } else if (auto* end = std::get_if<v1_data_plane::StreamEndPiece>(&piece)) {
    core.output = encode_stream_frame(3, end->final_offset, {});
  }
  return {};
}

template <class Relay>
asio::awaitable<PumpOutcome> pump(asio::ip::tcp::socket& game, Relay& relay,
                                  PumpInputs inputs) {
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>();
  core->relay_input.reserve(kRelayInputLimit);
  LeaseRenewalControl* lease = inputs.lease.get();
  std::optional<base::Broadcast<std::uint64_t>::Receiver> lease_state;
  if (lease != nullptr) {
    lease_state = lease->lease_state_handle();
    lease_state->add_waker(core->pump);
  }
  inputs.stop.add_waker(core->pump);
  if (inputs.status) inputs.status->add_waker(core->pump);

  auto spawn = [&](Operation& op, auto body) {
    ++core->helpers;
    asio::co_spawn(executor, helper(core, op, std::move(body)),
                   [core](std::exception_ptr) {
                     --core->helpers;
                     core->pump->notify();
                   });
  };
  spawn(core->game_read, [&game, core](error_code& ec) -> asio::awaitable<std::size_t> {
    co_return co_await game.async_read_some(
        asio::buffer(core->game_scratch.data(), core->game_read_size),
        asio::redirect_error(asio::use_awaitable, ec));
  });
  spawn(core->game_write, [&game, core](error_code& ec) -> asio::awaitable<std::size_t> {
    co_return co_await game.async_write_some(
        asio::buffer(core->receive_front().data(), core->receive_front().size()),
        asio::redirect_error(asio::use_awaitable, ec));
  });
  spawn(core->relay_read, [&relay, core](error_code& ec) -> asio::awaitable<std::size_t> {
    const auto room = kRelayReadLimit - core->relay_input.size();
    co_return co_await relay.async_read_some(asio::buffer(core->relay_scratch.data(), room),
                                             asio::redirect_error(asio::use_awaitable, ec));
  });
  spawn(core->relay_write, [&relay, core](error_code& ec) -> asio::awaitable<std::size_t> {
    co_return co_await asio::async_write(relay, asio::buffer(core->output),
                                         asio::redirect_error(asio::use_awaitable, ec));
  });

  auto outcome = co_await [&]() -> asio::awaitable<PumpOutcome> {
    for (;;) {
      // 1. Stop, status and deadline.
      if (base::stop_seen(inputs.stop)) co_return PumpOutcome::stopped;
      if (inputs.status) {
        if (inputs.status->has_changed()) co_return PumpOutcome::endpoint_changed;
        if (inputs.status->sender_gone()) co_return PumpOutcome::stalled;
      }
      if (lease_state) lease_state->borrow_and_update();
      const Instant deadline = lease ? lease->renewal_deadline() : inputs.default_deadline;
      if (now() >= deadline) co_return PumpOutcome::lease_expired;

      // Completed operations.
      if (core->relay_write.done) {
        core->relay_write.done = false;
        if (core->relay_write.error || core->relay_write.bytes == 0) {
          co_return PumpOutcome::relay_closed;
        }
        core->output.clear();
        if (auto control = std::exchange(core->output_control, std::nullopt)) {
          if (!lease->flush_renewal(control->kind, control->body)) co_return PumpOutcome::failed;
        }
      }
      if (core->relay_read.done) {
        core->relay_read.done = false;
        if (core->relay_read.error || core->relay_read.bytes == 0) {
          co_return PumpOutcome::relay_closed;
        }
        core->relay_input.insert(core->relay_input.end(), core->relay_scratch.begin(),
                                 core->relay_scratch.begin() +
                                     static_cast<std::ptrdiff_t>(core->relay_read.bytes));
        if (core->relay_input.size() > kRelayInputLimit) co_return PumpOutcome::failed;
      }
      if (core->game_read.done) {
        core->game_read.done = false;
        if (core->game_read.error == asio::error::eof) {
          core->game_eof = true;
          core->stream.mark_local_end();
        } else if (core->game_read.error) {
          co_return PumpOutcome::failed;
        } else if (!core->stream.queue_stream_bytes(std::span<const std::uint8_t>(
                       core->game_scratch.data(), core->game_read.bytes))) {
          co_return PumpOutcome::failed;
        }
      }
      if (core->game_write.done) {
        core->game_write.done = false;
        if (core->game_write.error || core->game_write.bytes == 0) co_return PumpOutcome::failed;
        core->consume_received(core->game_write.bytes);
        core->stream.note_stream_consumed(core->game_write.bytes);
      }

      // 2. At most one incoming frame a pass.
      if (!take_one_frame(*core, lease)) co_return PumpOutcome::failed;

      // The peer's end of stream, once everything before it reached the game.
      if (core->peer_finished && core->receive_size() == 0 && !core->game_write.running &&
          !core->fin_delivered) {
        error_code shut;
        game.shutdown(asio::socket_base::shutdown_send, shut);
        if (shut) co_return PumpOutcome::failed;
        core->fin_delivered = true;
        core->stream.mark_end_written();
      }

      // 3. The next outgoing frame, once the last one is written.
      if (core->output.empty() && !core->relay_write.running) {
        if (!choose_output(*core, lease)) co_return PumpOutcome::failed;
      }

      // 4. Complete both ways with nothing left to write.
      if (core->stream.finished() && core->output.empty() && !core->relay_write.running) {
        co_return PumpOutcome::completed;
      }

      // 5. Start what is enabled, then wait for any change.
      if (!core->output.empty() && !core->relay_write.running && !core->relay_write.requested) {
        request(core->relay_write);
      }
      if (core->receive_size() > 0 && !core->game_write.running && !core->game_write.requested) {
        request(core->game_write);
      }
      const auto in_flight = core->stream.end_offset() - core->stream.acked_offset();
      if (!core->game_eof && in_flight < v1_data_plane::kStreamWindow &&
          !core->game_read.running && !core->game_read.requested) {
        core->game_read_size = static_cast<std::size_t>(
            std::min<std::uint64_t>(kGameReadLimit, v1_data_plane::kStreamWindow - in_flight));
        request(core->game_read);
      }
      if (frame_buffered(*core)) continue;
      if (core->relay_input.size() < kRelayReadLimit && !core->relay_read.running &&
          !core->relay_read.requested) {
        request(core->relay_read);
      }
      co_await base::wait_notified(core->pump, deadline);
    }
  }();

  // Cancellation, then the await: every helper ends before the sockets' owner goes on.
  core->ending = true;
  error_code ignored;
  game.cancel(ignored);
  lowest(relay).cancel(ignored);
  for (auto* op : {&core->game_read, &core->game_write, &core->relay_read, &core->relay_write}) {
    op->waker->notify();
  }
  while (core->helpers > 0) co_await base::wait_notified(core->pump, now() + kParked);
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
