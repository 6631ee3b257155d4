/*
 * Reduces the connection phase and the optional service status to one row status, then maps that
 * status to its text, colour and border. The decision is made in compute_library_row_status; the
 * three accessors only read the looks table through look. Nothing here keeps state, so the same
 * inputs give the same answer.
 */
#include "client_core/routing/connection_status.hpp"

#include <algorithm>

namespace quorvan::client_core {

namespace {

struct StatusLook {
  std::string_view text;
  StatusColour colour;
  StatusColour border;
};

constexpr StatusColour kGrey{149, 163, 181, 255};
constexpr StatusColour kBlue{108, 182, 255, 255};
constexpr StatusColour kGreen{116, 227, 154, 255};
constexpr StatusColour kAmber{255, 200, 97, 255};
constexpr StatusColour kRed{255, 112, 112, 255};
constexpr StatusColour kPlainBorder{43, 53, 71, 255};
// The half colours halve the alpha and the colour channels together: kBlue's 108, 182, 255 become
// 54, 91, 128 at alpha 128. Change a base colour and its half must be recomputed by hand.
constexpr StatusColour kBlueHalf{54, 91, 128, 128};
constexpr StatusColour kGreenHalf{58, 114, 77, 128};
constexpr StatusColour kAmberHalf{128, 100, 49, 128};

// The texts end in three ASCII points, as the status has always read.
constexpr std::array<StatusLook, 8> kLooks{{
    {"Ready", kGrey, kPlainBorder},
    {"Connecting...", kBlue, kBlueHalf},
    {"Preparing connection...", kBlue, kBlueHalf},
    {"Waiting for game", kBlue, kBlueHalf},
    {"Traffic reported", kGreen, kGreenHalf},
    {"Coverage unknown", kAmber, kAmberHalf},
    {"Reconnecting...", kAmber, kAmberHalf},
    {"Needs attention", kRed, kPlainBorder},
}};

// The enumerator's value is the table index, so the rows of kLooks must stay in the enum's order.
// A value past the end shows the last row instead of reading outside the table.
const StatusLook& look(LibraryRowStatus status) {
  auto index = static_cast<std::size_t>(status);
  return kLooks[std::min(index, kLooks.size() - 1)];
}

// A null status or an absent stage matches nothing, so callers need no check of their own.
bool stage_is(const api_types::V1ServiceStatus* status, std::string_view stage) {
  return status != nullptr && status->stage && *status->stage == stage;
}

}  // namespace

std::string_view library_row_status_text(LibraryRowStatus status) { return look(status).text; }
StatusColour library_row_status_colour(LibraryRowStatus status) { return look(status).colour; }
StatusColour library_row_status_border(LibraryRowStatus status) { return look(status).border; }

LibraryRowStatus compute_library_row_status(const ConnectionState& connection,
                                            const api_types::V1ServiceStatus* status, bool busy) {
  // A multipath recovery state of "lost" or "recovering" decides at once. Otherwise the route
  // groups do: one lost group counts only if no group is ready, so lost plus ready is not a loss,
  // and an empty list is not one either.
  bool lost = false;
  if (status != nullptr) {
    if (status->multipath && (status->multipath->recovery_state == "lost" ||
                              status->multipath->recovery_state == "recovering")) {
      lost = true;
    } else if (status->route_set) {
      const auto& groups = status->route_set->groups;
      lost = std::ranges::any_of(groups, [](const auto& g) { return g.state == "lost"; }) &&
             std::ranges::none_of(groups, [](const auto& g) { return g.state == "ready"; });
    }
  }
  switch (connection.phase) {
    case ConnectionPhase::Disconnected:
      return busy ? LibraryRowStatus::Connecting : LibraryRowStatus::Ready;
    case ConnectionPhase::Connecting:
      if (stage_is(status, "preparing_routes")) return LibraryRowStatus::PreparingConnection;
      if (stage_is(status, "waiting_for_game")) return LibraryRowStatus::WaitingForGame;
      return LibraryRowStatus::Connecting;
    case ConnectionPhase::Connected: {
      // The stage is tested before the loss, so a row still preparing or waiting for the game does
      // not show as reconnecting.
      if (stage_is(status, "preparing_routes")) return LibraryRowStatus::PreparingConnection;
      if (stage_is(status, "waiting_for_game")) return LibraryRowStatus::WaitingForGame;
      if (lost) return LibraryRowStatus::Reconnecting;
      if (status != nullptr && status->route_set) {
        const auto& destinations = status->route_set->destinations;
        bool traffic = std::ranges::any_of(
            destinations, [](const auto& d) { return d.tcp_flows + d.udp_flows > 0; });
        // Without a single counted flow the row waits for the game, even if the stage already says
        // "traffic_routed". An empty destination list ends here too.
        if (!traffic) return LibraryRowStatus::WaitingForGame;
      }
      if (stage_is(status, "traffic_routed")) return LibraryRowStatus::TrafficReported;
      // Coverage is unknown only when connected with no status at all; a status at another stage
      // still reads as waiting.
      return status != nullptr ? LibraryRowStatus::WaitingForGame : LibraryRowStatus::CoverageUnknown;
    }
    case ConnectionPhase::Reconnecting:
      return LibraryRowStatus::Reconnecting;
    case ConnectionPhase::Error:
      return LibraryRowStatus::NeedsAttention;
  }
  // Reached only by a phase value outside the enumerators.
  return LibraryRowStatus::Ready;
}

}  // namespace quorvan::client_core
