/*
 * Runs the check for an earlier route service with fixed probe results and reads the messages it
 * posts to the app channel, matching each answer to its request number.
 */
#include "client_gui/tasks/earlier_service_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "testing/run_coroutine.hpp"

namespace quorvan::client_gui {
namespace {

namespace asio = boost::asio;
using client_core::EarlierRouteService;

TEST(EarlierServiceCheck, EachCheckPostsItsAnswerWithItsOwnNumber) {
  asio::thread_pool pool(1);
  base::BlockingSpawner blocking = [&](std::function<void()> job) {
    asio::post(pool, std::move(job));
    return true;
  };
  auto channel = make_app_message_channel(client_gui::RepaintRequest{});
  // Waits for the whole check, so its message is already in the channel on return and the messages
  // lie in call order. blocking is captured by reference, so the replacement below takes effect
  // for request 10.
  auto run = [&](std::uint64_t request, EarlierRouteService probe) {
    auto task = [&]() -> asio::awaitable<int> {
      auto checking = check_earlier_route_service(request, channel.sender, blocking,
                                                  [probe] { return probe; });
      co_await std::move(checking);
      co_return 0;
    };
    testing::run_coroutine(task());
  };
  run(7, EarlierRouteService::absent_or_stopped);
  run(8, EarlierRouteService::present);
  run(9, EarlierRouteService::undetermined);
  // A pool that takes no work is no answer.
  blocking = [](std::function<void()>) { return false; };
  run(10, EarlierRouteService::present);
  // Present is 0, absent or stopped is 1 and undetermined is 2. Request 10 gets 2 although its
  // probe would say present, because the spawner refused the job.
  const std::pair<std::uint64_t, std::uint8_t> expected[] = {{7, 1}, {8, 0}, {9, 2}, {10, 2}};
  for (const auto& [request, answer] : expected) {
    auto message = channel.receiver.try_receive();
    ASSERT_TRUE(message);
    auto* checked = std::get_if<app_message::EarlierServiceChecked>(&*message);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->request, request);
    EXPECT_EQ(checked->answer, answer);
  }
  pool.join();
}

}  // namespace
}  // namespace quorvan::client_gui
