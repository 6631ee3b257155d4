#include "client_gui/views/route_map.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <imgui.h>
#include <imgui_internal.h>

#include "client_core/routing/gen2_controller.hpp"
#include "client_gui/views/legacy_route_panel.hpp"
#include "client_gui/widgets/theme.hpp"
#include "ground_shape.hpp"

namespace quorvan::client_gui {

namespace cc = client_core;
using cc::MapPoint;
using cc::MapRect;

namespace {

// The view colours the panel draws with.
constexpr ImU32 rgba(int r, int g, int b, int a = 255) { return IM_COL32(r, g, b, a); }
constexpr ImU32 kAccent = rgba(216, 255, 69);
constexpr ImU32 kOnAccent = rgba(17, 22, 0);
constexpr ImU32 kTextBright = rgba(245, 248, 252);
constexpr ImU32 kTextSecondary = rgba(149, 163, 181);
constexpr ImU32 kSurfaceHover = rgba(22, 27, 38);
constexpr ImU32 kBorder = rgba(43, 53, 71);
constexpr ImU32 kAttention = rgba(255, 200, 97);
constexpr ImU32 kSiteLabel = rgba(194, 201, 202);
constexpr ImU32 kSiteDot = rgba(134, 146, 144);
constexpr ImU32 kDotStroke = rgba(12, 15, 21);
constexpr ImU32 kLabelBacking = rgba(0, 0, 0, 95);

constexpr std::string_view kUnknownRelay = "Unknown relay";
constexpr std::string_view kHopPayload = "quorvan-hop";

// Each component times the factor, rounded, clamped to a byte.
ImU32 scale_colour(ImU32 colour, float factor) {
  ImU32 out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const float c = static_cast<float>((colour >> shift) & 0xFF) * factor + 0.5F;
    out |= static_cast<ImU32>(std::clamp(c, 0.0F, 255.0F)) << shift;
  }
  return out;
}

ImVec4 to_vec(ImU32 colour) { return ImGui::ColorConvertU32ToFloat4(colour); }
ImVec2 vec(MapPoint p) { return {p.x, p.y}; }
ImVec2 vec(MapPoint p, ImVec2 offset) { return {p.x + offset.x, p.y + offset.y}; }
ImVec2 moved(ImVec2 p, ImVec2 offset) { return {p.x + offset.x, p.y + offset.y}; }

std::string relay_name(std::string_view relay_id) {
  const auto* site = cc::relay_site_for_id(relay_id);
  return std::string(site ? site->label : kUnknownRelay);
}

void text(client_gui::GuiWindow& window, std::string_view s, ImU32 colour, float size = 13,
          client_gui::FontFace face = client_gui::FontFace::sans) {
  ImGui::PushFont(window.font(face, size));
  ImGui::PushStyleColor(ImGuiCol_Text, to_vec(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  client_gui::record_drawn_text(s);
}

void strong(client_gui::GuiWindow& window, std::string_view s, float size = 14) {
  text(window, s, kTextBright, size, client_gui::FontFace::sans_bold);
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

// Starts a rounded card; its background is painted behind the content at the end.
// Cards nest, so each splits the draw list with a splitter of its own.
struct Card {
  ImDrawList* list = nullptr;
  ImVec2 start;
  float width = 0;
  std::unique_ptr<ImDrawListSplitter> splitter = std::make_unique<ImDrawListSplitter>();
  // Whole pixels its content paints opaque (the world map), which the fill behind leaves out.
  std::optional<std::pair<ImVec2, ImVec2>> covered;
  // Boxes its content paints opaque but for their corners (the mode switch's frame, the hop
  // chips, the edit bar's buttons), which a card at whole pixels leaves out of its fill as well.
  std::vector<theme::PaintedBox> painted;
  // Boxes of one opaque fill (the hop chips) that the card draws after its own fill, the content
  // drawing only what lies over them, so that their text can be drawn once on the fill.
  std::vector<client_gui::GroundChip> chips;
  std::optional<ImU32> ground;  // what it lies on
};
Card begin_card(float margin, float width, ImU32 fill) {
  Card card;
  if (const auto under = theme::colour_under()) card.ground = theme::to_u32(*under);
  theme::begin_ground(theme::from_u32(fill), true);
  card.list = ImGui::GetWindowDrawList();
  card.start = ImGui::GetCursorScreenPos();
  card.width = width;
  card.splitter->Split(card.list, 2);
  card.splitter->SetCurrentChannel(card.list, 1);
  ImGui::SetCursorScreenPos(ImVec2(card.start.x + margin, card.start.y + margin));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(card.width - 2 * margin);
  ImGui::PushClipRect(card.start, ImVec2(card.start.x + card.width, 1e6F), true);
  return card;
}
// A card's fill: rounded only in the rows of its corners and plain rectangles between, which the
// window fills as a clear of their pixels; the software rasteriser shades each pixel it paints
// otherwise. `covered` pixels (the map, a third of the card) are left out: the rounded rows stop
// a pixel short of them, as the soft edge of their outline can reach the pixel past their end,
// and the plain rows and the strips beside meet them exactly.
void fill_card(ImDrawList* list, ImVec2 start, ImVec2 end, ImU32 fill, float rounding,
               const std::optional<std::pair<ImVec2, ImVec2>>& covered) {
  // A row taller than the corners: the draw list rounds a shape only one side of which is
  // rounded by at most its height less one.
  float top_end = start.y + rounding + 1;
  float bottom_start = end.y - rounding - 1;
  if (covered) {
    top_end = std::min(top_end, covered->first.y - 1);
    bottom_start = std::max(bottom_start, covered->second.y + 1);
  }
  list->AddRectFilled(start, ImVec2(end.x, top_end), fill, rounding, ImDrawFlags_RoundCornersTop);
  list->AddRectFilled(ImVec2(start.x, bottom_start), end, fill, rounding,
                      ImDrawFlags_RoundCornersBottom);
  if (!covered) {
    list->AddRectFilled(ImVec2(start.x, top_end), ImVec2(end.x, bottom_start), fill);
    return;
  }
  const auto [low, high] = *covered;
  list->AddRectFilled(ImVec2(start.x, top_end), ImVec2(end.x, low.y), fill);
  list->AddRectFilled(ImVec2(start.x, high.y), ImVec2(end.x, bottom_start), fill);
  list->AddRectFilled(ImVec2(start.x, low.y), ImVec2(low.x, high.y), fill);
  list->AddRectFilled(ImVec2(high.x, low.y), ImVec2(end.x, high.y), fill);
}

void end_card(client_gui::GuiWindow& window, Card& card, float margin, ImU32 fill, ImU32 border,
              float rounding) {
  ImGui::PopClipRect();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  for (const auto& chip : theme::take_ground_chips()) card.chips.push_back(chip);
  for (const auto& box : theme::end_ground()) card.painted.push_back(box);
  const ImVec2 end(card.start.x + card.width, ImGui::GetItemRectMax().y + margin);
  card.splitter->SetCurrentChannel(card.list, 0);
  const client_gui::GroundShape shape{card.start,   end,          fill,       border,
                                      rounding,     card.covered, card.painted, card.chips,
                                      card.ground};
  if (!client_gui::paint_in_pieces(window, *card.list, card.splitter->_Channels[1], shape)) {
    fill_card(card.list, card.start, end, fill, rounding, card.covered);
    card.list->AddRect(card.start, end, border, rounding, 0, 1.0F);
    client_gui::paint_chips_plainly(*card.list, card.chips);
  }
  card.splitter->Merge(card.list);
  ImGui::SetCursorScreenPos(card.start);
  ImGui::Dummy(ImVec2(card.width, end.y - card.start.y));
}

// The views' one segmented choice over the map's mode; greyed and deaf while editing is off.
constexpr std::array<theme::Choice, 2> kModeChoices = {theme::Choice{0, "Automatic"},
                                                       theme::Choice{1, "Manual"}};
bool mode_switch(bool& manual, bool enabled) {
  std::uint8_t value = manual ? 1 : 0;
  ImGui::BeginDisabled(!enabled);
  const bool changed = theme::segmented_choice("##route_map_mode", value, kModeChoices);
  ImGui::EndDisabled();
  manual = value == 1;
  return changed;
}

std::string leg_text(std::uint32_t ms) {
  return "\u2500 " + std::to_string(ms) + " ms \u2500";
}

// The points a solid leg is drawn through: the arc sampled finely enough to look curved.
std::vector<MapPoint> arc_points(MapPoint a, MapPoint b) {
  constexpr int kSteps = 32;
  std::vector<MapPoint> points;
  points.reserve(kSteps + 1);
  for (int k = 0; k <= kSteps; ++k) {
    points.push_back(cc::route_arc_point(a, b, static_cast<float>(k) / kSteps));
  }
  return points;
}

// The figure of a leg and the pill it sits on, when the leg is long enough to carry one.
struct LegPill {
  std::string label;
  ImVec2 min;
  ImVec2 max;
};
std::optional<LegPill> leg_pill(client_gui::GuiWindow& window, MapPoint a, MapPoint b,
                                std::optional<std::uint32_t> figure) {
  if (!figure || std::hypot(b.x - a.x, b.y - a.y) <= 77) return std::nullopt;
  LegPill pill{std::to_string(*figure) + " ms", {}, {}};
  ImFont* font = window.font(client_gui::FontFace::sans_bold, 11);
  const ImVec2 size = font->CalcTextSizeA(11, 1e6F, 0, pill.label.c_str());
  const auto centre = cc::route_arc_point(a, b, 0.48F);
  pill.min = ImVec2(centre.x - (size.x + 10) / 2, centre.y - (size.y + 4) / 2);
  pill.max = ImVec2(pill.min.x + size.x + 10, pill.min.y + size.y + 4);
  return pill;
}

// The dashed arc of a leg the pointer proposes.
void draw_dashed_arc(ImDrawList* list, MapPoint a, MapPoint b) {
  const float distance = std::hypot(b.x - a.x, b.y - a.y);
  const int n = static_cast<int>(std::clamp(distance * 0.25F, 2.0F, 200.0F));
  for (int k = 0; k < n; k += 2) {
    const auto p = cc::route_arc_point(a, b, static_cast<float>(k) / static_cast<float>(n));
    const auto q = cc::route_arc_point(a, b, static_cast<float>(k + 1) / static_cast<float>(n));
    list->AddLine(vec(p), vec(q), kTextSecondary, 1.4F);
  }
}

// A solid leg through its points, with its figure on a pill when there is one.
void draw_solid_arc(client_gui::GuiWindow& window, ImDrawList* list,
                    const std::vector<MapPoint>& points, const std::optional<LegPill>& pill,
                    ImVec2 offset) {
  std::vector<ImVec2> path;
  path.reserve(points.size());
  for (const auto& p : points) path.push_back(vec(p, offset));
  list->AddPolyline(path.data(), static_cast<int>(path.size()), kAccent, ImDrawFlags_None, 2.3F);
  if (!pill) return;
  ImFont* font = window.font(client_gui::FontFace::sans_bold, 11);
  const ImVec2 min = moved(pill->min, offset);
  list->AddRectFilled(min, moved(pill->max, offset), kAccent, 4);
  list->AddText(font, 11, ImVec2(min.x + 5, min.y + 2), kOnAccent, pill->label.c_str());
}

// What the canvas draws over the sites at rest and under the chain's own sites: the chain's
// legs with their figures, and the player's PC where the chain starts.
struct ChainOverlay {
  const std::vector<std::vector<MapPoint>>& legs;
  const std::vector<std::optional<LegPill>>& pills;
  MapPoint anchor;
};

void draw_chain_overlay(client_gui::GuiWindow& window, ImDrawList* list,
                        const ChainOverlay& overlay, ImVec2 offset) {
  for (std::size_t i = 0; i < overlay.legs.size(); ++i) {
    draw_solid_arc(window, list, overlay.legs[i], overlay.pills[i], offset);
  }
  const ImVec2 pc = vec(overlay.anchor, offset);
  list->AddRectFilled(ImVec2(pc.x - 31, pc.y - 10), ImVec2(pc.x + 31, pc.y + 10), kSurfaceHover, 5);
  ImFont* font = window.font(client_gui::FontFace::sans, 11);
  const ImVec2 size = font->CalcTextSizeA(11, 1e6F, 0, "Your PC");
  list->AddText(font, 11, ImVec2(pc.x - size.x / 2, pc.y - size.y / 2), kTextBright, "Your PC");
}

// The hover card of a city that could be the next stop.
void show_candidate_card(client_gui::GuiWindow& window, const cc::RelaySite& site,
                         const std::vector<std::string>& chain, const RouteMapState& state) {
  strong(window, site.label);
  auto extended = chain;
  extended.emplace_back(site.relay_id);
  const auto legs = cc::segment_estimates(state.latencies, extended);
  const std::size_t n = chain.size();
  const std::string previous = chain.empty() ? "your PC" : relay_name(chain.back());
  const auto ms = [](const std::optional<std::uint32_t>& v) {
    return v ? std::to_string(*v) + " ms" : std::string("Unmeasured");
  };
  text(window, "From " + previous + "   " + ms(legs[n]), kTextSecondary);
  if (legs[n + 1]) text(window, "To game server   " + ms(legs[n + 1]), kTextSecondary);
  ImGui::Separator();
  strong(window, "Est. total   " + cc::route_total(legs));
  const auto candidate = cc::measured_total(legs);
  const auto current = chain.empty() ? std::nullopt
                                     : cc::measured_total(cc::segment_estimates(state.latencies, chain));
  if (candidate && current && *candidate != *current) {
    const bool faster = *candidate < *current;
    const auto gap = faster ? *current - *candidate : *candidate - *current;
    text(window, std::to_string(gap) + " ms " + (faster ? "faster" : "slower") + " (est.)",
         faster ? kAccent : kTextSecondary);
  }
  text(window, "Click to add stop", kTextSecondary);
}

struct CanvasInputs {
  const std::vector<std::string>& chain;
  bool can_edit = false;
  bool manual = false;
  std::span<const cc::RelaySite> sites;
};

// One site where the canvas draws it this frame, in the canvas's own coordinates (see
// `draw_canvas`), and what the pointer does to it.
struct SiteMark {
  const cc::RelaySite* site = nullptr;
  MapPoint at;
  ImVec2 text_at;
  ImVec2 label_min;
  ImVec2 label_max;
  std::optional<std::size_t> hop;  // its place in the chain, from 0
  bool bright = false;             // hovered or focused while the map can be edited
};

float dot_radius(bool chained) { return chained ? 7.0F : 4.2F; }

// The mark moved by `offset` from where it stands.
void draw_site(client_gui::GuiWindow& window, ImDrawList* list, ImFont* label_font,
               const SiteMark& mark, ImVec2 offset) {
  const bool chained = mark.hop.has_value();
  const ImU32 colour = chained ? kAccent : (mark.bright ? kTextBright : kSiteDot);
  const ImVec2 p = vec(mark.at, offset);
  const ImVec2 label_min = moved(mark.label_min, offset);
  const ImVec2 label_max = moved(mark.label_max, offset);
  const ImVec2 nearest(std::clamp(p.x, label_min.x + 1, label_max.x - 1),
                       std::clamp(p.y, label_min.y + 1, label_max.y - 1));
  list->AddLine(p, nearest, scale_colour(colour, 0.65F), 0.8F);
  list->AddRectFilled(label_min, label_max, kLabelBacking, 2);
  const std::string_view label = mark.site->label;
  list->AddText(label_font, 11.5F, moved(mark.text_at, offset), chained ? kTextBright : kSiteLabel,
                label.data(), label.data() + label.size());
  const float radius = dot_radius(chained);
  list->AddCircleFilled(p, radius, colour);
  list->AddCircle(p, radius, kDotStroke, 0, 1.0F);
  if (chained) {
    const std::string hop = std::to_string(*mark.hop + 1);
    ImFont* small = window.font(client_gui::FontFace::sans_bold, 9);
    const ImVec2 hs = small->CalcTextSizeA(9, 1e6F, 0, hop.c_str());
    list->AddText(small, 9, ImVec2(p.x - hs.x / 2, p.y - hs.y / 2), kOnAccent, hop.c_str());
  }
}

// A site at rest is drawn with the layer; one lit by the pointer, live. A site of the chain looks
// the same lit or not, and is drawn with the layer over the chain's legs.
bool at_rest(const SiteMark& mark) {
  return !mark.hop && !mark.bright;
}
bool in_layer(const SiteMark& mark) { return at_rest(mark) || mark.hop.has_value(); }

// The sites of the layer in the canvas's order: those at rest, the chain's legs over them, the
// chain's sites over those; `drawn` tells which of them to draw.
template <class Drawn>
void draw_layer_content(client_gui::GuiWindow& window, ImDrawList* list, ImFont* label_font,
                        std::span<const SiteMark> marks, const ChainOverlay& overlay,
                        ImVec2 offset, const Drawn& drawn) {
  for (const auto& mark : marks) {
    if (at_rest(mark) && drawn(mark)) draw_site(window, list, label_font, mark, offset);
  }
  draw_chain_overlay(window, list, overlay, offset);
  for (const auto& mark : marks) {
    if (mark.hop && drawn(mark)) draw_site(window, list, label_font, mark, offset);
  }
}

template <class T>
void append_bytes(std::string& key, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The whole pixels a site's drawing can reach, with a margin for the soft edges and the glyphs
// that overhang their box.
client_gui::GuiWindow::PixelArea site_reach(const SiteMark& mark, ImVec2 scale) {
  constexpr float kMargin = 3;
  const float radius = dot_radius(mark.hop.has_value()) + 1;
  const float left = (std::min(mark.label_min.x, mark.at.x - radius) - kMargin) * scale.x;
  const float top = (std::min(mark.label_min.y, mark.at.y - radius) - kMargin) * scale.y;
  const float right = (std::max(mark.label_max.x, mark.at.x + radius) + kMargin) * scale.x;
  const float bottom = (std::max(mark.label_max.y, mark.at.y + radius) + kMargin) * scale.y;
  return {static_cast<int>(std::floor(left)), static_cast<int>(std::floor(top)),
          static_cast<int>(std::ceil(right)), static_cast<int>(std::ceil(bottom))};
}

// The world image and the sites at rest, over the whole pixels around the canvas, as the canvas
// would draw them; drawn again only when anything they are drawn from changed, not when the
// canvas only moved by whole pixels, and only around the sites that came to rest or left it
// when nothing else changed. `origin` is the canvas's within its first pixel, the layer's area
// from (0, 0) to `layer_max` in the canvas's coordinates.
std::optional<client_gui::GuiTexture> site_layer(client_gui::GuiWindow& window,
                                                 RouteMapState& state,
                                                 std::span<const SiteMark> marks,
                                                 const ChainOverlay& overlay, ImVec2 origin,
                                                 ImVec2 size, ImFont* label_font,
                                                 ImVec2& layer_max) {
  const ImVec2 layer_min(0, 0);
  layer_max = ImVec2(std::ceil(origin.x + size.x), std::ceil(origin.y + size.y));
  std::string key;
  append_bytes(key, origin);
  append_bytes(key, size);
  append_bytes(key, ImGui::GetIO().DisplayFramebufferScale);
  append_bytes(key, state.world_texture->id);
  append_bytes(key, label_font);
  append_bytes(key, overlay.anchor);
  append_bytes(key, window.font(client_gui::FontFace::sans, 11));
  append_bytes(key, window.font(client_gui::FontFace::sans_bold, 11));
  append_bytes(key, window.font(client_gui::FontFace::sans_bold, 9));
  for (std::size_t i = 0; i < overlay.legs.size(); ++i) {
    key.push_back('L');
    for (const auto& point : overlay.legs[i]) append_bytes(key, point);
    if (const auto& pill = overlay.pills[i]) {
      append_bytes(key, pill->min);
      append_bytes(key, pill->max);
      key.append(pill->label);
      key.push_back('\0');
    }
  }
  std::vector<bool> rest;
  rest.reserve(marks.size());
  for (const auto& mark : marks) {
    rest.push_back(in_layer(mark));
    append_bytes(key, mark.at);
    append_bytes(key, mark.text_at);
    append_bytes(key, mark.label_min);
    append_bytes(key, mark.label_max);
    append_bytes(key, mark.hop.has_value());
    key.append(mark.site->label);
    key.push_back('\0');
  }
  const auto kept = window.texture(kRouteMapLayerTexture);
  const bool same_texture = state.layer.texture && kept && kept->id == state.layer.texture->id;
  std::vector<client_gui::GuiWindow::PixelArea> areas;
  if (same_texture && key == state.layer.key) {
    if (rest == state.layer.at_rest) return state.layer.texture;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (rest[i] != state.layer.at_rest[i]) {
        areas.push_back(site_reach(marks[i], ImGui::GetIO().DisplayFramebufferScale));
      }
    }
  }
  state.layer = {};
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushTextureID(ImGui::GetIO().Fonts->TexID);
  list.PushClipRect(layer_min, layer_max);
  list.AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(state.world_texture->id)),
                origin, ImVec2(origin.x + size.x, origin.y + size.y));
  // Drawn again around some sites only, the layer takes only the sites that reach there.
  const auto reaches = [&](const SiteMark& mark) {
    if (areas.empty()) return true;
    const auto reach = site_reach(mark, ImGui::GetIO().DisplayFramebufferScale);
    return std::any_of(areas.begin(), areas.end(), [&](const auto& area) {
      return reach.left < area.right && area.left < reach.right && reach.top < area.bottom &&
             area.top < reach.bottom;
    });
  };
  draw_layer_content(window, &list, label_font, marks, overlay, ImVec2(0, 0),
                     [&](const SiteMark& mark) { return in_layer(mark) && reaches(mark); });
  // Over the card's fill, so that its pixels the world image leaves (those the canvas's edges
  // cut) show the card as before and the layer is opaque.
  auto texture = window.render_layer(
      kRouteMapLayerTexture, list, static_cast<int>(layer_min.x), static_cast<int>(layer_min.y),
      static_cast<int>(layer_max.x - layer_min.x), static_cast<int>(layer_max.y - layer_min.y),
      areas, kSurfaceHover);
  if (!texture) return std::nullopt;
  state.layer = {*texture, std::move(key), std::move(rest)};
  return *texture;
}

// The map canvas; the relay clicked this frame, when one was. The world map covers the canvas
// opaque, which `card` is told.
//
// The canvas is worked out in coordinates of its own, from the corner of the pixel it starts in,
// and drawn moved by the whole pixels to that corner: a canvas that only moved (a page scrolled,
// a window resized around it) keeps its label placement and its layer.
std::optional<std::string> draw_canvas(client_gui::GuiWindow& window, RouteMapState& state,
                                       const CanvasInputs& in, float width, float height,
                                       Card& card) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, height));
  const ImVec2 after = ImGui::GetCursorScreenPos();
  state.canvas = MapRect{origin.x, origin.y, width, height};
  const ImVec2 offset(std::floor(origin.x), std::floor(origin.y));
  const MapRect map{origin.x - offset.x, origin.y - offset.y, width, height};
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The whole pixels the canvas reaches, which the layer covers and the card's fill leaves out.
  const ImVec2 pixels_max = moved(ImVec2(std::ceil(map.left + width), std::ceil(map.top + height)),
                                 offset);
  list->PushClipRect(offset, pixels_max, true);
  // What changes with the frame goes over the layer, which is put under it at the end.
  ImDrawListSplitter layers;
  layers.Split(list, 2);
  layers.SetCurrentChannel(list, 1);
  const MapPoint anchor{map.left + 38, map.top + height - 14};
  std::vector<MapPoint> points{anchor};
  bool all_known = true;
  for (const auto& relay : in.chain) {
    const auto p = cc::relay_map_position(map, relay);
    if (!p) {
      all_known = false;
      break;
    }
    points.push_back(*p);
  }
  // The legs and what sits on them come first: the labels are placed clear of them.
  std::vector<std::vector<MapPoint>> legs_drawn;
  std::vector<std::optional<LegPill>> pills;
  std::vector<cc::MapBox> keep_clear{
      cc::MapBox{anchor.x - 31, anchor.y - 10, anchor.x + 31, anchor.y + 10}};
  if (all_known && !in.chain.empty()) {
    const auto legs = cc::segment_estimates(state.latencies, in.chain);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
      legs_drawn.push_back(arc_points(points[i], points[i + 1]));
      pills.push_back(leg_pill(window, points[i], points[i + 1], legs[i]));
      if (pills.back()) {
        keep_clear.push_back({pills.back()->min.x, pills.back()->min.y, pills.back()->max.x,
                              pills.back()->max.y});
      }
    }
  }
  for (const auto& pill : pills) {
    if (pill) client_gui::record_drawn_text(pill->label);
  }
  const ChainOverlay overlay{legs_drawn, pills, anchor};
  std::optional<std::string> clicked;
  ImFont* label_font = window.font(client_gui::FontFace::sans, 11.5F);
  std::vector<cc::LabelRequest> requests;
  requests.reserve(in.sites.size());
  for (const auto& site : in.sites) {
    const std::string label(site.label);
    const ImVec2 size = label_font->CalcTextSizeA(11.5F, 1e6F, 0, label.c_str());
    const bool chained =
        std::find(in.chain.begin(), in.chain.end(), site.relay_id) != in.chain.end();
    requests.push_back({cc::site_map_position(map, site), dot_radius(chained),
                        {size.x, size.y}, site.label_offset});
  }
  // The placement is kept while what it is placed among stays the same.
  std::string key;
  append_bytes(key, map);
  for (const auto& request : requests) append_bytes(key, request);
  for (const auto& box : keep_clear) append_bytes(key, box);
  for (const auto& leg : legs_drawn) {
    for (const auto& point : leg) append_bytes(key, point);
  }
  if (key != state.labels.key) {
    state.labels = {std::move(key), cc::place_site_labels(map, requests, {keep_clear, legs_drawn})};
  }
  const auto& boxes = state.labels.boxes;
  std::vector<SiteMark> marks;
  marks.reserve(in.sites.size());
  for (std::size_t index = 0; index < in.sites.size(); ++index) {
    const auto& site = in.sites[index];
    const MapPoint p = requests[index].dot;
    const auto in_chain = std::find(in.chain.begin(), in.chain.end(), site.relay_id);
    const bool chained = in_chain != in.chain.end();
    const std::string label(site.label);
    const float left = boxes[index].left;
    const float top = boxes[index].top;
    const ImVec2 label_min(left - 1, top - 1);
    const ImVec2 label_max(boxes[index].right + 1, boxes[index].bottom + 1);

    const ImVec2 dot = vec(p, offset);
    ImGui::SetCursorScreenPos(ImVec2(dot.x - 6, dot.y - 6));
    const std::string dot_id = "relay-dot" + label + std::string(site.relay_id);
    ImGui::InvisibleButton(dot_id.c_str(), ImVec2(12, 12));
    const bool dot_hovered = ImGui::IsItemHovered();
    const bool dot_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    ImGui::SetCursorScreenPos(moved(label_min, offset));
    const std::string label_id = "relay" + std::string(site.relay_id);
    ImGui::InvisibleButton(label_id.c_str(),
                           ImVec2(label_max.x - label_min.x, label_max.y - label_min.y));
    const bool label_hovered = ImGui::IsItemHovered();
    const bool label_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    const bool hot = ImGui::IsItemFocused() || dot_hovered || label_hovered;

    if (hot && in.can_edit && in.manual && !chained && in.chain.size() < cc::kManualHopLimit) {
      MapPoint from = anchor;
      if (!in.chain.empty()) {
        if (auto last = cc::relay_map_position(map, in.chain.back())) from = *last;
      }
      draw_dashed_arc(list, {from.x + offset.x, from.y + offset.y}, {dot.x, dot.y});
      ImGui::BeginTooltip();
      show_candidate_card(window, site, in.chain, state);
      ImGui::EndTooltip();
    }
    SiteMark mark{
        &site, p, ImVec2(left, top), label_min, label_max, std::nullopt, hot && in.can_edit};
    if (chained) mark.hop = static_cast<std::size_t>(std::distance(in.chain.begin(), in_chain));
    if (!in_layer(mark)) draw_site(window, list, label_font, mark, offset);
    client_gui::record_drawn_text(label);
    marks.push_back(mark);
    if (in.can_edit && (dot_clicked || label_clicked)) clicked = std::string(site.relay_id);
  }
  layers.SetCurrentChannel(list, 0);
  if (state.world_texture) {
    ImVec2 layer_max;
    if (const auto layer = site_layer(window, state, marks, overlay, ImVec2(map.left, map.top),
                                      ImVec2(width, height), label_font, layer_max)) {
      // The texture's first row is the bottom of its area.
      list->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(layer->id)),
                     offset, moved(layer_max, offset), ImVec2(0, 1), ImVec2(1, 0));
    } else {
      // Without a layer the same drawing goes straight into the frame, over the card's fill.
      list->AddRectFilled(offset, pixels_max, kSurfaceHover);
      list->AddImage(
          reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(state.world_texture->id)),
          origin, ImVec2(origin.x + width, origin.y + height));
      draw_layer_content(window, list, label_font, marks, overlay, offset, in_layer);
    }
    card.covered = std::pair{offset, pixels_max};
  } else {
    draw_layer_content(window, list, label_font, marks, overlay, offset, in_layer);
  }
  layers.Merge(list);
  list->PopClipRect();
  ImGui::SetCursorScreenPos(after);
  return clicked;
}

struct Leg {
  std::string text;
  ImU32 colour;
};
Leg leg_label(const std::optional<std::uint32_t>& leg, std::string_view unmeasured) {
  if (leg) return {leg_text(*leg), kAccent};
  return {std::string(unmeasured), kTextSecondary};
}

float text_width(client_gui::GuiWindow& window, std::string_view s, float size = 13,
                 client_gui::FontFace face = client_gui::FontFace::sans) {
  const ImFont* font = window.font(face, size);
  return font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

// A chain row, left to right from where it starts: a leg with the stop it leads to that would
// reach past the row's right edge starts the next line instead, so that a long chain stays
// inside its card with every stop readable.
class ChainRow {
 public:
  explicit ChainRow(float width) : right_(ImGui::GetCursorScreenPos().x + width) {}
  // Before items `width` wide in all, the spacing between them included.
  void next(float width) const {
    if (ImGui::GetItemRectMax().x + spacing() + width <= right_) ImGui::SameLine();
  }
  static float spacing() { return ImGui::GetStyle().ItemSpacing.x; }

 private:
  float right_;
};

// The read-only chain of Automatic.
void show_route_chain(client_gui::GuiWindow& window, const std::vector<std::string>& chain,
                      const cc::LegEstimates& legs, float width) {
  const ChainRow row(width);
  const auto stop = [&](const std::optional<std::uint32_t>& estimate, const std::string& name) {
    const Leg leg = leg_label(estimate, "\u2014");
    row.next(text_width(window, leg.text) + ChainRow::spacing() + text_width(window, name));
    text(window, leg.text, leg.colour);
    ImGui::SameLine();
    text(window, name, kTextBright);
  };
  strong(window, "Your PC", 13);
  for (std::size_t i = 0; i < chain.size(); ++i) stop(legs[i], relay_name(chain[i]));
  if (legs.back()) stop(legs.back(), "Game server");
}

// The box of the toolkit button drawn last, for the card's fill to leave out when the button's
// fill paints it opaque in every state (the client's colours; a border would be drawn over it).
void note_opaque_button() {
  const ImGuiStyle& style = ImGui::GetStyle();
  const auto opaque = [&style](ImGuiCol colour) { return style.Colors[colour].w * style.Alpha >= 1; };
  if (style.FrameBorderSize > 0 || !opaque(ImGuiCol_Button) || !opaque(ImGuiCol_ButtonHovered) ||
      !opaque(ImGuiCol_ButtonActive)) {
    return;
  }
  theme::note_painted({ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), style.FrameRounding});
}

// The toolkit's button, but its fill, when opaque and unbordered, left to the card to draw after
// its own, so that its text lies once on the fill.
bool chip_button(Card& card, const std::string& label) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImGuiID id = window->GetID(label.c_str());
  const ImVec2 text = ImGui::CalcTextSize(label.c_str(), nullptr, true);
  const ImVec2 at = window->DC.CursorPos;
  const ImVec2 size = ImGui::CalcItemSize(ImVec2(0, 0), text.x + style.FramePadding.x * 2,
                                          text.y + style.FramePadding.y * 2);
  const ImRect bb(at, ImVec2(at.x + size.x, at.y + size.y));
  ImGui::ItemSize(size, style.FramePadding.y);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false;
  bool held = false;
  const bool pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  const ImU32 fill = ImGui::GetColorU32(held && hovered ? ImGuiCol_ButtonActive
                                        : hovered       ? ImGuiCol_ButtonHovered
                                                        : ImGuiCol_Button);
  ImGui::RenderNavHighlight(bb, id);
  if (style.FrameBorderSize == 0 && (fill >> IM_COL32_A_SHIFT) == 0xFF) {
    card.chips.push_back({{bb.Min, bb.Max, style.FrameRounding}, fill});
  } else {
    ImGui::RenderFrame(bb.Min, bb.Max, fill, true, style.FrameRounding);
  }
  ImGui::RenderTextClipped(ImVec2(bb.Min.x + style.FramePadding.x, bb.Min.y + style.FramePadding.y),
                           ImVec2(bb.Max.x - style.FramePadding.x, bb.Max.y - style.FramePadding.y),
                           label.c_str(), nullptr, &text, style.ButtonTextAlign, &bb);
  return pressed;
}

struct HopRequests {
  std::optional<cc::HopMove> move;
  std::optional<std::size_t> remove;
};

void hop_context_menu(client_gui::GuiWindow& window, std::size_t i, std::size_t n,
                      HopRequests& requests) {
  ImGui::PushFont(window.font(client_gui::FontFace::sans, 13));
  if (ImGui::MenuItem("Move earlier", nullptr, false, i > 0)) requests.move = cc::HopMove{i, i - 1};
  if (ImGui::MenuItem("Move later", nullptr, false, i + 1 < n)) requests.move = cc::HopMove{i, i + 1};
  if (ImGui::MenuItem("Remove hop")) requests.remove = i;
  ImGui::PopFont();
}

// The editable chain of Manual: buttons that drag, take keys and open the hop menu.
HopRequests show_editable_chain(client_gui::GuiWindow& window, Card& card,
                                const std::vector<std::string>& chain, const cc::LegEstimates& legs,
                                float width) {
  HopRequests requests;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5, 5));
  const ChainRow row(width);
  text(window, "Your PC", kTextSecondary);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const Leg leg = leg_label(legs[i], "\u2192");
    const std::string label = std::to_string(i + 1) + "  " + relay_name(chain[i]);
    const float button_width = text_width(window, label) + 2 * ImGui::GetStyle().FramePadding.x;
    row.next(text_width(window, leg.text) + ChainRow::spacing() + button_width);
    text(window, leg.text, leg.colour);
    ImGui::SameLine();
    // The id follows the hop, so a moved hop keeps its keyboard focus.
    const auto earlier = std::count(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(i),
                                    chain[i]);
    const std::string id = label + "###hop" + chain[i] + "#" + std::to_string(earlier);
    ImGui::PushFont(window.font(client_gui::FontFace::sans, 13));
    (void)chip_button(card, id);
    ImGui::PopFont();
    client_gui::record_drawn_text(label);
    if (ImGui::BeginDragDropSource()) {
      const int payload = static_cast<int>(i);
      ImGui::SetDragDropPayload(kHopPayload.data(), &payload, sizeof payload);
      ImGui::TextUnformatted(label.c_str());
      ImGui::EndDragDropSource();
    }
    if (ImGui::BeginDragDropTarget()) {
      if (const ImGuiPayload* dropped = ImGui::AcceptDragDropPayload(kHopPayload.data())) {
        int from = 0;
        std::memcpy(&from, dropped->Data, sizeof from);
        requests.move = cc::HopMove{static_cast<std::size_t>(from), i};
      }
      ImGui::EndDragDropTarget();
    }
    if (ImGui::IsItemFocused()) {
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_LeftArrow))) {
        requests.move = cc::HopMove{i, i == 0 ? 0 : i - 1};
      }
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_RightArrow))) {
        requests.move = cc::HopMove{i, i + 1};
      }
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete))) requests.remove = i;
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Drag to reorder. Right-click for hop options.");
    if (ImGui::BeginPopupContextItem()) {
      hop_context_menu(window, i, chain.size(), requests);
      ImGui::EndPopup();
    }
  }
  if (!legs.empty() && legs.back()) {
    const std::string leg = leg_text(*legs.back());
    row.next(text_width(window, leg) + ChainRow::spacing() + text_width(window, "Game server"));
    text(window, leg, kAccent);
    ImGui::SameLine();
    text(window, "Game server", kTextSecondary);
  }
  ImGui::PopStyleVar();
  return requests;
}

bool button(client_gui::GuiWindow& window, std::string_view label, bool enabled) {
  ImGui::PushFont(window.font(client_gui::FontFace::sans, 13));
  ImGui::BeginDisabled(!enabled);
  const std::string id(label);
  const bool clicked = ImGui::Button(id.c_str());
  note_opaque_button();
  ImGui::EndDisabled();
  ImGui::PopFont();
  client_gui::record_drawn_text(label, enabled);
  return clicked && enabled;
}

std::string region_display_name(const std::string& code) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"syd", "Sydney"},       {"mel", "Melbourne"}, {"adl", "Adelaide"},
      {"bne", "Brisbane"},     {"perth", "Perth"},   {"sgp", "Singapore"},
      {"dfw", "Corwen"},       {"fra", "Frankfurt"}, {"lax", "Los Angeles"}};
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return code;
}

// The record of the chosen game server, else the first.
const api_types::V1Gen2MapDestination* displayed_record(
    const RouteMapState& state, const std::vector<api_types::V1Gen2MapDestination>& records) {
  if (state.selected_destination) {
    for (const auto& record : records) {
      if (record.destination == *state.selected_destination) return &record;
    }
  }
  return records.empty() ? nullptr : &records.front();
}

bool show_route_map(RouteMapState& state, client_gui::GuiWindow& window, float width,
                    std::span<const cc::RelaySite> sites, cc::SavedGame& game,
                    const std::vector<api_types::V1Gen2MapDestination>& records, bool can_edit,
                    bool apply_failed, Card& card) {
  bool changed = false;
  const api_types::V1Gen2MapDestination* displayed = displayed_record(state, records);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  strong(window, "Route map", 16);
  ImGui::SameLine();
  ImGui::SetCursorScreenPos(
      ImVec2(row.x + std::max(width - theme::segmented_choice_width(kModeChoices), 120.0F), row.y));
  const bool was_manual = state.manual_mode;
  const bool mode_changed = mode_switch(state.manual_mode, can_edit);
  if (mode_changed && was_manual != state.manual_mode) {
    if (state.manual_mode) {
      state.manual_hops = !game.relay_path.empty() ? game.relay_path
                          : displayed               ? displayed->relays
                                                    : std::vector<std::string>{};
    } else {
      changed = game.route_city.has_value() || !game.relay_path.empty();
      game.route_city.reset();
      game.relay_path.clear();
      state.manual_hops.clear();
    }
  }
  space(4);
  if (!state.manual_mode && records.size() > 1) {
    bool first = true;
    for (const auto& record : records) {
      if (!first) ImGui::SameLine();
      first = false;
      const bool selected = &record == displayed;
      ImGui::PushStyleColor(ImGuiCol_Button, to_vec(selected ? kAccent : kSurfaceHover));
      ImGui::PushStyleColor(ImGuiCol_Text, to_vec(selected ? kOnAccent : kTextSecondary));
      if (button(window, "Server " + std::to_string(record.destination), true)) {
        state.selected_destination = record.destination;
      }
      ImGui::PopStyleColor(2);
    }
  }
  if (apply_failed) {
    text(window,
         "Couldn\u2019t apply this route. Quorvan is retrying. You can choose another route.",
         kAttention);
  }
  if (state.manual_mode && state.manual_hops.empty()) {
    text(window, "Click a city to add a stop.", kTextSecondary);
  }
  const std::vector<std::string> chain =
      state.manual_mode ? state.manual_hops
                        : (displayed ? displayed->relays : std::vector<std::string>{});
  // A card wider than the map's proportions allow has the map in its middle.
  const float canvas_width = cc::route_map_canvas_width(width);
  if (canvas_width < width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(at.x + (width - canvas_width) / 2, at.y));
  }
  const auto clicked = draw_canvas(window, state, {chain, can_edit, state.manual_mode, sites},
                                   canvas_width, cc::route_map_canvas_height(width), card);
  if (clicked) {
    if (!state.manual_mode) {
      state.manual_mode = true;
      state.manual_hops = displayed ? displayed->relays : std::vector<std::string>{};
    }
    cc::toggle_manual_hop(state.manual_hops, *clicked);
  }
  space(6);
  if (!chain.empty()) {
    const auto legs = cc::segment_estimates(state.latencies, chain);
    if (!state.manual_mode) show_route_chain(window, chain, legs, width);
    strong(window, "Est. total   " + cc::route_total(legs));
    if (ImGui::IsItemHovered()) {
      ImGui::SetTooltip("Sum of measured round-trip times for this route. Game latency can differ.");
    }
  }
  if (state.manual_mode) {
    if (!state.manual_hops.empty()) {
      const auto legs = cc::segment_estimates(state.latencies, state.manual_hops);
      const auto requests = show_editable_chain(window, card, state.manual_hops, legs, width);
      cc::apply_hop_requests(state.manual_hops, requests.move, requests.remove);
    }
    if (game.route_city) {
      text(window, "Saved city: " + region_display_name(*game.route_city), kTextSecondary);
    }
    // The edit bar applies the chain as the saved path and forgets the saved city.
    show_route_edit_bar(window, RouteEditBar{can_edit, &state.manual_hops, &game.route_city,
                                             &game.relay_path, &changed});
    if (state.manual_hops.size() == cc::kManualHopLimit) {
      text(window, "Eight hops selected. Remove a relay to add another.", kTextSecondary);
    }
    if (state.manual_hops.size() > 1) {
      text(window, "UDP uses this chain. TCP uses the final relay.", kTextSecondary);
    }
    if (displayed && !displayed->relays.empty()) {
      std::string via = "Latest UDP reply via ";
      for (std::size_t i = 0; i < displayed->relays.size(); ++i) {
        if (i > 0) via += " \u2192 ";
        via += relay_name(displayed->relays[i]);
      }
      text(window, via, kTextSecondary);
    }
  } else {
    text(window, chain.empty() ? "Waiting for a routed game reply" : "Confirmed by recent UDP replies",
         kTextSecondary);
  }
  return changed;
}

void ensure_world_texture(RouteMapState& state, client_gui::GuiWindow& window) {
  if (state.world_texture) return;
  if (auto known = window.texture(kWorldTexture)) {
    state.world_texture = *known;
    return;
  }
  auto image = client_core::decode_png_rgba(world_image_png(), kWorldImageLimits);
  if (!image) {
    std::fprintf(stderr, "bundled coastline PNG does not decode\n");
    std::abort();
  }
  auto texture = window.upload_texture(kWorldTexture, static_cast<int>(image->width),
                                       static_cast<int>(image->height), image->rgba, true);
  if (!texture) {
    std::fprintf(stderr, "bundled coastline PNG: %s\n", texture.error().message.c_str());
    std::abort();
  }
  state.world_texture = *texture;
}

}  // namespace

std::vector<float> route_map_font_sizes() { return {9, 11, 11.5F, 13, 14, 16, 22}; }

std::string relay_ping_text(const api_types::V1Gen2RelayMetrics& metrics) {
  return std::to_string(metrics.ping_ms) + " ms";
}

std::string jitter_text(const api_types::V1Gen2RelayMetrics& metrics) {
  return metrics.jitter_ms ? std::to_string(*metrics.jitter_ms) + " ms" : "Measuring\u2026";
}

std::string probe_loss_text(const api_types::V1Gen2RelayMetrics& metrics) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%.1f%%",
                static_cast<double>(static_cast<float>(metrics.loss_permille) / 10.0F));
  return buffer;
}

void show_live_connection(client_gui::GuiWindow& window,
                          const api_types::V1Gen2RelayMetrics& metrics, float width) {
  ImGui::BeginGroup();
  text(window, "Live connection", kTextSecondary, 12);
  space(5);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float column = (width - 2 * spacing) / 3;
  const std::pair<std::string, std::string_view> tiles[] = {
      {relay_ping_text(metrics), "Relay ping"},
      {jitter_text(metrics), "Jitter"},
      {probe_loss_text(metrics), "Probe loss"}};
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float bottom = start.y;
  for (int i = 0; i < 3; ++i) {
    ImGui::SetCursorScreenPos(ImVec2(start.x + static_cast<float>(i) * (column + spacing), start.y));
    ImGui::BeginGroup();
    text(window, tiles[i].first, kTextBright, 22, client_gui::FontFace::sans_bold);
    text(window, tiles[i].second, kTextSecondary, 13);
    ImGui::EndGroup();
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Measured on the active Quorvan relay connection.");
}

bool show_route_panel(RouteMapState& state, client_gui::GuiWindow& window, std::string_view slug,
                      cc::SavedGame& game,
                      const std::vector<api_types::V1Gen2MapDestination>& route_records,
                      bool can_edit, bool apply_failed) {
  return show_route_panel_of_sites(state, window, slug, game, route_records, can_edit, apply_failed,
                                   cc::relay_sites());
}

bool show_route_panel_of_sites(RouteMapState& state, client_gui::GuiWindow& window,
                               std::string_view slug, cc::SavedGame& game,
                               const std::vector<api_types::V1Gen2MapDestination>& route_records,
                               bool can_edit, bool apply_failed,
                               std::span<const cc::RelaySite> sites) {
  ensure_world_texture(state, window);
  if (state.shown_slug != slug) {
    state.shown_slug = std::string(slug);
    state.manual_mode = game.route_city.has_value() || !game.relay_path.empty();
    state.manual_hops = game.relay_path;
    state.selected_destination.reset();
  }
  const float width = ImGui::GetContentRegionAvail().x;
  Card map_card = begin_card(14, width, kSurfaceHover);
  const bool changed =
      show_route_map(state, window, width - 2 * 14, sites, game, route_records, can_edit,
                     apply_failed, map_card);
  end_card(window, map_card, 14, kSurfaceHover, kBorder, 18);
  const auto* displayed = displayed_record(state, route_records);
  // Figures marked absent are no figures: the card waits for the service's first measurement.
  const auto metrics = displayed ? cc::measured_relay_metrics(*displayed) : std::nullopt;
  if (metrics) {
    space(8);
    Card live = begin_card(14, width, kSurfaceHover);
    show_live_connection(window, *metrics, width - 2 * 14);
    end_card(window, live, 14, kSurfaceHover, kBorder, 18);
  }
  return changed;
}

}  // namespace quorvan::client_gui
