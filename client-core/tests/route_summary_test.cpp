/*
 * Checks how a service status and the current time are reduced to a phase, an optional headline
 * and the logical route. Each case is a short Given that status_of() expands into a full status,
 * and a fixed clock keeps the age of a failover exact. Conditions are tried in order, so several
 * cases satisfy more than one and show which wins.
 */
#include "client_core/routing/route_summary.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::client_core {
namespace {

using api_types::V1MultipathStatus;
using api_types::V1ServiceStatus;
using std::chrono::seconds;
using std::chrono::system_clock;

const system_clock::time_point kNow{seconds(1'700'000'100)};

// The case table fills these fields by position, so reordering them or inserting one in the middle
// changes the meaning of the cases.
struct Given {
  std::string state;
  std::optional<std::string> stage = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> display_name = std::nullopt;
  std::optional<std::string> executable = std::nullopt;
  bool recovering = false;
  std::optional<std::uint64_t> failover = std::nullopt;  // seconds since 1970
};

V1ServiceStatus status_of(const Given& g) {
  V1ServiceStatus s;
  s.state = g.state;
  s.stage = g.stage;
  s.error = g.error;
  s.game_display_name = g.display_name;
  s.selected_executable = g.executable;
  s.logical_route = "lr-1";
  // Tests whether a failover time is present, not its value, so 0 still creates a multipath.
  // Without either input the multipath stays unset.
  if (g.recovering || g.failover) {
    V1MultipathStatus m;
    m.recovery_state = g.recovering ? "recovering" : "steady";
    m.last_failover_unix = g.failover;
    s.multipath = m;
  }
  return s;
}

TEST(RouteSummary, PhaseAndHeadlineFollowTheStateWithTheFirstMatchingCondition) {
  struct Case {
    Given given;
    RoutePhase phase;
    std::optional<std::string> headline;
  };
  // Has to stay equal to kNow, since the failover ages are counted from it.
  const std::uint64_t now = 1'700'000'100;
  // A failover 4 seconds old counts as recent and hides the driver_armed wait; at 5 seconds it no
  // longer does. Recovery wins over both. Names lose their folders, with either slash, and a final
  // .exe or .EXE, but Beta.Exe keeps its mixed-case ending; a name left empty becomes "the game".
  // Unknown states, "Idle" included, count as connecting without a headline.
  const std::vector<Case> cases = {
      {{"idle", "traffic_routed"}, RoutePhase::idle(), std::nullopt},
      {{"error", {}, "driver refused"}, RoutePhase::failed("driver refused"), std::nullopt},
      {{"error"}, RoutePhase::failed("V1 route failed"), std::nullopt},
      {{"active", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, now - 2},
       RoutePhase::connecting(),
       "Reconnecting..."},
      {{"active", std::nullopt, std::nullopt, "Alpha", std::nullopt, false, now - 4},
       RoutePhase::connected(),
       "Route reported for Alpha; coverage unknown"},
      {{"active", "driver_armed", std::nullopt, "Alpha", std::nullopt, false, now - 5},
       RoutePhase::connected(),
       "Waiting for Alpha"},
      // A failover in the future is no older than now.
      {{"active", std::nullopt, std::nullopt, "Alpha", std::nullopt, false, now + 60},
       RoutePhase::connected(),
       "Route reported for Alpha; coverage unknown"},
      {{"active", "traffic_routed", std::nullopt, std::nullopt, "C:\\Games\\Alpha.EXE"},
       RoutePhase::connected(),
       "Traffic observed for Alpha; other flows unknown"},
      {{"active", "other"}, RoutePhase::connected(), std::nullopt},
      {{"waiting_for_process", "game_detected", std::nullopt, std::nullopt, std::nullopt, true},
       RoutePhase::connecting(),
       "Reconnecting..."},
      {{"waiting_for_process", "game_detected", "not yet"},
       RoutePhase::connecting(),
       "Connecting..."},
      {{"waiting_for_process", "preparing_routes", "no relay", std::nullopt, "d/Beta.Exe"},
       RoutePhase::connecting(),
       "Waiting for Beta.Exe: no relay"},
      {{"waiting_for_process", "preparing_routes"},
       RoutePhase::connecting(),
       "Preparing connection..."},
      {{"waiting_for_process", std::nullopt, std::nullopt, std::nullopt, "C:/x/.exe"},
       RoutePhase::connecting(),
       "Waiting for the game"},
      {{"waiting_for_process", std::nullopt, std::nullopt, std::nullopt, "gamma.exe"},
       RoutePhase::connecting(),
       "Waiting for gamma"},
      {{"connecting_transport"}, RoutePhase::connecting(), "Connecting..."},
      {{"starting"}, RoutePhase::connecting(), std::nullopt},
      {{"Idle"}, RoutePhase::connecting(), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const RouteSummary summary = summarize_route_status(status_of(cases[i].given), kNow);
    EXPECT_EQ(summary.phase, cases[i].phase) << "case " << i;
    EXPECT_EQ(summary.headline, cases[i].headline) << "case " << i;
    // The logical route is passed on in every phase, idle and failed included.
    EXPECT_EQ(summary.logical_route, "lr-1") << "case " << i;
  }
}

TEST(RouteSummary, AClockBefore1970TakesEveryFailoverAsRecent) {
  // The failover time is 0 and the clock stands at -10. If the failover did not count as recent,
  // the driver_armed stage would give "Waiting for Alpha".
  Given g{"active", "driver_armed", std::nullopt, "Alpha", std::nullopt, false, 0};
  const RouteSummary summary =
      summarize_route_status(status_of(g), system_clock::time_point{seconds(-10)});
  EXPECT_EQ(summary.headline, "Route reported for Alpha; coverage unknown");
}

}  // namespace
}  // namespace quorvan::client_core
