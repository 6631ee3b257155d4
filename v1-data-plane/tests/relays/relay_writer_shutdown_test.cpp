#include "v1_data_plane/relays/relay_writer_shutdown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api_types/relay_wire.hpp"

namespace quorvan::v1_data_plane {
namespace {

namespace asio = boost::asio;

// Stands for the connection's writer: takes frames until the queue ends, as the real one does.
asio::awaitable<void> record_frames(std::shared_ptr<FrameQueue> queue,
                                    std::vector<api_types::Bytes>& out) {
  for (;;) {
    auto received = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) co_return;
    out.push_back(std::move(std::get<1>(received)));
  }
}

struct Shut {
  std::vector<std::uint64_t> closed_flows;  // in the order the writer saw them
  bool completed = false;
  bool slot_open = true;
  bool old_queue_open = true;
};

Shut shut(std::vector<std::uint64_t> flows, bool writer_already_ended) {
  asio::io_context io;
  auto queue = std::make_shared<FrameQueue>(io, kPathWriterQueueDepth);
  std::shared_ptr<FrameQueue> slot = queue;
  std::vector<api_types::Bytes> written;
  if (writer_already_ended) queue->close();
  auto writer = spawn_relay_writer(io.get_executor(), record_frames(queue, written));
  Shut out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await shut_relay_writer(std::move(flows), slot, std::move(writer));
    out.completed = true;
  }, asio::detached);
  io.run();
  for (const auto& bytes : written) {
    auto frame = api_types::decode_relay_frame(bytes);
    EXPECT_TRUE(frame);
    if (!frame) continue;
    EXPECT_EQ(frame->type, api_types::RelayFrameType::Reset);
    EXPECT_EQ(frame->reason, 1);
    out.closed_flows.push_back(frame->flow_id);
  }
  out.slot_open = slot->is_open();
  out.old_queue_open = queue->is_open();
  return out;
}

TEST(RelayWriterShutdown, ClosesEachOpenFlowThenEndsTheWriter) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> flows;
    bool writer_already_ended;
    std::vector<std::uint64_t> expected;
  };
  for (const auto& c : {Case{"flows in order, zero skipped", {5, 0, 7}, false, {5, 7}},
                        Case{"no flows", {}, false, {}},
                        Case{"writer already ended", {5, 7}, true, {}}}) {
    SCOPED_TRACE(c.name);
    const auto result = shut(c.flows, c.writer_already_ended);
    EXPECT_TRUE(result.completed);
    EXPECT_EQ(result.closed_flows, c.expected);
    EXPECT_FALSE(result.slot_open);
    EXPECT_FALSE(result.old_queue_open);
  }
}

}  // namespace
}  // namespace quorvan::v1_data_plane
