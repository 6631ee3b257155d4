/*
 * Exercises how a fence is taken back from its holder and how direct-file notices reach a scope.
 * stop_and_wait_fence first calls the holder's callback with false, then waits up to the watch's
 * grace period for the stop signal; the handle ends up closed either way, and the callback is
 * returned to the caller when the holder did not let go. Watch and handle share one FenceWatch, so
 * the tests read the outcome from both. The last test sends notices through a weakly held scope
 * that may already be gone.
 */
#include "fence_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;

// The callbacks capture the fixture by address, so a Fence has to stay where it was built for as
// long as its watch may call them.
struct Fence {
  std::shared_ptr<FenceWatch> watch = std::make_shared<FenceWatch>();
  FenceHandle handle;
  std::vector<bool> notices;
  Fence() {
    handle.watch = watch;
    watch->grace_period = 20ms;
  }
  void notice(FenceNotice callback) {
    watch->notice_callback = std::make_shared<const FenceNotice>(std::move(callback));
  }
  void record_notices() {
    notice([this](bool value) { notices.push_back(value); });
  }
};

TEST(FenceWatch, AHolderThatLetsGoInTimeGetsOnlyTheFirstNotice) {
  Fence f;
  f.notice([&f](bool value) {
    f.notices.push_back(value);
    raise_stop_signal(*f.watch);  // the holder drops its guard
  });
  EXPECT_EQ(stop_and_wait_fence(f.handle), nullptr);
  EXPECT_EQ(f.notices, (std::vector<bool>{false}));
  EXPECT_FALSE(f.handle.open);
  EXPECT_TRUE(f.watch->fence_breaking);
  EXPECT_TRUE(f.watch->handle_closed);
  EXPECT_TRUE(f.watch->wake_event.signalled());
}

TEST(FenceWatch, AHolderThatNeverLetsGoHandsTheNoticeBack) {
  // The largest nanosecond count cannot be added to a positive clock reading without overflowing,
  // so the second pass shows that such a grace also ends with the callback handed back.
  for (auto grace : {std::chrono::nanoseconds(20ms), std::chrono::nanoseconds::max()}) {
    Fence f;
    f.watch->grace_period = grace;
    f.record_notices();
    auto second = stop_and_wait_fence(f.handle);
    ASSERT_NE(second, nullptr);
    (*second)(true);
    EXPECT_EQ(f.notices, (std::vector<bool>{false, true}));
    EXPECT_EQ(f.watch->notice_callback, nullptr);  // closing dropped it
  }
}

TEST(FenceWatch, AnAlreadyRaisedStopGivesNoNoticeAndStillCloses) {
  Fence f;
  f.record_notices();
  raise_stop_signal(*f.watch);
  EXPECT_EQ(stop_and_wait_fence(f.handle), nullptr);
  EXPECT_TRUE(f.notices.empty());
  EXPECT_FALSE(f.handle.open);
  close_fence_handle(f.handle);  // a second close does nothing
  EXPECT_TRUE(f.watch->handle_closed);
}

TEST(FenceWatch, AFailingNoticeIsContained) {
  Fence f;
  f.notice([](bool) { throw std::runtime_error("holder failed"); });
  // A holder that throws has not raised the stop signal, so this counts as not letting go: the
  // exception stays inside, the callback comes back and the handle is closed.
  EXPECT_NE(stop_and_wait_fence(f.handle), nullptr);
  EXPECT_TRUE(f.watch->handle_closed);
}

class RecordingScope final : public ScopeReactions {
 public:
  std::vector<std::string> events;
  void post_scope_event(std::string_view label, std::uint32_t code) override {
    events.push_back(std::string(label) + ":" + std::to_string(code));
  }
  void stop_scope_with_status(const StopOrigin&) override { events.push_back("stopped"); }
  void mark_game_file_changed() override { events.push_back("changed flag"); }
  void mark_game_file_revoke_bound() override { events.push_back("revoke flag"); }
};

TEST(FenceWatch, DirectFileNotices) {
  auto scope = std::make_shared<RecordingScope>();
  DirectFileNotice closure{scope, std::make_shared<std::atomic<bool>>(false)};
  // True reports the elapsed revoke bound and leaves the flag alone; false reports a change and
  // sets it.
  native_direct_file_notice(closure, true);
  EXPECT_FALSE(closure.file_changed->load());
  native_direct_file_notice(closure, false);
  EXPECT_TRUE(closure.file_changed->load());
  EXPECT_EQ(scope->events, (std::vector<std::string>{"native_direct_file_revoke_bound_elapsed:0",
                                                     "native_direct_file_changed:0"}));
  // The flag is owned by the notice itself, so it is still set when the scope has expired.
  DirectFileNotice orphan{std::weak_ptr<ScopeReactions>(), std::make_shared<std::atomic<bool>>(false)};
  native_direct_file_notice(orphan, false);
  EXPECT_TRUE(orphan.file_changed->load());
  native_direct_file_notice(orphan, true);  // nothing to post to
}

}  // namespace
}  // namespace quorvan::v1_client_service
