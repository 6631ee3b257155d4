#include "v1_data_plane/tcp_relay_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/async_wait.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// False when the relay's queue is closed: nothing more can reach the relay.
asio::awaitable<bool> hand_to_relay(FrameQueue& events,
                                    const TcpPipeFrameCallback& frames, std::uint64_t flow,
                                    const GameRead& read) {
  auto frame = frames(flow, read);
  if (!frame) co_return true;
  auto [sent] = co_await events.async_send(error_code{}, std::move(*frame), kTuple);
  co_return !sent;
}

asio::awaitable<void> tcp_pipe_game_to_relay(std::uint64_t flow, std::shared_ptr<tcp::socket> game,
                                             std::shared_ptr<CreditWindow> credits,
                                             std::shared_ptr<FrameQueue> events,
                                             TcpPipeFrameCallback frames) {
  std::vector<std::uint8_t> buffer(kTcpPipeReadChunk);
  for (;;) {
    const auto taken = co_await credits->take(kTcpPipeReadChunk);
    auto [ec, n] = co_await game->async_read_some(asio::buffer(buffer.data(), taken), kTuple);
    credits->give(taken - n);
    // Named and filled member by member: temporaries and braced lists in a coroutine's awaited
    // expressions are destroyed wrongly by this compiler.
    GameRead read;
    if (ec == asio::error::eof) {
      read.kind = GameReadKind::end;
      co_await hand_to_relay(*events, frames, flow, read);
      co_return;
    }
    if (ec) {
      read.kind = GameReadKind::error;
      read.error = ec.message();
      co_await hand_to_relay(*events, frames, flow, read);
      co_return;
    }
    read.data = std::span<const std::uint8_t>(buffer.data(), n);
    if (!co_await hand_to_relay(*events, frames, flow, read)) co_return;
  }
}

asio::awaitable<void> tcp_pipe_relay_to_game(std::shared_ptr<tcp::socket> game,
                                             std::shared_ptr<GameChannel> from_relay,
                                             std::uint64_t flow,
                                             std::shared_ptr<FrameQueue> events,
                                             TcpPipeFrameCallback frames) {
  for (;;) {
    auto received = co_await from_relay->async_receive(kTuple);
    error_code ignored;
    if (std::get<0>(received) || std::get<1>(received).empty()) {
      game->shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    auto [ec, n] = co_await asio::async_write(*game, asio::buffer(std::get<1>(received)), kTuple);
    (void)n;
    if (ec) {
      GameRead read;
      read.kind = GameReadKind::error;
      read.error = ec.message();
      co_await hand_to_relay(*events, frames, flow, read);
      co_return;
    }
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

asio::awaitable<void> await_pipe_task(RelayWriterTask& task) {
  std::optional<bool> outcome;
  while (task.done.try_take(outcome) == base::OneShot<bool>::Receiver::Outcome::timed_out) {
    co_await base::wait_notified(task.waker, base::Clock::time_point::max());
  }
}

}  // namespace

CreditWindow::CreditWindow(asio::any_io_executor executor, std::size_t permits)
    : permits_(permits), wake_(std::make_shared<Wake>(std::move(executor), 1)) {}

asio::awaitable<std::size_t> CreditWindow::take(std::size_t most) {
  most = std::max<std::size_t>(most, 1);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (permits_ > 0) {
        const auto n = std::min(permits_, most);
        permits_ -= n;
        co_return n;
      }
    }
    // A give after the check above left its wake in the channel: this receive ends at once.
    co_await wake_->async_receive(kTuple);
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

base::Result<TcpRelayPipe> start_tcp_relay_pipe(asio::any_io_executor executor, std::uint64_t flow,
                                                tcp::socket game,
                                                std::shared_ptr<FrameQueue> events,
                                                TcpPipeFrameCallback frames) {
  if (!game.is_open()) return base::fail("game stream closed");
  if (!events) return base::fail("relay event queue absent");
  error_code ignored;
  game.set_option(tcp::no_delay(true), ignored);
  auto shared_game = std::make_shared<tcp::socket>(std::move(game));
  auto credits = std::make_shared<CreditWindow>(executor, kTcpPipeCreditWindow);
  auto stop = std::make_shared<PipeStop>(executor, 1);
  auto reader = spawn_relay_writer(
      executor,
      until_pipe_stopped(tcp_pipe_game_to_relay(flow, shared_game, credits, events, frames), stop));
  auto to_game = std::make_shared<GameChannel>(executor, kTcpPipeGameChannelDepth);
  auto writer = spawn_relay_writer(
      executor,
      until_pipe_stopped(
          tcp_pipe_relay_to_game(shared_game, to_game, flow, events, std::move(frames)), stop));
  return TcpRelayPipe{std::move(to_game), std::move(credits), std::move(reader), std::move(writer),
                      std::move(stop)};
}

asio::awaitable<void> stop_tcp_relay_pipe(TcpRelayPipe pipe) {
  pipe.stop->close();
  co_await await_pipe_task(pipe.game_to_relay);
  co_await await_pipe_task(pipe.relay_to_game);
}

}  // namespace quorvan::v1_data_plane
