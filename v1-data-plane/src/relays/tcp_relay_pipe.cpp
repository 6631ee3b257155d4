#include "v1_data_plane/relays/tcp_relay_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/runtime.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// False when the relay's queue is closed: nothing more can reach the relay.
asio::awaitable<bool> queue_relay_frame(std::shared_ptr<FrameQueue> events,
                                        std::optional<api_types::Bytes> frame) {
  if (!frame) co_return true;
  auto [sent] = co_await events->async_send(error_code{}, std::move(*frame), kTuple);
  co_return !sent;
}

// A buffer the relay side took is replaced by a spare it gave back, if any; only room beyond
// what the spare last held is cleared.
void ready_read_buffer(api_types::Bytes& buffer, SpareReadBuffer& spare, std::size_t read_chunk) {
  if (buffer.size() >= read_chunk) return;
  if (buffer.capacity() == 0) {
    if (auto kept = spare.take()) buffer = std::move(*kept);
  }
  buffer.resize(read_chunk);
}

asio::awaitable<void> tcp_pipe_game_to_relay(std::uint64_t flow, std::shared_ptr<tcp::socket> game,
                                             std::shared_ptr<CreditWindow> credits,
                                             std::shared_ptr<SpareReadBuffer> spare,
                                             std::shared_ptr<std::uint8_t[]> ring,
                                             RelayEventSender events, std::size_t read_chunk,
                                             bool read_without_waiting) {
  api_types::Bytes buffer;
  std::uint64_t offset = 0;  // of the next byte read, counted from the stream's start
  // Where the next read lands: in the stream's ring at its offset (cut at the ring's end, the
  // credits beyond given back), or in the pipe's own buffer.
  const auto target = [&](std::size_t& taken) -> std::uint8_t* {
    if (!ring) {
      ready_read_buffer(buffer, *spare, read_chunk);
      return buffer.data();
    }
    const auto at = static_cast<std::size_t>(offset % kTcpPipeCreditWindow);
    if (taken > kTcpPipeCreditWindow - at) {
      credits->give(taken - (kTcpPipeCreditWindow - at));
      taken = kTcpPipeCreditWindow - at;
    }
    return ring.get() + at;
  };
  // The last read found the socket empty (a short read, or one that would block). The runtime's
  // own read would then ask the socket again at once, since it did not see that read, and find
  // nothing: the next read waits for the socket to be readable first.
  bool emptied = false;
  for (;;) {
    std::size_t taken = co_await credits->take(read_chunk);
    if (taken == 0) co_return;  // the window closed with the pipe
    std::uint8_t* into = target(taken);
    error_code ec;
    std::size_t n = 0;
    if (emptied) {
      std::tie(ec) = co_await game->async_wait(tcp::socket::wait_read, kTuple);
      if (!ec) n = game->read_some(asio::buffer(into, taken), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        credits->give(taken);  // a readiness the reads before had already taken
        continue;
      }
    } else {
      std::tie(ec, n) = co_await game->async_read_some(asio::buffer(into, taken), kTuple);
    }
    for (std::size_t reads = 1;; ++reads) {
      credits->give(taken - n);
      if (ec == asio::error::operation_aborted) co_return;  // the owner closed the game's socket
      // Named and filled member by member: temporaries and braced lists in a coroutine's awaited
      // expressions are destroyed wrongly by this compiler.
      GameRead read;
      if (ec == asio::error::eof) {
        read.kind = GameReadKind::end;
        (void)co_await events(flow, read);
        co_return;
      }
      if (ec) {
        read.kind = GameReadKind::error;
        read.error = ec.message();
        (void)co_await events(flow, read);
        co_return;
      }
      offset += n;
      read.data = std::span<const std::uint8_t>(into, n);
      read.emptied = n < taken;
      read.buffer = ring ? nullptr : &buffer;
      read.in_ring = ring != nullptr;
      bool handled_at_once = false;
      read.handled_at_once = &handled_at_once;
      const bool handed = co_await events(flow, read);
      if (!handed) co_return;
      // A read that filled what it asked for may have left more waiting: it is taken now, on
      // the same turn, so the relay side gets the reads of one wake together (their frames leave
      // in one write) instead of one read, and one write, per turn of the runtime. A short read
      // emptied the socket; the next waits for it.
      emptied = n < taken && read_without_waiting;
      if (n < taken) {
        // The socket is empty: the relay side handles what was read before the next read asks
        // it again, so that the ask (a system call that finds nothing) is not on the way of the
        // bytes just read. A session's loop takes the read on the first turn and sends its frame
        // through the path's idle writer; a writer of its own sends it on the second. The wait
        // for readiness that follows an emptying read asks nothing but re-arms the socket's
        // registration (a system call too): one turn keeps it behind the send, and a second
        // would only cost the thread one more pass of its reactor before it blocks. A read the
        // relay side handled during the call has been sent already: no turn is owed.
        if (handled_at_once) break;
        const auto executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        if (!emptied) co_await asio::post(executor, asio::use_awaitable);
        break;
      }
      if (!read_without_waiting || reads >= kTcpPipeReadsPerWake) break;
      taken = credits->try_take(read_chunk);
      if (taken == 0) break;
      into = target(taken);
      n = game->read_some(asio::buffer(into, taken), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        credits->give(taken);
        emptied = true;
        break;
      }
    }
  }
}

asio::awaitable<void> tcp_pipe_relay_to_game(std::shared_ptr<tcp::socket> game,
                                             std::shared_ptr<GameChannel> from_relay,
                                             std::shared_ptr<GameWriteBacklog> backlog,
                                             std::uint64_t flow, RelayEventSender events) {
  for (;;) {
    auto received = co_await from_relay->async_receive(kTuple);
    if (std::get<0>(received)) co_return;  // the channel closed with the pipe
    const auto& bytes = std::get<1>(received);
    // Counted as written once the write is done: until then nothing may overtake it.
    struct Finished {
      GameWriteBacklog& backlog;
      ~Finished() {
        if (backlog.unwritten > 0) --backlog.unwritten;
      }
    } finished{*backlog};
    GameRead read;
    if (bytes.empty()) {
      // The relay's end of stream shuts down only the game's receiving direction.
      error_code shut;
      game->shutdown(tcp::socket::shutdown_send, shut);
      read.kind = shut ? GameReadKind::error : GameReadKind::end_written;
      if (shut) read.error = shut.message();
      (void)co_await events(flow, read);
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(*game, asio::buffer(bytes), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      read.kind = GameReadKind::error;
      read.error = ec.message();
      (void)co_await events(flow, read);
      co_return;
    }
    read.kind = GameReadKind::written;
    read.written = n;
    const bool handed = co_await events(flow, read);
    if (!handed) co_return;
  }
}

asio::awaitable<void> wait_pipe_stopped(std::shared_ptr<PipeStop> stop) {
  (void)co_await stop->async_receive(kTuple);
}

// The pipe's stop ends `task` where it waits.
asio::awaitable<void> until_pipe_stopped(asio::awaitable<void> task,
                                         std::shared_ptr<PipeStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto stopped = wait_pipe_stopped(std::move(stop));
  (void)co_await (std::move(task) || std::move(stopped));
}

}  // namespace

void SpareReadBuffer::put(api_types::Bytes bytes) {
  std::lock_guard lock(mutex_);
  // Only the largest are kept: a small read's copy given back must not stand in for a whole read
  // buffer, which the pipe would then grow again and clear in full.
  if (bytes.capacity() < largest_) return;
  if (bytes.capacity() > largest_) {
    largest_ = bytes.capacity();
    spares_.clear();
  }
  if (spares_.size() < kTcpPipeReadsPerWake) spares_.push_back(std::move(bytes));
}

std::optional<api_types::Bytes> SpareReadBuffer::take() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return std::nullopt;
  auto bytes = std::move(spares_.back());
  spares_.pop_back();
  return bytes;
}

CreditWindow::CreditWindow(asio::any_io_executor executor, std::size_t permits)
    : permits_(permits), wake_(std::make_shared<Wake>(std::move(executor), 1)) {}

std::size_t CreditWindow::try_take(std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  const auto n = std::min(permits_, most);
  permits_ -= n;
  return n;
}

asio::awaitable<std::size_t> CreditWindow::take(std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return 0;
      if (permits_ > 0) {
        const auto n = std::min(permits_, most);
        permits_ -= n;
        co_return n;
      }
    }
    // The whole window is in flight: the relay acknowledges it as it works through what it holds,
    // far later than this thread could wake, so polling for the acknowledgement gains nothing.
    base::expect_unhurried_wait();
    // A give after the check above left its wake in the channel: this receive ends at once.
    auto [ec] = co_await wake_->async_receive(kTuple);
    if (ec) co_return 0;
  }
}

void CreditWindow::give(std::size_t permits) {
  if (permits == 0) return;
  {
    std::lock_guard lock(mutex_);
    permits_ += permits;
  }
  (void)wake_->try_send(error_code{});
}

std::size_t CreditWindow::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void CreditWindow::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_->close();
}

RelayEventSender relay_frame_sender(std::shared_ptr<FrameQueue> events,
                                    TcpPipeFrameCallback frames) {
  return [events = std::move(events), frames = std::move(frames)](std::uint64_t flow,
                                                                  const GameRead& read) {
    std::optional<api_types::Bytes> frame;
    if (read.kind == GameReadKind::data || read.kind == GameReadKind::end ||
        read.kind == GameReadKind::error) {
      frame = frames(flow, read);
    }
    return queue_relay_frame(events, std::move(frame));
  };
}

base::Result<TcpRelayPipe> start_tcp_relay_pipe(base::TaskGroup& tasks,
                                                asio::any_io_executor executor, std::uint64_t flow,
                                                tcp::socket game, RelayEventSender events,
                                                std::size_t read_chunk,
                                                std::shared_ptr<std::uint8_t[]> ring) {
  if (!game.is_open()) return base::fail("game stream closed");
  if (!events) return base::fail("relay event sender absent");
  read_chunk = std::max<std::size_t>(read_chunk, 1);
  error_code ignored;
  game.set_option(tcp::no_delay(true), ignored);  // a failure is of no consequence
  // The reads after a wake's first ask without waiting; a socket that cannot say so reads once
  // per wake.
  error_code not_blocking;
  game.non_blocking(true, not_blocking);
  auto shared_game = std::make_shared<tcp::socket>(std::move(game));
  auto credits = std::make_shared<CreditWindow>(executor, kTcpPipeCreditWindow);
  auto stop = std::make_shared<PipeStop>(executor, 1);
  auto spare = std::make_shared<SpareReadBuffer>();
  auto reader = spawn_relay_writer(
      tasks, executor,
      until_pipe_stopped(
          tcp_pipe_game_to_relay(flow, shared_game, credits, spare, std::move(ring), events,
                                 read_chunk, !not_blocking),
          stop));
  auto to_game = std::make_shared<GameChannel>(executor, kTcpPipeGameChannelDepth);
  auto backlog = std::make_shared<GameWriteBacklog>();
  auto writer = spawn_relay_writer(
      tasks, executor,
      until_pipe_stopped(
          tcp_pipe_relay_to_game(shared_game, to_game, backlog, flow, std::move(events)), stop));
  return TcpRelayPipe{std::move(shared_game), std::move(to_game), std::move(backlog),
                      std::move(credits),     std::move(spare),   std::move(reader),
                      std::move(writer),      std::move(stop)};
}

std::optional<std::size_t> deliver_to_game(TcpRelayPipe& pipe, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return 0;  // an empty message would read as the relay's end
  std::size_t taken = 0;
  if (pipe.backlog->unwritten == 0 && pipe.game->non_blocking()) {
    // A full socket takes nothing, and a failed write leaves the bytes to the writer, whose
    // write then reports the failure as before.
    error_code ec;
    taken = pipe.game->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) taken = 0;
    if (taken == bytes.size()) return taken;
  }
  const auto rest = bytes.subspan(taken);
  if (!pipe.to_game->try_send(error_code{}, api_types::Bytes(rest.begin(), rest.end()))) {
    return std::nullopt;
  }
  ++pipe.backlog->unwritten;
  return taken;
}

bool deliver_end_to_game(TcpRelayPipe& pipe) {
  if (!pipe.to_game->try_send(error_code{}, api_types::Bytes{})) return false;
  ++pipe.backlog->unwritten;
  return true;
}

void signal_tcp_relay_pipe_stop(const TcpRelayPipe& pipe) {
  pipe.stop->close();
  pipe.credits->close();
  pipe.to_game->close();
}

asio::awaitable<void> stop_tcp_relay_pipe(TcpRelayPipe pipe) {
  signal_tcp_relay_pipe_stop(pipe);
  co_await await_relay_writer(pipe.game_to_relay);
  co_await await_relay_writer(pipe.relay_to_game);
}

}  // namespace quorvan::v1_data_plane
