// The diagnostic rate window, selection checks, grant budget and first-failure slot.
#include <gtest/gtest.h>

#include "v1_client_service/shared_routines.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

// The window slides and is not reset each second. The 20 requests fall at 0 to 19 ms; at 1 s only
// the first has aged out, which frees one place. The next request at that same instant finds 19
// old ones and one new, and is refused.
TEST(DiagnosticWindow, TwentyPerSecond) {
  DiagnosticRequestWindow window;
  const auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(allow_diagnostic_request(window, t0 + i * 1ms)) << i;
  EXPECT_FALSE(allow_diagnostic_request(window, t0 + 999ms));
  EXPECT_TRUE(allow_diagnostic_request(window, t0 + 1s));
  EXPECT_FALSE(allow_diagnostic_request(window, t0 + 1s));
}

TEST(BoundedGameSelection, CapacityAndShapes) {
  auto game = [](std::string slug) {
    return at::V1Gen2SelectedGame{slug, std::nullopt, {}, {"p"}};
  };
  // Starts from a selection that is valid on its own and changes one thing, so a refusal can only
  // come from that change.
  auto with = [&](auto change) {
    auto g = game("g");
    change(g);
    return std::vector{g};
  };
  std::vector<at::V1Gen2SelectedGame> sixty_four, sixty_five;
  for (int i = 0; i < 65; ++i) {
    (i < 64 ? sixty_four : sixty_five).push_back(game("g" + std::to_string(i)));
  }
  // The loop put only game 64 in this list; the first 64 go in front of it to make 65.
  sixty_five.insert(sixty_five.begin(), sixty_four.begin(), sixty_four.end());
  sixty_five.back().slug = "BAD";  // never examined: the count fails first
  struct Case {
    const char* what;
    std::vector<at::V1Gen2SelectedGame> games;
    const char* failure;
  };
  const Case cases[] = {
      {"64 games", sixty_four, nullptr},
      {"65 games", sixty_five, "selected game capacity"},
      {"relay path and city", with([](auto& g) {
         g.relay_path = {"r1"};
         g.route_city = "ams";
       }),
       "invalid bounded game selection"},
      {"repeated relay", with([](auto& g) {
         g.relay_path = {"r1", "r1"};
       }),
       "invalid bounded game selection"},
      {"no verified path", with([](auto& g) { g.verified_paths.clear(); }),
       "invalid bounded game selection"},
      {"upper-case slug", {game("Game")}, "invalid bounded game selection"},
      {"duplicate slug", {game("a"), game("a")}, "invalid bounded game selection"},
      {"relay path", with([](auto& g) {
         // Relay names may hold capitals and hyphens, unlike a slug, which is refused for a
         // capital letter.
         g.relay_path = {"r-1", "R2"};
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_bounded_game_selection(c.games);
    // A null failure marks a selection that must pass with its number of games unchanged.
    if (c.failure) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), c.failure);
    } else {
      ASSERT_TRUE(checked.ok()) << checked.error().display();
      EXPECT_EQ(checked->size(), c.games.size());
    }
  }
}

TEST(SelectionRevision, StaleAndCapacity) {
  SelectionRevisionTable table;
  AccountRouteKey a{{1}, 1};
  // A revision must be higher than the last one accepted for the same key: 5 passes, 5 again is
  // stale, 6 passes.
  EXPECT_TRUE(check_selection_revision(table, a, 5).ok());
  auto stale = check_selection_revision(table, a, 5);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().display(), "stale selection revision");
  EXPECT_TRUE(check_selection_revision(table, a, 6).ok());
  // Keys 2 to 8 join the first and fill the table's eight places. They pass with revision 1
  // because each key has its own count. A ninth is refused however high its revision, and is not
  // added.
  for (std::uint8_t i = 2; i <= 8; ++i) {
    EXPECT_TRUE(check_selection_revision(table, {{i}, 1}, 1).ok());
  }
  auto ninth = check_selection_revision(table, {{9}, 1}, 100);
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().display(), "selection principal capacity");
  EXPECT_EQ(table.size(), 8u);
}

TEST(NativeGrantBudget, MarginAndCeiling) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::chrono::nanoseconds left;
    std::optional<long> ms;
    const char* failure;
  };
  // A margin of 100 ms comes off the time left, and the rest counts in whole milliseconds. 100.5
  // ms leaves 0, so there is no budget; 101.9 ms leaves 1. 45 s is cut to the ceiling of 30000 ms.
  // A proof already past its end gets its own message.
  const Case cases[] = {
      {100500us, std::nullopt, "backend proof has no native grant budget"},
      {101900us, 1, nullptr},
      {45s, 30000, nullptr},
      {-1ms, std::nullopt, "backend proof expired"},
  };
  for (const auto& c : cases) {
    auto budget = native_grant_budget(
        now + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.left), now);
    if (c.ms) {
      ASSERT_TRUE(budget.ok()) << budget.error().display();
      EXPECT_EQ(budget->count(), *c.ms);
    } else {
      ASSERT_FALSE(budget.ok());
      EXPECT_EQ(budget.error().display(), c.failure);
    }
  }
}

TEST(FirstFailure, TheFirstStays) {
  FirstFailureSlot slot;
  record_first_failure(slot, ServiceError::message("A"));
  // The second failure is dropped, so the slot keeps the cause that came first and not what
  // followed from it.
  record_first_failure(slot, ServiceError::message("B"));
  ASSERT_TRUE(slot.failure.has_value());
  EXPECT_EQ(slot.failure->display(), "A");
}

}  // namespace
}  // namespace quorvan::v1_client_service
