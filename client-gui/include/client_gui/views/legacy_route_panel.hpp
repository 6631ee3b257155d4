#pragma once

// The cards of the game page's route panel drawn when no Gen2 card tables are given: the game
// status card with its one connection control, the active routes from the PC to each exit, the
// route preferences, and the edit bar of a relay chain. Each runs on the window thread, keeps
// no state of its own and says what the player asked for in its result.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client_core/settings/client_settings.hpp"
#include "client_core/routing/connection_status.hpp"
#include "client_core/routing/route_view.hpp"
#include "client_gui/window/gui_window.hpp"
#include "client_gui/route_choice.hpp"

namespace quorvan::client_gui {

// ---- Game status card ----------------------------------------------------------------------

struct GameStatusCardInputs {
  std::uint8_t status = 0;  // the frame's connection status, 0 Ready to 7 Needs attention
  bool this_game_routed = false;
  bool other_game_routed = false;
  std::string game_name;
  std::string routed_game_name;  // the routed game's display name, else its slug
  std::optional<std::string> last_error;
  bool service_status_present = false;
  bool process_executable_known = false;
  std::optional<std::string> connection_message;  // the legacy connection's status message
  bool request_in_flight = false;
  bool routing_off = false;
};

enum class StatusCardControl : std::uint8_t { none, pause_routing, disconnect, connect_disabled };

struct GameStatusCardView {
  std::string headline;
  std::uint8_t shown_status = 0;
  std::optional<std::string> line;  // the explanatory line, after the privacy filter
  StatusCardControl control = StatusCardControl::none;
  std::optional<std::string> error_notice;
};

GameStatusCardView game_status_card_view(const GameStatusCardInputs& inputs);

enum class RoutePanelCommand : std::uint8_t { none, disconnect, pause_routing, live_route_check };

RoutePanelCommand show_game_status_card(const client_gui::GuiWindow& window,
                                        const GameStatusCardInputs& inputs);

// ---- Legacy connect row --------------------------------------------------------------------

// The first-generation connection's Connect or Disconnect button and its status line. Its
// Connect starts no connection: the window answers it with the Gen2 candidate notice.
struct LegacyConnectInputs {
  client_core::ConnectionState connection;  // Disconnected is Ready, Error Needs attention
  std::optional<std::string> detail;
  bool command_in_flight = false;
  bool command_pending = false;
  bool connect_blocked = false;
  bool game_known = false;  // the selected game's name is one of the known games'
  bool ready = false;
};

struct LegacyConnectRowView {
  std::string button;
  bool disconnect = false;
  bool enabled = false;
  std::string status;  // after the privacy filter
  std::array<std::uint8_t, 3> colour{};
};
LegacyConnectRowView legacy_connect_row_view(const LegacyConnectInputs& inputs);

enum class LegacyConnectClick : std::uint8_t { none, connect, disconnect };
LegacyConnectClick legacy_connect_row(const client_gui::GuiWindow& window,
                                      const LegacyConnectInputs& inputs);

// ---- Connection card blocks ----------------------------------------------------------------

// "To " and the city of the card's region; a code outside the nine exit regions is Singapore.
std::string connection_title(std::string_view region_code);
// The caption "CONNECTION" and the card's title, wrapped within `width`.
void connection_header_block(const client_gui::GuiWindow& window, std::string_view region_code,
                             float width);

// The hop names joined by "  >  "; "Checking relays" for a route without hops.
std::string route_hops_text(const std::vector<RouteHop>& hops);
void route_hops_block(const client_gui::GuiWindow& window, const std::vector<RouteHop>& hops,
                      float width);

// What the round-trip-time block shows of one route option.
struct RouteRttInputs {
  bool sample_route = false;  // a sample route of the design preview: never a figure
  std::optional<std::uint32_t> live_rtt_ms;  // measured on the live connection of this option
  std::optional<std::uint32_t> estimate_ms;  // the option's own estimate
};
// The live figure, else the estimate, as "N ms"; "—" for a sample route or with neither.
std::string route_rtt_text(const RouteRttInputs& inputs);
void route_rtt_block(const client_gui::GuiWindow& window, const RouteRttInputs& inputs);
// The block in a child area of its own, `width` wide.
void route_rtt_cell(const client_gui::GuiWindow& window, const char* id, float width,
                    const RouteRttInputs& inputs);

// "+N ms" for a known added time, else "—".
std::string route_delta_text(std::optional<std::uint32_t> added_ms);
void route_delta_label(const client_gui::GuiWindow& window, std::optional<std::uint32_t> added_ms);

// ---- Active routes -------------------------------------------------------------------------

struct RouteDisplayInputs {
  std::optional<client_core::RouteView> view;  // pruned
  bool show_destinations = true;
  std::optional<std::string> route_change_notice;
  bool check_running = false;
  std::optional<std::string> check_text;  // the last or running check's outcome
  bool check_text_blue = true;
  bool request_in_flight = false;
};

// The backup badge of a standby code and its colour; none for 2 and 3.
std::optional<std::string_view> backup_badge_text(std::uint8_t standby_code);
// The status line of one exit card.
std::string exit_card_status_line(const client_core::ExitGroupView& group);
// The diagram's height for `groups` exit cards, and the card column's width on `width`.
float route_diagram_height(std::size_t groups);
float route_card_column_width(float width);

// A click on "Find a faster route" gives live_route_check.
RoutePanelCommand show_route_display(const client_gui::GuiWindow& window,
                                     const RouteDisplayInputs& inputs);

// ---- Route preferences ---------------------------------------------------------------------

// The title block and combo box of one exit region choice; `selected` is changed in place.
void region_picker_rows(const client_gui::GuiWindow& window, std::string_view id_source,
                        std::string_view title, std::string_view hint,
                        std::optional<std::string>& selected,
                        const std::vector<std::string>& choices, std::string_view none_text);

// Edits `settings` in place; the panel compares it with the stored copy afterwards.
void show_route_preferences(const client_gui::GuiWindow& window,
                            client_core::GameSettings& settings,
                            const std::vector<std::string>& relay_choices,
                            const std::vector<std::string>& exit_choices);

// ---- Route edit bar ------------------------------------------------------------------------

struct RouteEditBar {
  bool editing_allowed = false;
  std::vector<std::string>* edited_hops = nullptr;
  std::optional<std::string>* pending_selection = nullptr;  // cleared by Apply route
  std::vector<std::string>* applied_hops = nullptr;
  bool* route_applied = nullptr;
};

// "Apply route", "Reset" and "Unsaved changes"; true when Apply route was clicked.
bool show_route_edit_bar(const client_gui::GuiWindow& window, const RouteEditBar& bar);

std::vector<float> legacy_route_panel_font_sizes();

}  // namespace quorvan::client_gui
