// The flag waits: a flag already raised ends them at once (marked seen by the endpoint wait
// only), a later raise wakes them, a change back to false is waited out, and the owner's end
// ends them without the flag raised.
#include "base/flag_waits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace quorvan::base {
namespace {

namespace asio = boost::asio;
using Wait = asio::awaitable<void> (*)(Broadcast<bool>::Receiver&);

struct Waiting {
  asio::io_context io;
  bool ended = false;
  void start(Wait wait, Broadcast<bool>::Receiver& flag) {
    asio::co_spawn(asio::make_strand(io), wait(flag),
                   [this](std::exception_ptr) { ended = true; });
    settle();
  }
  void settle() {
    for (int i = 0; i < 100; ++i) io.poll();
  }
};

TEST(FlagWaits, ARaisedFlagEndsThemAtOnceAndOnlyTheEndpointWaitMarksItSeen) {
  struct Case {
    const char* name;
    Wait wait;
    bool still_unseen;
  };
  const Case cases[] = {{"stop flag", &wait_for_stop_flag, true},
                        {"endpoint change", &await_endpoint_change, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<bool>::Sender flag(false);
    auto receiver = flag.subscribe();
    flag.send(true);
    Waiting waiting;
    waiting.start(c.wait, receiver);
    EXPECT_TRUE(waiting.ended);
    EXPECT_EQ(receiver.has_changed(), c.still_unseen);
  }
}

TEST(FlagWaits, TheyWaitOutAFalseChangeAndEndOnTheRaiseOrTheOwnersEnd) {
  for (Wait wait : {&wait_for_stop_flag, &await_endpoint_change}) {
    Broadcast<bool>::Sender flag(false);
    auto receiver = flag.subscribe();
    Waiting waiting;
    waiting.start(wait, receiver);
    EXPECT_FALSE(waiting.ended);
    flag.send(false);
    waiting.settle();
    EXPECT_FALSE(waiting.ended);
    flag.send(true);
    waiting.settle();
    EXPECT_TRUE(waiting.ended);

    Broadcast<bool>::Sender fresh(false);
    auto fresh_receiver = fresh.subscribe();
    Waiting gone;
    gone.start(wait, fresh_receiver);
    EXPECT_FALSE(gone.ended);
    fresh.release();
    gone.settle();
    EXPECT_TRUE(gone.ended);
    EXPECT_FALSE(fresh_receiver.borrow());
  }
}

}  // namespace
}  // namespace quorvan::base
