/*
 * Checks how background work is started and ended, first on a bare runtime with one waiting
 * coroutine, then through the app of a client window. The app's cases start a refresh or send the
 * tray's exit message, then read the task list, flags and request number that the stop has to
 * leave consistent.
 */
#include "client_gui/window/gui_runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/client_window.hpp"

namespace quorvan::client_gui {
namespace {

TEST(GuiRuntimeTest, AnAbortedTaskEndsAtItsWait) {
  auto started = GuiRuntime::start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto runtime = std::move(started).value();
  auto waits = []() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    auto waiting = timer.async_wait(boost::asio::use_awaitable);
    // The wait is a named awaitable, which can be awaited only once and so has to be moved into
    // co_await.
    co_await std::move(waiting);
  };
  // The timer runs for an hour, so within the test the task can finish only through the abort.
  AbortHandle handle = runtime->spawn(waits());
  EXPECT_FALSE(handle.finished());
  EXPECT_EQ(runtime->running(), 1U);
  handle.abort();
  // The runtime's end awaits its tasks' ends, for 3 s at most: a task that ignored the abort
  // would be dropped unfinished.
  runtime.reset();
  // The handle outlives the runtime and must still report the task's end.
  EXPECT_TRUE(handle.finished());
}

TEST(GuiRuntimeTest, OneAccountRefreshRunsAtATimeAndNoneAfterTheWorkStopped) {
  test::ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  ClientApp& app = client.app();
  app.start_account_refresh();
  // The second call must add no task while the first refresh is running, so the list stays at one.
  app.start_account_refresh();
  EXPECT_TRUE(app.account_refresh_running);
  EXPECT_EQ(app.task_list.size(), 1U);

  // Taken before the stop, which must raise the number exactly once: from 4, say, to 5, and still
  // 5 after the second stop.
  const auto number = app.service_request_number;
  app.stop_background_work();
  EXPECT_TRUE(app.cancel_flag->load());
  EXPECT_TRUE(app.task_list.empty());
  EXPECT_FALSE(app.account_refresh_running);
  EXPECT_TRUE(app.exit_started);
  EXPECT_EQ(app.service_request_number, number + 1);
  app.start_account_refresh();
  EXPECT_FALSE(app.account_refresh_running);
  EXPECT_TRUE(app.task_list.empty());
  app.stop_background_work();  // once begun, the exit is not begun again
  EXPECT_EQ(app.service_request_number, number + 1);
}

TEST(GuiRuntimeTest, TheTrayExitStopsTheWorkAndClosesTheWindow) {
  test::ClientWindow client;
  ASSERT_TRUE(client.ready()) << client.failure();
  ASSERT_TRUE(client.app().message_sender->send(app_message::TrayExitChosen{}));
  // The sent message is acted on by the time this frame ends, so its effects are read after it.
  client.frame();
  EXPECT_TRUE(client.app().first_exit_request);
  EXPECT_TRUE(client.app().exit_started);
  EXPECT_TRUE(client.window().close_requested());
}

}  // namespace
}  // namespace quorvan::client_gui
