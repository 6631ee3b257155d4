#include "v1_data_plane/relays/relay_writer_shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_types/relay_wire.hpp"
#include "base/async_wait.hpp"

namespace quorvan::v1_data_plane {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kClosedReason = 1;

using EndSender = std::shared_ptr<base::OneShot<bool>::Sender>;

std::pair<RelayWriterTask, EndSender> writer_end() {
  auto [sender, receiver] = base::OneShot<bool>::make();
  return {RelayWriterTask{std::move(receiver)},
          std::make_shared<base::OneShot<bool>::Sender>(std::move(sender))};
}

// A writer that throws or is cancelled drops `done` unsent, which reads as ended too.
asio::awaitable<void> reporting_end(asio::awaitable<void> writer, EndSender done) {
  co_await std::move(writer);
  done->send(true);
}

}  // namespace

RelayWriterTask spawn_relay_writer(base::TaskGroup& tasks, asio::any_io_executor executor,
                                   asio::awaitable<void> writer) {
  auto [task, done] = writer_end();
  tasks.spawn(std::move(executor), reporting_end(std::move(writer), std::move(done)));
  return std::move(task);
}

RelayWriterTask ended_relay_writer() { return writer_end().first; }

RelayWriterTask spawn_relay_writer(asio::any_io_executor executor, asio::awaitable<void> writer) {
  auto ends = writer_end();
  asio::co_spawn(executor, std::move(writer),
                 [shared = ends.second](std::exception_ptr failure) {
                   shared->send(failure == nullptr);
                 });
  return std::move(ends.first);
}

asio::awaitable<void> await_relay_writer(RelayWriterTask& writer) {
  (void)co_await base::receive(writer.done);
}

asio::awaitable<void> shut_relay_writer(std::vector<std::uint64_t> flow_ids,
                                        std::shared_ptr<FrameQueue>& slot, RelayWriterTask writer) {
  auto executor = co_await asio::this_coro::executor;
  auto queue = slot;
  bool open = queue != nullptr && queue->is_open();
  for (const auto flow : flow_ids) {
    if (!open) break;
    auto frame = api_types::encode_relay_frame(api_types::RelayFrame::reset(flow, kClosedReason));
    if (!frame) continue;
    auto [sent] = co_await queue->async_send(boost::system::error_code{}, std::move(frame).value(),
                                             asio::as_tuple(asio::use_awaitable));
    if (sent) open = false;
  }
  flow_ids.clear();
  // The writer ends at this mark after every frame queued before it; closing the queue itself
  // would drop frames it still holds.
  if (open) {
    co_await queue->async_send(asio::error::eof, api_types::Bytes{},
                               asio::as_tuple(asio::use_awaitable));
  }
  auto closed = std::make_shared<FrameQueue>(executor, 1);
  closed->close();
  slot = std::move(closed);
  co_await await_relay_writer(writer);
  // Whoever else still holds the old queue can queue nothing more that no writer would read.
  if (queue) queue->close();
}

}  // namespace quorvan::v1_data_plane
