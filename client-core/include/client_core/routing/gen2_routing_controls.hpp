#pragma once

// What the routing view lets the player do to the Gen2 controller and what it explains under the
// status line: the take-over, pause and stop buttons as the controller allows them, the two
// stop requests (for a close and "Turn routing off now"), the route service's last observed stop,
// and the per-game rows that explain a direct fallback or a setup failure. Window thread only;
// nothing here waits for the route service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/routing/gen2_controller.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kTakeOverLabel = "Use on this PC";
inline constexpr std::string_view kTakeOverHint = "Stops Quorvan on the other PC";
inline constexpr std::string_view kServiceStopRowTitle = "Last observed RouteService stop";
inline constexpr auto kNoticeFreshFor = std::chrono::seconds(2);

// The buttons shown this frame: the take-over (then no pause switch), the pause switch with its
// label, and the stop button with its label; the compact layout has shorter labels.
struct RoutingControlButtons {
  bool take_over = false;
  std::optional<std::string_view> pause_label;
  std::optional<std::string_view> stop_label;
  friend bool operator==(const RoutingControlButtons&, const RoutingControlButtons&) = default;
};
RoutingControlButtons routing_control_buttons(const Gen2Controller& c,
                                              const AutoRoutingSettings& settings, bool compact);

// The pause switch pressed: a stop already pending is forced first when pausing (never when
// resuming), then `paused` flips. The caller saves the settings.
void press_pause_switch(Gen2Controller& c, AutoRoutingSettings& settings);

// The close's stop, once per run: the first deadline stays. Active routing is cleared (the stop
// goes out with the deadline); otherwise a worker is told the deadline without a new revision.
void request_stop_for_close(Gen2Controller& c, Gen2Instant deadline);
// "Turn routing off now": only while a stop is pending, not yet forced and no close is under way;
// the worker is nudged with one more forced stop.
void force_stop(Gen2Controller& c);

struct GameDiagnosticRow {
  std::string title;
  std::string detail;
  friend bool operator==(const GameDiagnosticRow&, const GameDiagnosticRow&) = default;
};
// Why the game fell back to a direct connection (from the notice), else why its routing could not
// be set up; none when there is nothing to explain.
std::optional<GameDiagnosticRow> game_diagnostic_row(
    std::string_view slug, const std::vector<api_types::GameCatalogEntry>& catalogue,
    const api_types::V1Gen2Notice* notice, const Gen2Controller& c);
// One row per selected game that has something to explain, in selection order, then the last
// observed route service stop. The notice counts only while routing is acknowledged by the
// running instance and its answer is at most 2 s old.
std::vector<GameDiagnosticRow> routing_detail_rows(
    const Gen2Controller& c, const std::vector<api_types::GameCatalogEntry>& catalogue,
    Gen2Instant now);

// The service watcher's report of the route service's stop (none: nothing to report), with the
// wall clock in Unix seconds (0 before 1970); true when the record changed. The caller holds the
// record's lock.
bool record_service_stop_observation(ServiceWatch& watch,
                                     const std::optional<std::string>& observation,
                                     Gen2Instant now, std::uint64_t unix_seconds);

}  // namespace quorvan::client_core
