/*
 * Checks how a game-file event becomes reactions of a scope, in a fixed order: the matching flag
 * is set, the scope is stopped with its origin and the given instant, and the event is posted
 * last. RecordingScope writes all three into one list, which is what makes the order testable. The
 * scope is reached through a weak pointer, so an event that outlives it has no effect.
 */
#include "game_file_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

class RecordingScope final : public ScopeReactions {
 public:
  std::vector<std::string> events;
  std::vector<StopOrigin> stops;
  void post_scope_event(std::string_view label, std::uint32_t code) override {
    events.push_back(std::string(label) + ":" + std::to_string(code));
  }
  void stop_scope_with_status(const StopOrigin& stop) override {
    stops.push_back(stop);
    events.push_back("stop " + std::string(stop_origin_label(stop.origin)));
  }
  void mark_game_file_changed() override { events.push_back("changed flag"); }
  void mark_game_file_revoke_bound() override { events.push_back("revoke flag"); }
};

// Passed in rather than read from a clock, so stopped_at can be compared exactly; being three
// hours past the epoch, it differs from a default StopInstant.
const StopInstant kNow = StopInstant{} + std::chrono::hours(3);

TEST(GameFileEvents, EachEventStopsTheScopeWithItsOwnOriginAndEvent) {
  const struct {
    bool revoke;
    std::vector<std::string> events;
  } cases[] = {
      {false, {"changed flag", "stop game_file_changed", "game_file_changed:0"}},
      {true,
       {"revoke flag", "stop game_file_revoke_bound", "game_file_revoke_bound_elapsed:0"}},
  };
  for (const auto& c : cases) {
    auto scope = std::make_shared<RecordingScope>();
    on_game_file_event(scope, c.revoke, kNow);
    EXPECT_EQ(scope->events, c.events);
    ASSERT_EQ(scope->stops.size(), 1u);
    EXPECT_EQ(scope->stops[0].stopped_at, kNow);
    EXPECT_EQ(scope->stops[0].operation, StopOperation::none);
    // A file event is no failed call, so the stop carries no error code and no grant.
    EXPECT_FALSE(scope->stops[0].win32 || scope->stops[0].ntstatus || scope->stops[0].grant);
    on_game_file_event(scope, c.revoke, kNow);  // a second event acts again
    EXPECT_EQ(scope->stops.size(), 2u);
  }
}

TEST(GameFileEvents, AnEventAfterTheScopeIsGoneDoesNothing) {
  auto scope = std::make_shared<RecordingScope>();
  std::weak_ptr<ScopeReactions> watch = scope;
  on_game_file_event(watch, false, kNow);
  EXPECT_EQ(scope->events.size(), 3u);
  // The watch holds no strong reference: once the scope's last holder lets go, events are lost.
  std::shared_ptr<RecordingScope> kept = scope;
  scope.reset();
  // Both strong pointers have to go before the watch expires; resetting one alone would keep the
  // scope alive.
  kept.reset();
  ASSERT_TRUE(watch.expired());
  on_game_file_event(watch, true, kNow);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quorvan::v1_client_service
