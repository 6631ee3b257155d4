#include "client_gui/tasks/service_watch_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client_gui/window/gui_runtime.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;

TEST(ServiceWatcher, RepaintsOnlyWhenTheRouteServiceStopOrTheSetupStateChanges) {
  auto started = GuiRuntime::start();
  ASSERT_TRUE(started.ok()) << started.error().message;
  GuiRuntime& runtime = *started.value();
  const std::string stopped = "Win32 1066, service-specific 0x00000003 (3)";
  // One look per row; a repaint is wanted after the looks marked.
  struct Look {
    bool resume_running;
    std::optional<std::string> stop;
    bool repaint;
  };
  const std::vector<Look> looks{
      {false, std::nullopt, false},  // nothing to report, as at start
      {false, stopped, true},        // the route service stopped
      {false, stopped, false},       // still stopped with the same codes: no second change
      {false, stopped, false},
      {false, std::nullopt, true},   // restarted: the stop is gone
      {true, std::nullopt, true},    // a setup began
      {true, std::nullopt, false},
  };
  std::atomic<std::size_t> next{0};
  std::vector<std::size_t> repaints_after;  // the looks after which a repaint came
  std::mutex repaints_mutex;
  ServiceWatchTarget target;
  auto pool = runtime.blocking_pool();
  // The pool takes no more looks once the table is done, which ends the watch.
  target.blocking_pool = [pool, &next, &looks](std::function<void()> job) {
    if (next.load() >= looks.size()) return false;
    return pool(std::move(job));
  };
  target.observe = [&] {
    const auto& look = looks[next.fetch_add(1)];
    return cc::ProductServicesObservation{look.resume_running, look.stop};
  };
  target.interval = std::chrono::milliseconds(0);
  auto lock = std::make_shared<std::mutex>();
  auto watch = std::make_shared<cc::ServiceWatch>();
  auto state = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::vector<cc::ServiceWatch> records;  // the record at each repaint
  auto task = runtime.spawn(service_watcher_task(std::move(target), lock, watch, state, [&] {
    std::lock_guard guard(repaints_mutex);
    repaints_after.push_back(next.load());
    std::lock_guard record_guard(*lock);
    records.push_back(*watch);
  }));
  while (!task.finished()) std::this_thread::yield();

  std::vector<std::size_t> wanted;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i].repaint) wanted.push_back(i + 1);
  }
  std::lock_guard guard(repaints_mutex);
  EXPECT_EQ(repaints_after, wanted);
  ASSERT_EQ(records.size(), 3u);
  ASSERT_TRUE(records[0].stop_text);
  EXPECT_TRUE(records[0].stop_text->starts_with(stopped + ", observed at "));
  EXPECT_TRUE(records[0].stop_text->ends_with(" (Unix UTC)"));
  EXPECT_TRUE(records[0].observed_at);
  // Restarted: the follow-up's instant is gone, the row the player saw stays.
  EXPECT_FALSE(records[1].observed_at);
  EXPECT_EQ(records[1].stop_text, records[0].stop_text);
  EXPECT_EQ(state->load(), 1);
}

}  // namespace
}  // namespace quorvan::client_gui
