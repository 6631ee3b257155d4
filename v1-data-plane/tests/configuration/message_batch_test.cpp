// A message batch goes out in order, waits on a full channel until it has room, and loses only
// the message of a closed channel.
#include "v1_data_plane/configuration/message_batch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

namespace quorvan::v1_data_plane {
namespace {

// The room is how many messages the channel holds before a sender has to wait.
std::shared_ptr<SessionCommandChannel> channel(asio::io_context& io, std::size_t room) {
  return std::make_shared<SessionCommandChannel>(io.get_executor(), room);
}

SessionCommand abort_flow(std::uint64_t id) {
  return AbortFlow{id};
}

// The flow ids the channel holds now, in order.
std::vector<std::uint64_t> taken(SessionCommandChannel& from) {
  std::vector<std::uint64_t> ids;
  while (from.try_receive([&](boost::system::error_code, SessionCommand command) {
    // The tests send nothing but AbortFlow; std::get would throw on another command.
    ids.push_back(std::get<AbortFlow>(command).flow_id);
  })) {
  }
  return ids;
}

// Frees a single place in a full channel, or returns nothing when no message is waiting.
std::optional<std::uint64_t> take_one(SessionCommandChannel& from) {
  std::optional<std::uint64_t> id;
  (void)from.try_receive([&](boost::system::error_code, SessionCommand command) {
    id = std::get<AbortFlow>(command).flow_id;
  });
  return id;
}

// Runs one batch on its own strand. The done flag is set when the delivery ends without an
// exception, so false can also mean it is still waiting.
struct Delivery {
  asio::io_context io;
  bool done = false;
  void start(MessageBatch batch) {
    asio::co_spawn(asio::make_strand(io), deliver_message_batch(std::move(batch)),
                   [this](std::exception_ptr failure) { done = !failure; });
    settle();
  }
  void settle() {
    // Polling returns when nothing is ready, whereas run could block on a delivery that waits for
    // room.
    for (int i = 0; i < 100; ++i) io.poll();
  }
};

// Messages 2 and 3 go to a closed channel and to no channel at all. Both are dropped, and the
// delivery goes on to 4 and 5.
TEST(MessageBatch, AClosedChannelLosesOnlyItsOwnMessage) {
  Delivery delivery;
  auto first = channel(delivery.io, 4);
  auto closed = channel(delivery.io, 4);
  auto third = channel(delivery.io, 4);
  closed->close();
  MessageBatch batch;
  batch.emplace_back(abort_flow(1), first);
  batch.emplace_back(abort_flow(2), closed);
  batch.emplace_back(abort_flow(3), nullptr);
  batch.emplace_back(abort_flow(4), third);
  batch.emplace_back(abort_flow(5), first);
  delivery.start(std::move(batch));
  EXPECT_TRUE(delivery.done);
  EXPECT_EQ(taken(*first), (std::vector<std::uint64_t>{1, 5}));
  EXPECT_EQ(taken(*third), (std::vector<std::uint64_t>{4}));
}

// The first message fills the single place, so the second waits, and the third must not overtake
// it although its own channel is empty. Taking message 1 lets 2 and then 3 through.
TEST(MessageBatch, AFullChannelHoldsBackTheMessagesAfterIt) {
  Delivery delivery;
  auto full = channel(delivery.io, 1);
  auto later = channel(delivery.io, 4);
  MessageBatch batch;
  batch.emplace_back(abort_flow(1), full);
  batch.emplace_back(abort_flow(2), full);
  batch.emplace_back(abort_flow(3), later);
  delivery.start(std::move(batch));
  EXPECT_FALSE(delivery.done);
  EXPECT_TRUE(taken(*later).empty());
  EXPECT_EQ(take_one(*full), std::optional<std::uint64_t>(1));
  delivery.settle();
  EXPECT_TRUE(delivery.done);
  EXPECT_EQ(taken(*full), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(taken(*later), (std::vector<std::uint64_t>{3}));
}

}  // namespace
}  // namespace quorvan::v1_data_plane
