/*
 * Draws the game status card, the connect row, the connection and route blocks, the route
 * preferences and the route edit bar with Dear ImGui, rebuilding them from their inputs on each
 * call. Deciding is split from drawing: the *_view and *_text functions turn plain inputs into
 * texts, colours and enabled flags, and the show and block functions lay these out. The status
 * card, connect row and route display carry out nothing themselves; they return a command or click
 * for the caller to act on. The preferences and the edit bar instead write straight into the
 * settings and hop lists they are handed. Rows rely on ImGui's cursor, so a saved position, a
 * SameLine or a group has to stay in its place relative to the widgets around it.
 */
#include "client_gui/views/legacy_route_panel.hpp"

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "client_core/games/library_operations.hpp"
#include "client_core/redaction.hpp"
#include "client_core/routing/region_names.hpp"
#include "client_core/routing/relay_sites.hpp"
#include "client_core/routing/route_estimates.hpp"
#include "client_gui/widgets/theme.hpp"
#include "view_widgets.hpp"

namespace quorvan::client_gui {
namespace cc = client_core;
using widgets::FontFace;
using widgets::Rgb;

namespace {

struct StatusLook {
  std::string_view headline;  // "{}" takes the game's name
  Rgb colour;
};

// Indexed by the numeric status, so the order of the rows is part of their meaning. Both readers
// clamp the index to 7, so a status of 9 shows "Needs attention" instead of reading past the end.
constexpr std::array<StatusLook, 8> kStatusLooks = {{
    {"Ready", {149, 163, 181}},
    {"Connecting...", {108, 182, 255}},
    {"Preparing connection...", {108, 182, 255}},
    {"Waiting for {}", {108, 182, 255}},
    {"{}: capture reported; coverage unknown", {116, 227, 154}},
    {"Coverage unknown", {255, 200, 97}},
    {"Reconnecting {}...", {255, 200, 97}},
    {"Needs attention", {255, 112, 112}},
}};

// Replaces the first "{}" and nothing more; a format without one, such as "Ready", comes back
// unchanged. The inserted name is not searched again, so braces inside a name stay as they are.
std::string with_name(std::string_view format, std::string_view name) {
  std::string text(format);
  if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, name);
  return text;
}

// Keeps texts of up to `n` characters; a longer one keeps n - 1 and ends in "…".
std::string cut(std::string_view text, std::size_t n) {
  // Counts characters, not bytes: `at` is the byte where the current character starts and `count`
  // is how many have been seen.
  std::size_t count = 0, at = 0;
  // Byte offset at which character number n starts, so the text before it holds n - 1 characters.
  // For "abcdef" and n = 4 it becomes 3, and the result is "abc" plus the ellipsis, four
  // characters in all.
  std::size_t keep_end = 0;
  while (at < text.size()) {
    // Steps over UTF-8 continuation bytes, which have the form 10xxxxxx, so a multi-byte character
    // counts once and is not split by the cut.
    std::size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    ++count;
    if (count == n) keep_end = at;
    at = next;
  }
  // The length is known only after the whole text has been walked, which is why keep_end is noted
  // on the way and used just for longer texts.
  if (count <= n) return std::string(text);
  return std::string(text.substr(0, keep_end)) + "\u2026";
}

struct ExitLook {
  Rgb accent;
  ImU32 curve;
};

// Takes the same group state codes as exit_card_status_line, so colour and wording must change
// together. The curve colours are the accents already scaled by their alpha: for code 0, 216 * 204
// / 255 is about 173. Unlisted codes get the grey look.
ExitLook exit_look(std::uint8_t code) {
  switch (code) {
    case 0: return {{216, 255, 69}, IM_COL32(173, 204, 55, 204)};
    case 1: return {{108, 182, 255}, IM_COL32(54, 91, 128, 128)};
    case 2: return {{255, 200, 97}, IM_COL32(128, 100, 49, 128)};
    default: return {{127, 141, 162}, IM_COL32(64, 71, 81, 128)};
  }
}

// `at.y` is the vertical middle of the text. `at.x` is its left edge by default, its right edge
// with right_aligned and its middle with centred; the two flags both shift the text, so pass at
// most one.
void draw_text(ImDrawList* draw, const client_gui::GuiWindow& window, float size, Rgb colour,
               ImVec2 at, std::string_view text, bool right_aligned = false, bool centred = false) {
  ImFont* font = window.font(FontFace::sans, size);
  // The huge maximum width and the wrap width of 0 keep the text on one line, so the extent is
  // that of the full text; callers shorten long texts with cut first.
  ImVec2 extent = font->CalcTextSizeA(size, 1e9F, 0, text.data(), text.data() + text.size());
  ImVec2 pos(at.x, at.y - extent.y / 2);
  if (right_aligned) pos.x -= extent.x;
  if (centred) pos.x -= extent.x / 2;
  draw->AddText(font, size, pos, colour.u32(), text.data(), text.data() + text.size());
  client_gui::record_drawn_text(text);
}

}  // namespace

std::vector<float> legacy_route_panel_font_sizes() { return {11, 11.5F, 12, 12.5F, 13, 14, 16, 17}; }

// ---- Game status card ----------------------------------------------------------------------

GameStatusCardView game_status_card_view(const GameStatusCardInputs& in) {
  GameStatusCardView view;
  // The status belongs to the routed game. If this game is not the routed one, its card falls back
  // to 0, except that status 7 still shows when no other game is routed. So status 3 with nothing
  // routed reads "Ready", while 7 reads "Needs attention".
  view.shown_status = in.this_game_routed ? in.status
                      : in.other_game_routed ? 0
                      : (in.status == 7 ? 7 : 0);
  const StatusLook& look = kStatusLooks[std::min<std::size_t>(view.shown_status, 7)];
  view.headline = with_name(look.headline, in.game_name);
  if (in.this_game_routed) {
    switch (in.status) {
      // Picks the most specific explanation: the last error, then the reason inside the connection
      // message, then a hint to launch the game. If none applies the line stays empty and the card
      // shows the headline alone.
      case 3: {
        constexpr std::string_view kWaiting = "Waiting for ";
        const auto& message = in.connection_message;
        if (in.last_error) {
          view.line = cc::redact_private_text(*in.last_error);
        } else if (message && message->starts_with(kWaiting) &&
                   message->find(": ") != std::string::npos) {
          // Keeps what follows the first ": ", because the headline already says who is being
          // waited for. "Waiting for Foo: starting service" gives "starting service".
          view.line = cc::redact_private_text(message->substr(message->find(": ") + 2));
        } else if (!in.service_status_present || !in.process_executable_known) {
          view.line = with_name("Launch {} to start routing.", in.game_name);
        }
        break;
      }
      case 4: view.line = "Some traffic was reported; other flows and current protection are unknown."; break;
      case 5: view.line = "Routing coverage is unknown. Games are not held."; break;
      default: break;
    }
  } else if (in.other_game_routed) {
    view.line = with_name("Disconnect {} to switch games.", in.routed_game_name);
  } else if (in.routing_off) {
    view.line = with_name("Routing is off in Settings: {} connects directly.", in.game_name);
  } else {
    view.line = with_name("Connect, then launch {}.", in.game_name);
  }
  // With routing off in Settings there is no connect button at all, and a game that is still
  // routed gets "Pause routing" in place of "Disconnect".
  if (in.routing_off) {
    view.control = in.this_game_routed ? StatusCardControl::pause_routing : StatusCardControl::none;
  } else {
    view.control =
        in.this_game_routed ? StatusCardControl::disconnect : StatusCardControl::connect_disabled;
  }
  // An error is held back while another game is routed. The text is stored as received here,
  // unlike the redacted texts in view.line; show_game_status_card redacts it when drawing.
  if (in.last_error && !in.other_game_routed) view.error_notice = *in.last_error;
  return view;
}

RoutePanelCommand show_game_status_card(const client_gui::GuiWindow& window,
                                        const GameStatusCardInputs& inputs) {
  const GameStatusCardView view = game_status_card_view(inputs);
  const Rgb colour = kStatusLooks[std::min<std::size_t>(view.shown_status, 7)].colour;
  RoutePanelCommand command = RoutePanelCommand::none;
  const float right = ImGui::GetContentRegionMax().x;
  // Remembered before the texts are drawn so that the button can be placed back at the top of the
  // card, beside the headline.
  const float top = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  widgets::status_dot(colour);
  widgets::label(window, FontFace::sans_bold, 17, colour, view.headline);
  if (view.line) widgets::label(window, FontFace::sans, 13, widgets::kSecondaryText, *view.line, true);
  ImGui::EndGroup();
  const float bottom = ImGui::GetCursorPosY();
  std::string_view text;
  switch (view.control) {
    case StatusCardControl::pause_routing: text = "Pause routing"; break;
    case StatusCardControl::disconnect: text = "Disconnect"; break;
    case StatusCardControl::connect_disabled:
      text = inputs.request_in_flight ? "Connecting..." : "Connect";
      break;
    case StatusCardControl::none: break;
  }
  if (!text.empty()) {
    // Right-aligned in window coordinates, with at least 140 units reserved so that short labels
    // start at the same x. A button measured at 100 starts at right - 140.
    ImGui::SetCursorPos(ImVec2(right - std::max(widgets::secondary_button_size(window, text).x, 140.0F), top));
    if (view.control == StatusCardControl::connect_disabled) {
      // The game page offers no legacy Connect: the button is shown, never clicked.
      widgets::primary_button(window, text, false);
    } else if (widgets::danger_button(window, text, true)) {
      command = view.control == StatusCardControl::pause_routing ? RoutePanelCommand::pause_routing
                                                                 : RoutePanelCommand::disconnect;
    }
    // Placing the button moved the cursor back up. Taking the lower of the two ends keeps the next
    // widget clear of both the button and a wrapped status line.
    ImGui::SetCursorPosY(std::max(bottom, ImGui::GetCursorPosY()));
  }
  if (view.error_notice) {
    ImGui::Dummy(ImVec2(0, 8));
    widgets::notice_box(window, widgets::kRed, cc::redact_private_text(*view.error_notice));
  }
  return command;
}

// ---- Legacy connect row --------------------------------------------------------------------

LegacyConnectRowView legacy_connect_row_view(const LegacyConnectInputs& in) {
  using Phase = cc::ConnectionPhase;
  LegacyConnectRowView view;
  const Phase phase = in.connection.phase;
  // Connecting and Reconnecting count as connected here, so an attempt under way can be stopped.
  // Disconnected and Error lead to the Connect button.
  view.disconnect = phase == Phase::Connecting || phase == Phase::Connected ||
                    phase == Phase::Reconnecting;
  if (view.disconnect) {
    view.button = "Disconnect";
    view.enabled = !in.command_in_flight;
  } else {
    // The label follows the command and not the phase, so it changes as soon as a command is in
    // flight, even if the phase still says Disconnected.
    view.button = in.command_in_flight ? "Connecting..." : "Connect";
    // All four conditions must hold for Connect, whereas Disconnect above needs nothing but an
    // idle command; a missing game or a block cannot keep the user from disconnecting.
    view.enabled = !in.command_in_flight && in.ready && !in.connect_blocked && in.game_known;
  }
  switch (phase) {
    case Phase::Disconnected:
      view.status = "Ready";
      view.colour = {154, 168, 186};
      break;
    case Phase::Connecting:
      // The detail is passed over while a command is both in flight and pending; with just one of
      // these flags set, a present detail is still shown.
      view.status = in.detail && !(in.command_in_flight && in.command_pending) ? *in.detail
                                                                               : "Connecting...";
      view.colour = {216, 255, 69};
      break;
    case Phase::Connected:
      view.status = in.detail.value_or("Connected");
      view.colour = {128, 232, 156};
      break;
    case Phase::Reconnecting:
      view.status = "Reconnecting...";
      view.colour = {216, 255, 69};
      break;
    case Phase::Error:
      view.status = "Needs attention";
      view.colour = {255, 112, 112};
      break;
  }
  // Redacted once after the switch, so a detail text from either phase that uses one is covered,
  // and so is a phase added later.
  view.status = cc::redact_private_text(view.status);
  return view;
}

LegacyConnectClick legacy_connect_row(const client_gui::GuiWindow& window,
                                      const LegacyConnectInputs& inputs) {
  const LegacyConnectRowView view = legacy_connect_row_view(inputs);
  LegacyConnectClick click = LegacyConnectClick::none;
  if (view.disconnect) {
    // Both buttons share one fixed size, so the row does not shift when Connect turns into
    // Disconnect.
    if (widgets::secondary_button(window, view.button, view.enabled, {}, ImVec2(145, 44))) {
      click = LegacyConnectClick::disconnect;
    }
  } else if (widgets::primary_button(window, view.button, view.enabled, ImVec2(145, 44))) {
    click = LegacyConnectClick::connect;
  }
  ImGui::Dummy(ImVec2(0, 10));
  widgets::label(window, FontFace::sans_bold, 13, Rgb{view.colour[0], view.colour[1], view.colour[2]},
                 view.status);
  return click;
}

// ---- Connection card blocks ----------------------------------------------------------------

namespace {
constexpr Rgb kCaptionColour{154, 168, 186};
constexpr Rgb kValueColour{247, 249, 252};
constexpr std::string_view kNoFigure = "\u2014";

void block_caption(const client_gui::GuiWindow& window, std::string_view text) {
  widgets::label(window, FontFace::sans_bold, 11, kCaptionColour, text);
}
// Wrapped within the block's width, whatever wrap position the area holds.
void wrapped(const client_gui::GuiWindow& window, float size, std::string_view text, float width) {
  // The wrap position is a window x coordinate, not a width, so the cursor's x is added: a cursor
  // at 20 and a width of 200 wrap at 220. The push must be matched by the pop below, or later text
  // would wrap there too.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  widgets::label(window, FontFace::sans_bold, size, kValueColour, text);
  ImGui::PopTextWrapPos();
}
}  // namespace

std::string connection_title(std::string_view region_code) {
  // A code that is not among the built-in exit regions is titled with the name for "sgp", so the
  // raw code does not reach the heading.
  const bool known = std::find(cc::kBuiltInExitRegions.begin(), cc::kBuiltInExitRegions.end(),
                               region_code) != cc::kBuiltInExitRegions.end();
  return "To " + cc::region_display_name(known ? region_code : std::string_view("sgp"));
}

void connection_header_block(const client_gui::GuiWindow& window, std::string_view region_code,
                             float width) {
  widgets::label(window, FontFace::sans_bold, 11, Rgb{216, 255, 69}, "CONNECTION");
  wrapped(window, 26, connection_title(region_code), width);
}

std::string route_hops_text(const std::vector<RouteHop>& hops) {
  // No hops is treated as a route still being worked out, not as an empty route. Otherwise the
  // names are joined in travel order, as in "A  >  B  >  C".
  if (hops.empty()) return "Checking relays";
  std::string text;
  for (const auto& hop : hops) {
    if (!text.empty()) text += "  >  ";
    text += hop.name;
  }
  return text;
}

void route_hops_block(const client_gui::GuiWindow& window, const std::vector<RouteHop>& hops,
                      float width) {
  block_caption(window, "ROUTE");
  wrapped(window, 17, route_hops_text(hops), width);
}

std::string route_rtt_text(const RouteRttInputs& inputs) {
  // A sample route hides its figures even when they are present. Otherwise the live value wins
  // over the estimate: live 42 and estimate 38 give "42 ms". Presence is tested, not size, so a
  // live value of 0 reads "0 ms".
  if (inputs.sample_route) return std::string(kNoFigure);
  if (inputs.live_rtt_ms) return std::to_string(*inputs.live_rtt_ms) + " ms";
  if (inputs.estimate_ms) return std::to_string(*inputs.estimate_ms) + " ms";
  return std::string(kNoFigure);
}

void route_rtt_block(const client_gui::GuiWindow& window, const RouteRttInputs& inputs) {
  block_caption(window, "ROUTE RTT");
  widgets::label(window, FontFace::sans_bold, 17, kValueColour, route_rtt_text(inputs));
}

void route_rtt_cell(const client_gui::GuiWindow& window, const char* id, float width,
                    const RouteRttInputs& inputs) {
  // Room for the caption line and the value line with the item spacing after each. With fonts 11
  // and 17 high and a spacing of 4 that is 11 + 17 + 8 = 36. The child has no scrolling, so a
  // change to route_rtt_block's fonts or lines must be repeated here.
  const float height = window.font(FontFace::sans_bold, 11)->FontSize +
                       window.font(FontFace::sans_bold, 17)->FontSize +
                       2 * ImGui::GetStyle().ItemSpacing.y;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild(id, ImVec2(width, height), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                        ImGuiWindowFlags_NoBackground);
  route_rtt_block(window, inputs);
  // ImGui requires EndChild whatever BeginChild returned, so that result is not tested.
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

std::string route_delta_text(std::optional<std::uint32_t> added_ms) {
  // A missing figure gives a dash, while a known delay of zero gives "+0 ms"; the two must stay
  // distinct.
  if (!added_ms) return std::string(kNoFigure);
  return "+" + std::to_string(*added_ms) + " ms";
}

void route_delta_label(const client_gui::GuiWindow& window, std::optional<std::uint32_t> added_ms) {
  widgets::label(window, FontFace::sans, 12, kValueColour, route_delta_text(added_ms));
}

// ---- Active routes -------------------------------------------------------------------------

std::optional<std::string_view> backup_badge_text(std::uint8_t standby_code) {
  // Codes other than 0 and 1 give no badge, and show_route_display then draws nothing in that
  // corner. Its badge colour relies on 0 meaning ready.
  if (standby_code == 0) return "Backup ready";
  if (standby_code == 1) return "Backup connecting";
  return std::nullopt;
}

std::string exit_card_status_line(const cc::ExitGroupView& group) {
  // The destination count appears just for state 0, with "1 active route" but "0 active routes".
  // States past 2 show the group's own error, or "Unavailable" if it has none.
  switch (group.group_state_code) {
    case 0:
      return std::to_string(group.destinations) + " active route" +
             (group.destinations == 1 ? "" : "s");
    case 1: return "Connecting";
    case 2: return "Reconnecting";
    default: return group.error.value_or("Unavailable");
  }
}

float route_diagram_height(std::size_t groups) {
  // Cards are 72 high and start 82 apart; the gap after the last one is dropped, and 8 is added
  // for a margin of 4 above and below. Three groups give 3 * 82 - 10 + 8 = 244. These numbers must
  // match the card layout in show_route_display.
  return std::max(static_cast<float>(groups) * 82 - 10, 72.0F) + 8;
}

// Cards take 56% of the width within fixed limits: 600 gives 336, 400 is raised to 260 and 1000 is
// held at 460.
float route_card_column_width(float width) { return std::clamp(width * 0.56F, 260.0F, 460.0F); }

RoutePanelCommand show_route_display(const client_gui::GuiWindow& window,
                                     const RouteDisplayInputs& in) {
  RoutePanelCommand command = RoutePanelCommand::none;
  const float full = ImGui::GetContentRegionAvail().x;
  // Taken before the caption so that the button can return to the caption's row.
  const float row_top = ImGui::GetCursorPosY();
  widgets::section_caption(window, "Active routes");
  // The check is offered once a route view exists that is not a single route. While a check or
  // another request is running the button stays visible but disabled.
  if (in.view && !in.view->single_route) {
    const std::string_view text = in.check_running ? "Checking routes..." : "Find a faster route";
    const ImVec2 size = widgets::secondary_button_size(window, text);
    ImGui::SameLine();
    ImGui::SetCursorPos(ImVec2(ImGui::GetContentRegionMax().x - size.x, row_top));
    if (widgets::secondary_button(
            window, text, !in.check_running && !in.request_in_flight,
            "Looks for a faster path to each exit. Servers keep their exit and public IP.")) {
      command = RoutePanelCommand::live_route_check;
    }
  }
  // Everything below reads the view, so the function ends here without one. No click is lost,
  // since the button above also needs a view.
  if (!in.view) {
    widgets::label(window, FontFace::sans, 13, widgets::kSecondaryText,
                   "Your route shows here once it is ready.");
    return command;
  }
  const cc::RouteView& view = *in.view;
  widgets::label(window, FontFace::sans_bold, 16, widgets::kPrimaryText, cc::route_view_title(view));
  if (in.check_text) {
    ImGui::Dummy(ImVec2(0, 4));
    widgets::notice_box(window, in.check_text_blue ? widgets::kBlue : widgets::kAmber, *in.check_text);
  }
  if (in.route_change_notice) {
    ImGui::Dummy(ImVec2(0, 4));
    widgets::notice_box(window, widgets::kBlue, *in.route_change_notice);
  }
  if (!view.groups.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    const float height = route_diagram_height(view.groups.size());
    // The draw list works in screen coordinates, unlike the window coordinates used for the button
    // above, so the whole diagram is placed relative to this point.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const float middle = origin.y + height / 2;
    const float column = route_card_column_width(full);
    const float xc = origin.x + full - column;
    const ImVec2 pc(origin.x + 34, middle);
    for (std::size_t i = 0; i < view.groups.size(); ++i) {
      const cc::ExitGroupView& group = view.groups[i];
      const ExitLook look = exit_look(group.group_state_code);
      // The 4 is the top margin and 82 the distance between cards, as counted in
      // route_diagram_height; the second card starts at origin.y + 86.
      const float card_top = origin.y + 4 + 82 * static_cast<float>(i);
      const float card_middle = card_top + 36;
      // The curve as a polyline of 25 points from the PC node to the card's edge.
      std::vector<cc::MapPoint> curve;
      // The control points lie 45% and 55% of the way across, the first at the PC's height and the
      // second at the card's, so the curve leaves and arrives horizontally. From x = 34 to 234
      // they sit at 124 and 144.
      cc::cubic_curve_points({pc.x, pc.y}, {pc.x + 0.45F * (xc - pc.x), middle},
                             {pc.x + 0.55F * (xc - pc.x), card_middle}, {xc, card_middle}, 0, 24,
                             curve);
      std::vector<ImVec2> path;
      path.reserve(curve.size());
      for (const auto& point : curve) path.emplace_back(point.x, point.y);
      draw->AddPolyline(path.data(), static_cast<int>(path.size()), look.curve, ImDrawFlags_None, 2);
      const ImVec2 a(xc, card_top), b(origin.x + full, card_top + 72);
      // Drawn after the curve so that the card covers its end, and before the dot and the texts,
      // which would otherwise be hidden.
      draw->AddRectFilled(a, b, Rgb{29, 36, 50}.u32(), 10);
      draw->AddRect(a, b, look.accent.u32(115), 10);
      draw->AddCircleFilled(ImVec2(xc, card_middle), 4, look.accent.u32());
      draw_text(draw, window, 14, widgets::kPrimaryText, ImVec2(xc + 14, card_top + 17),
                group.location_label + " exit");
      draw_text(draw, window, 12, widgets::kSecondaryText, ImVec2(xc + 14, card_top + 37),
                cut(exit_card_status_line(group), 46));
      if (auto badge = backup_badge_text(group.standby_code)) {
        draw_text(draw, window, 11.5F, group.standby_code == 0 ? widgets::kGreen : widgets::kBlue,
                  ImVec2(b.x - 12, card_top + 17), *badge, true);
      }
      draw_text(draw, window, 12, widgets::kCaptionText, ImVec2(xc + 14, card_top + 57),
                cut(group.hop_chain.empty() ? "Connecting..." : group.hop_chain, 40));
      if (group.has_rtt) {
        draw_text(draw, window, 12, widgets::kSecondaryText, ImVec2(b.x - 12, card_top + 57),
                  std::to_string(group.rtt_ms) + " ms", true);
      }
      // Shapes in the draw list receive no mouse input. An invisible button over the card's
      // rectangle gives ImGui an item to test for hovering.
      ImGui::SetCursorScreenPos(a);
      // The buttons share one name, so the index is pushed to give each card its own ID.
      ImGui::PushID(static_cast<int>(i));
      ImGui::InvisibleButton("exit_card", ImVec2(b.x - a.x, b.y - a.y));
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip(
            "Time through Quorvan to this exit. Your in-game ping also includes the game server.");
      }
      ImGui::PopID();
    }
    // Drawn after the loop so that the node covers the starting points of all the curves.
    draw->AddCircleFilled(pc, 18, Rgb{29, 36, 50}.u32());
    draw->AddCircle(pc, 18, widgets::kAccent.u32(), 0, 1.5F);
    draw_text(draw, window, 11, widgets::kPrimaryText, pc, "PC", false, true);
    draw_text(draw, window, 11, widgets::kSecondaryText, ImVec2(pc.x, pc.y + 30), "You", false, true);
    // The invisible buttons left the cursor at the last card. Going back to the origin and
    // reserving the full block makes the layout continue below the diagram.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(full, height));
  }
  if (in.show_destinations && !view.destinations.empty()) {
    ImGui::Dummy(ImVec2(0, 6));
    // At most eight destinations are listed and the rest are counted: 11 give eight rows and "and
    // 3 more", while exactly eight give no extra line.
    for (std::size_t i = 0; i < view.destinations.size() && i < 8; ++i) {
      const auto& row = view.destinations[i];
      widgets::label(window, FontFace::sans, 13, widgets::kPrimaryText,
                     row.label + ": " + (row.hop_chain.empty() ? "Connecting..." : row.hop_chain));
    }
    if (view.destinations.size() > 8) {
      widgets::label(window, FontFace::sans, 12, widgets::kSecondaryText,
                     "and " + std::to_string(view.destinations.size() - 8) + " more");
    }
  }
  if (view.refused_flows != 0) {
    widgets::label(window, FontFace::sans, 12, widgets::kAmber,
                   std::to_string(view.refused_flows) + " connection" +
                       (view.refused_flows == 1 ? "" : "s") +
                       " blocked because no route was available.");
  }
  return command;
}

// ---- Route preferences ---------------------------------------------------------------------

namespace {

// A combo box over a list of values with a "none" entry first; true when the choice changed.
bool choice_combo(const client_gui::GuiWindow& window, std::string_view id, float width,
                  std::optional<std::string>& selected, const std::vector<std::string>& choices,
                  std::string_view none_text, std::string (*name_of)(std::string_view)) {
  // Worked out before the list opens, so a new choice appears on the closed box at the next call.
  // A selected code that is missing from the choices is still named here, though no entry is
  // highlighted.
  const std::string face = selected ? name_of(*selected) : std::string(none_text);
  ImGui::PushFont(window.font(FontFace::sans, 13));
  ImGui::SetNextItemWidth(width);
  bool changed = false;
  const std::string combo_id = "##" + std::string(id);
  if (ImGui::BeginCombo(combo_id.c_str(), face.c_str())) {
    const std::string none(none_text);
    // Selectable also reports a click on the entry already chosen; testing `selected` keeps that
    // from counting as a change. The loop below does the same with `!is`.
    if (ImGui::Selectable(none.c_str(), !selected) && selected) {
      selected.reset();
      changed = true;
    }
    for (const auto& code : choices) {
      // ImGui hides what follows "##" but uses it for the ID, so two codes with the same display
      // name remain separate entries.
      const std::string name = name_of(code) + "##" + code;
      const bool is = selected && *selected == code;
      if (ImGui::Selectable(name.c_str(), is) && !is) {
        selected = code;
        changed = true;
      }
    }
    // Must run only when BeginCombo returned true, hence its place inside the branch.
    ImGui::EndCombo();
  }
  ImGui::PopFont();
  client_gui::record_drawn_text(face);
  return changed;
}

std::string region_name(std::string_view code) { return cc::region_display_name(code); }
std::string relay_name(std::string_view id) {
  return cc::relay_location_label(id, cc::region_name_callback);
}

void title_block(const client_gui::GuiWindow& window, std::string_view title, std::string_view hint,
                 Rgb hint_colour) {
  // Grouping makes title and hint one item, so the SameLine in right_aligned_after returns to the
  // top of the pair and not to the hint's line.
  ImGui::BeginGroup();
  widgets::label(window, FontFace::sans, 14, widgets::kPrimaryText, title);
  widgets::label(window, FontFace::sans, 12, hint_colour, hint);
  ImGui::EndGroup();
}

// Call it right after the item that shares the row, and pass the width the next widget will really
// have; a different value would leave that widget off the right edge.
void right_aligned_after(float width) {
  ImGui::SameLine();
  ImGui::SetCursorPosX(ImGui::GetContentRegionMax().x - width);
}

// Reports a click and changes nothing: the caller owns the list of excluded exits and passes the
// current state in for the colours.
bool chip(const client_gui::GuiWindow& window, std::string_view code, bool excluded) {
  const std::string text = cc::region_display_name(code);
  const Rgb idle = excluded ? Rgb{40, 20, 24} : Rgb{29, 36, 50};
  const Rgb hovered = excluded ? Rgb{56, 26, 31} : Rgb{28, 39, 53};
  const Rgb pressed = excluded ? Rgb{72, 30, 36} : Rgb{30, 42, 57};
  const Rgb outline = excluded ? Rgb{96, 44, 50} : Rgb{43, 53, 71};
  ImGui::PushFont(window.font(FontFace::sans, 12.5F));
  ImGui::PushStyleColor(ImGuiCol_Text, (excluded ? widgets::kRed : widgets::kSecondaryText).vec());
  ImGui::PushStyleColor(ImGuiCol_Button, idle.vec());
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hovered.vec());
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, pressed.vec());
  ImGui::PushStyleColor(ImGuiCol_Border, outline.vec());
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 12);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  const std::string id = text + "##chip_" + std::string(code);
  const bool clicked = ImGui::Button(id.c_str());
  // The counts must equal the two style variables and five colours pushed above, or the chip's
  // style would leak into later widgets.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ImGui::PopFont();
  client_gui::record_drawn_text(text);
  return clicked;
}

}  // namespace

void region_picker_rows(const client_gui::GuiWindow& window, std::string_view id_source,
                        std::string_view title, std::string_view hint,
                        std::optional<std::string>& selected,
                        const std::vector<std::string>& choices, std::string_view none_text) {
  title_block(window, title, hint, widgets::kSecondaryText);
  right_aligned_after(160);
  // The result is not needed, because choice_combo has already written the new choice into
  // `selected`.
  choice_combo(window, id_source, 160, selected, choices, none_text, region_name);
}

void show_route_preferences(const client_gui::GuiWindow& window, cc::GameSettings& settings,
                            const std::vector<std::string>& relay_choices,
                            const std::vector<std::string>& exit_choices) {
  widgets::section_caption(window, "Routing");
  ImGui::Dummy(ImVec2(0, 4));
  widgets::label(window, FontFace::sans, 14, widgets::kPrimaryText, "Route selection");
  {
    // The one segmented choice of the views: the mode in force is the filled option.
    static constexpr std::array<theme::Choice, 2> kModes = {
        theme::Choice{static_cast<std::uint8_t>(cc::RouteMode::automatic), "Automatic"},
        theme::Choice{static_cast<std::uint8_t>(cc::RouteMode::manual), "Manual"}};
    right_aligned_after(theme::segmented_choice_width(kModes));
    // The control edits a plain byte, so the mode goes through a local copy and is written back
    // when the control reports a change.
    auto mode = static_cast<std::uint8_t>(settings.mode);
    if (theme::segmented_choice("##route_mode", mode, kModes)) {
      settings.mode = static_cast<cc::RouteMode>(mode);
    }
  }
  ImGui::Dummy(ImVec2(0, 4));
  // Read after the control, so switching modes takes effect in the same call. The manual
  // preferences are hidden in automatic mode, not cleared, and return with manual mode.
  if (settings.mode == cc::RouteMode::automatic) {
    widgets::label(window, FontFace::sans, 12, widgets::kSecondaryText,
                   "After manual Connect, Quorvan selects routes and exits automatically. "
                   "Launching a game does not start routing.",
                   true);
    return;
  }
  widgets::label(window, FontFace::sans_bold, 14, widgets::kPrimaryText, "Preferences");
  ImGui::Dummy(ImVec2(0, 2));
  widgets::setting_switch_row(window, "Fixed route", "Always use the entry and exit you choose.",
                              settings.strict_ingress);
  title_block(window, settings.strict_ingress ? "Entry location" : "Preferred entry",
              "Where your traffic enters Quorvan.", widgets::kCaptionText);
  right_aligned_after(170);
  choice_combo(window, "preferred_ingress", 170, settings.preferred_ingress, relay_choices,
               "Automatic", relay_name);
  if (relay_choices.empty()) {
    widgets::label(window, FontFace::sans, 12, widgets::kCaptionText,
                   "Relays appear here after you connect once.");
  }
  // Both branches edit the same pinned_exit, so a choice made with a fixed route reappears as
  // "Only use this exit" when the switch is turned off. The preferred exit is hidden for a fixed
  // route but keeps its value.
  if (settings.strict_ingress) {
    region_picker_rows(window, "pin_exit", "Exit location", "Nothing connects while this exit is down.",
                       settings.pinned_exit, exit_choices, "Choose");
  } else {
    region_picker_rows(window, "preferred_exit", "Preferred exit",
                       "New game servers use this exit when it is up.", settings.preferred_exit,
                       exit_choices, "Automatic");
    region_picker_rows(window, "pin_exit", "Only use this exit",
                       "Nothing connects while this exit is down.", settings.pinned_exit,
                       exit_choices, "Off");
  }
  ImGui::Dummy(ImVec2(0, 4));
  widgets::label(window, FontFace::sans, 14, widgets::kPrimaryText, "Never use these exits");
  // Window position plus content width gives a screen coordinate, which is what GetItemRectMax is
  // compared with below.
  const float right_edge = ImGui::GetWindowPos().x + ImGui::GetContentRegionMax().x;
  for (std::size_t i = 0; i < exit_choices.size(); ++i) {
    const std::string& code = exit_choices[i];
    // Looked up afresh for every chip, since an erase or push_back for an earlier one can
    // invalidate iterators. Adding happens just when the code was not found, so clicking does not
    // create duplicates.
    auto found = std::find(settings.excluded_exits.begin(), settings.excluded_exits.end(), code);
    const bool excluded = found != settings.excluded_exits.end();
    if (chip(window, code, excluded)) {
      if (excluded) {
        settings.excluded_exits.erase(found);
      } else {
        settings.excluded_exits.push_back(code);
      }
    }
    if (i + 1 < exit_choices.size()) {
      // The row wraps when the next chip would not fit.
      const float next = ImGui::GetItemRectMax().x + 6 +
                         ImGui::CalcTextSize(cc::region_display_name(exit_choices[i + 1]).c_str()).x + 24;
      // Without SameLine the next chip starts a new row. If this chip ends at 500 and the next
      // name is 60 wide, the sum is 500 + 6 + 60 + 24 = 590, which must lie left of the edge.
      if (next < right_edge) ImGui::SameLine(0, 6);
    }
  }
  ImGui::Dummy(ImVec2(0, 6));
  widgets::setting_switch_row(window, "Use one exit for all servers",
                              "Every game server uses the first server's exit.",
                              settings.game_wide_exit);
  widgets::setting_switch_row(window, "Backup route",
                              "Keep a second route ready in case the first drops.",
                              settings.standby);
  // Checked after the pickers and chips, so a conflict made in this call is reported at once.
  if (auto warning = cc::check_pinned_exit_not_excluded(settings)) {
    widgets::notice_box(window, widgets::kAmber, *warning);
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (widgets::secondary_button(window, "Reset to automatic", true)) {
    cc::reset_game_route_preferences(settings);
  }
}

// ---- Route edit bar ------------------------------------------------------------------------

bool show_route_edit_bar(const client_gui::GuiWindow& window, const RouteEditBar& bar) {
  // Both list pointers are followed without a test and must not be null. The other two pointers
  // are used just when Apply is clicked.
  std::vector<std::string>& edited = *bar.edited_hops;
  std::vector<std::string>& applied = *bar.applied_hops;
  bool clicked = false;
  ImGui::BeginGroup();
  ImGui::BeginDisabled(!bar.editing_allowed);
  // all_of is true for an empty list, which is why Apply also tests for emptiness. One hop without
  // a known relay site is enough to disable the button.
  const bool located = std::all_of(edited.begin(), edited.end(), [](const std::string& hop) {
    return cc::relay_site_for_id(hop) != nullptr;
  });
  if (widgets::primary_button(window, "Apply route",
                              bar.editing_allowed && !edited.empty() && located && edited != applied)) {
    // After this copy the two lists are equal, so later in the same call Reset is disabled and
    // "Unsaved changes" is not drawn.
    applied = edited;
    bar.pending_selection->reset();
    *bar.route_applied = true;
    clicked = true;
  }
  ImGui::SameLine();
  if (widgets::secondary_button(window, "Reset", bar.editing_allowed && edited != applied)) {
    // Discards the edits without touching the return value, which reports Apply alone.
    edited = applied;
  }
  if (edited != applied) {
    // Level with the middle of the buttons beside it.
    const float middle = (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2;
    ImGui::SameLine();
    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, middle - 13.0F / 2 - 1));
    widgets::label(window, FontFace::sans, 13, widgets::kSecondaryText, "Unsaved changes");
  }
  ImGui::EndDisabled();
  ImGui::EndGroup();
  return clicked;
}

}  // namespace quorvan::client_gui
