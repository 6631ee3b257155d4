// The game-file fence of a scope: the check reads an absent fence as lost, a watchdog's report
// sets the fence-lost flag, and one watcher is registered with a fence that still holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fence_watch.hpp"
#include "platform/processes/executable_identity.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/scope_grant.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;

// A scope holding the fence on its game executable, in a machine of its own.
struct FencedScope {
  // Declared before the scope, so it is destroyed after it: the fixture's hold on the fence is
  // dropped before the temporary machine goes.
  test::TemporaryMachine machine;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(5);
  std::string failure;

  // A gtest ASSERT cannot stand in a constructor, so a failed setup is kept as text for the test
  // to assert on. After a failure no fence was sent to the scope, and fence() has nothing to point
  // at.
  FencedScope() {
    fs::create_directories(machine.root() / "C");
    std::ofstream(machine.root() / "C" / "game.exe") << "game";
    auto fenced = platform::fence_game_executable("C:\\game.exe");
    if (!fenced) {
      failure = fenced.error().message;
      return;
    }
    scope->game_file_fence.send(
        std::make_shared<platform::FencedExecutable>(std::move(fenced).value()));
  }

  platform::FenceState& fence() { return *scope->game_file_fence.borrow()->fence; }
  // Stands in for a watchdog's report: the flag is set under the fence's lock while the file on
  // disk stays as it was, so a check that then answers lost must have read the flag.
  void break_fence() {
    std::lock_guard lock(fence().lock);
    fence().changed = true;
  }
  // Each call makes a new watcher over the same scope, which is how a test offers a second one to
  // a fence that has already taken the first.
  std::shared_ptr<GameFileWatcher> watcher() {
    return std::make_shared<GameFileWatcher>(GameFileWatcher{scope});
  }
};

TEST(GameFileFence, AScopeThatNeverFencedReadsAsUnprotectedWithoutLosingAFence) {
  Gen2Scope scope(1);
  EXPECT_TRUE(check_game_file_fence(scope));
  EXPECT_FALSE(scope.fence_lost.borrow());
  // Releasing a fence that was never held must stay harmless: no loss is recorded, since nothing
  // was lost.
  release_game_file_fence(scope);
  EXPECT_TRUE(check_game_file_fence(scope));
  EXPECT_FALSE(scope.fence_lost.borrow());
}

TEST(GameFileFence, AReportedBreakIsSeenByEveryCheck) {
  FencedScope f;
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  EXPECT_FALSE(check_game_file_fence(*f.scope));
  f.break_fence();
  EXPECT_TRUE(check_game_file_fence(*f.scope));
  EXPECT_TRUE(f.scope->fence_lost.borrow());
  EXPECT_TRUE(check_game_file_fence(*f.scope));
  EXPECT_TRUE(f.scope->fence_lost.borrow());
}

TEST(GameFileFence, OneWatcherIsRegisteredAndTheMissingDeviceEventsPosted) {
  FencedScope f;
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  auto first = f.watcher();
  auto registered = report_game_file_device_events(first);
  ASSERT_TRUE(registered) << registered.error().display();
  EXPECT_EQ(f.scope->events.count("game_file_device_events_unavailable"), 1u);
  {
    std::lock_guard lock(f.fence().lock);
    EXPECT_EQ(f.fence().watcher.lock(), first);
  }
  // The fence keeps no watcher alive.
  auto second = f.watcher();
  // The test's first watcher goes here, yet the second is still refused below. The slot counts as
  // taken once a watcher was registered, whether or not that watcher is still around.
  first.reset();
  auto again = report_game_file_device_events(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "executable fence already authorized");
  EXPECT_EQ(f.scope->events.count("game_file_device_events_unavailable"), 1u);
  EXPECT_FALSE(check_game_file_fence(*f.scope));
}

TEST(GameFileFence, AFenceWithDeviceEventsRegistersSilently) {
  FencedScope f;
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  f.scope->game_file_device_events = true;
  auto watcher = f.watcher();
  ASSERT_TRUE(report_game_file_device_events(watcher));
  EXPECT_EQ(f.scope->events.count("game_file_device_events_unavailable"), 0u);
}

TEST(GameFileFence, ABrokenOrReleasedFenceTakesNoWatcher) {
  struct Case {
    const char* name;
    void (*change)(FencedScope&);
  };
  const Case cases[] = {
      {"broken", [](FencedScope& f) { f.break_fence(); }},
      {"file replaced unseen",
       [](FencedScope& f) {
         const auto dir = f.machine.root() / "C";
         // The new file has the same bytes and the same path as the fenced one, so only its
         // identity tells them apart. No report sets the changed flag either, so the registration
         // must find the replacement by itself.
         fs::rename(dir / "game.exe", dir / "old.exe");
         std::ofstream(dir / "game.exe") << "game";
       }},
      {"released", [](FencedScope& f) { release_game_file_fence(*f.scope); }},
      {"released twice",
       [](FencedScope& f) {
         release_game_file_fence(*f.scope);
         release_game_file_fence(*f.scope);
       }},
  };
  for (const Case& c : cases) {
    FencedScope f;
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    // Keeps the fenced executable alive after a case has emptied the scope's slot, so that its
    // registration flag can still be read at the end.
    auto held = f.scope->game_file_fence.borrow();
    c.change(f);
    auto watcher = f.watcher();
    auto registered = report_game_file_device_events(watcher);
    ASSERT_FALSE(registered) << c.name;
    EXPECT_EQ(registered.error().display(), "game executable changed while fenced") << c.name;
    EXPECT_TRUE(check_game_file_fence(*f.scope)) << c.name;
    EXPECT_EQ(f.scope->events.count("game_file_device_events_unavailable"), 0u) << c.name;
    // This is the last local of the loop body and so the first to go: the lock is released while
    // held still owns the fence it belongs to.
    std::lock_guard lock(held->fence->lock);
    EXPECT_FALSE(held->fence->watcher_registered) << c.name;
  }
}

// The fence has one authority for its whole life: a Direct lease's and a scope's file watcher
// take the same slot, whichever comes second is refused, and a break seen later by any check is
// told to the one authority once.
TEST(GameFileFence, TheFenceTellsItsOneAuthorityOfABreakOnce) {
  struct Case {
    const char* name;
    bool direct;  // the Direct lease's authority, else the scope's
    std::vector<std::string> events;
    ScopeStopOrigin origin;
  };
  const Case cases[] = {
      {"Direct lease", true, {"native_direct_file_changed"}, ScopeStopOrigin::requested},
      {"scope",
       false,
       {"scope_stop_requested", "game_file_changed"},
       ScopeStopOrigin::game_file_changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FencedScope f;
    ASSERT_TRUE(f.failure.empty()) << f.failure;
    f.scope->configuration_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    const auto held = f.scope->game_file_fence.borrow();
    const auto& fence = *held;
    auto changed = std::make_shared<std::atomic<bool>>(false);
    auto wake = std::make_shared<base::Waker>();
    auto first = c.direct ? authorize_executable_fence(fence, f.scope, changed, wake)
                          : authorize_executable_fence_for_scope(fence, f.scope);
    ASSERT_TRUE(first) << first.error().display();
    // Neither kind, nor a scope's device-event watcher, takes the slot a second time.
    EXPECT_EQ(authorize_executable_fence(fence, f.scope, changed, wake).error().display(),
              "executable fence already authorized");
    EXPECT_EQ(authorize_executable_fence_for_scope(fence, f.scope).error().display(),
              "executable fence already authorized");
    EXPECT_EQ(report_game_file_device_events(f.watcher()).error().display(),
              "executable fence already authorized");
    EXPECT_FALSE(wake->take());

    // Appending changes the fenced file in place, unlike the rename used above, and the first
    // check after it is the one that tells the authority. The second finds the same break and adds
    // no event, which the exact label list proves.
    std::ofstream(f.machine.root() / "C" / "game.exe", std::ios::app) << "patched";
    EXPECT_TRUE(check_game_file_fence(*f.scope));
    EXPECT_TRUE(check_game_file_fence(*f.scope));
    std::vector<std::string> labels;
    for (const auto& event : f.scope->events.snapshot()) labels.push_back(event.label);
    EXPECT_EQ(labels, c.events);
    // The two kinds differ in what a break does. For the Direct lease the shared flag is set and
    // the waker notified while the scope runs on; for the scope's authority the flag and the waker
    // stay untouched and the scope stops.
    EXPECT_EQ(changed->load(), c.direct);
    EXPECT_EQ(wake->take(), c.direct);
    EXPECT_EQ(scope_stopping(*f.scope), !c.direct);
    if (!c.direct) {
      const auto ended = f.scope->ending.record();
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->origin, c.origin);
    }
    // A broken fence takes no authority, even without one before.
    FencedScope broken;
    broken.break_fence();
    const auto broken_fence = broken.scope->game_file_fence.borrow();
    EXPECT_EQ(authorize_executable_fence_for_scope(*broken_fence, broken.scope).error().display(),
              "game executable changed while fenced");
  }
}

// Once the scope has gone, the Direct lease's authority still marks the file changed.
TEST(GameFileFence, ADirectAuthorityWhoseScopeWentStillMarksTheFileChanged) {
  FencedScope f;
  ASSERT_TRUE(f.failure.empty()) << f.failure;
  auto fence = f.scope->game_file_fence.borrow();
  auto changed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(authorize_executable_fence(*fence, f.scope, changed, nullptr));
  // The local fence still owns the fenced executable, so only the scope goes. With no scope left,
  // the check is made on the fence directly, and the authority has to work without a waker too, as
  // none was given.
  f.scope.reset();
  std::ofstream(f.machine.root() / "C" / "game.exe", std::ios::app) << "patched";
  EXPECT_TRUE(platform::fence_lost_or_changed(*fence));
  EXPECT_TRUE(changed->load());
}

}  // namespace
}  // namespace quorvan::v1_client_service
