// The scope's end waits: on their own receiver, they end on the scope's end or its sender's, and
// the bounded one tells an end in time from its bound.
#include "v1_client_service/host_flag_waits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;

// The scope waits get a receiver of their own; the raise, the sender's end and an empty receiver
// end them, a change back to false does not, and the bounded one gives up at its bound.
struct ScopeWait {
  asio::io_context io;
  std::optional<bool> ended;
  void start(Broadcast<bool>::Receiver status, Clock::time_point until = Clock::time_point::max()) {
    auto body = [](Broadcast<bool>::Receiver s, Clock::time_point u) -> asio::awaitable<bool> {
      if (u == Clock::time_point::max()) {
        co_await wait_scope_status_change(std::move(s));
        co_return true;
      }
      co_return co_await wait_scope_status_change_until(std::move(s), u);
    };
    asio::co_spawn(asio::make_strand(io), body(std::move(status), until),
                   [this](std::exception_ptr, bool in_time) { ended = in_time; });
    settle();
  }
  void settle() {
    for (int i = 0; i < 100; ++i) io.poll();
  }
};

TEST(FlagWaits, AScopesEndWaitEndsOnItsEndOrItsSendersEndOnly) {
  {
    Broadcast<bool>::Sender status(false);
    status.send(true);
    auto mine = status.subscribe_unseen();
    ScopeWait wait;
    wait.start(mine);
    EXPECT_EQ(wait.ended, std::optional<bool>(true));
    // The wait read a copy: the caller's receiver still has the change to see.
    EXPECT_TRUE(mine.has_changed());
  }
  {
    Broadcast<bool>::Sender status(false);
    ScopeWait wait;
    wait.start(status.subscribe());
    EXPECT_FALSE(wait.ended);
    status.send(false);
    wait.settle();
    EXPECT_FALSE(wait.ended);
    status.send(true);
    wait.settle();
    EXPECT_EQ(wait.ended, std::optional<bool>(true));
  }
  {
    Broadcast<bool>::Sender status(false);
    ScopeWait wait;
    wait.start(status.subscribe());
    status.release();
    wait.settle();
    EXPECT_EQ(wait.ended, std::optional<bool>(true));
  }
  {
    ScopeWait wait;
    wait.start(Broadcast<bool>::Receiver{});
    EXPECT_EQ(wait.ended, std::optional<bool>(true));
  }
}

TEST(FlagWaits, TheBoundedScopeWaitTellsAnEndInTimeFromItsBound) {
  Broadcast<bool>::Sender status(false);
  ScopeWait late;
  late.start(status.subscribe(), Clock::now() + std::chrono::milliseconds(20));
  late.io.restart();
  late.io.run_for(std::chrono::seconds(5));
  EXPECT_EQ(late.ended, std::optional<bool>(false));

  ScopeWait early;
  early.start(status.subscribe(), Clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(early.ended);
  status.send(true);
  early.settle();
  EXPECT_EQ(early.ended, std::optional<bool>(true));
}

}  // namespace
}  // namespace quorvan::v1_client_service
