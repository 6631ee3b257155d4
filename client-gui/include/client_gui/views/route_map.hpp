#pragma once

// The route panel of a saved game's page: the world map with the relay sites and the chain of
// relays the game's traffic takes, in Automatic the one the latest routed UDP reply came through,
// in Manual the one the player builds (up to eight hops, by clicking cities, dragging, keys or
// the hop menu) and applies as the game's relay path; with the chain's leg estimates and total,
// and the live connection figures under it. It runs on the window thread, sends nothing, and
// tells its caller when the saved game changed so the caller saves the settings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/result.hpp"
#include "client_core/games/png_reader.hpp"
#include "client_core/routing/route_estimates.hpp"
#include "client_core/games/saved_library.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kWorldTexture = "quorvan-world-land";

// The texture the map's unchanging part is kept in; the one route map of a window uses it.
inline constexpr std::string_view kRouteMapLayerTexture = "quorvan-route-map-layer";

// The map's part that changes only with what it shows: the world image and every site drawn as
// it looks at rest, drawn once into a texture and drawn again when `key` (the bytes of where
// everything is) differs from this frame's; when only which sites are at rest changed (the
// pointer lit one), only around those sites.
struct RouteMapLayer {
  std::optional<client_gui::GuiTexture> texture;
  std::string key;
  std::vector<bool> at_rest;
};

struct RouteMapState {
  std::optional<client_gui::GuiTexture> world_texture;
  RouteMapLayer layer;
  std::optional<std::string> shown_slug;
  std::vector<std::string> manual_hops;
  std::optional<std::uint32_t> selected_destination;
  client_core::RouteLatencies latencies;
  bool manual_mode = false;
  // Where the labels went, and the bytes of all they were placed among.
  struct Labels {
    std::string key;
    std::vector<client_core::MapBox> boxes;
  } labels;
  // Where the last frame drew the map, in window coordinates.
  std::optional<client_core::MapRect> canvas;
};

// The world image compiled into the client, as PNG file bytes.
std::span<const std::uint8_t> world_image_png();

// Bounds the bundled world image is decoded within (it is 1400 by 546).
inline constexpr client_core::PngLimits kWorldImageLimits{2048, 1024, 16 * 1024 * 1024};

// The font sizes the panel draws with, for the window's options.
std::vector<float> route_map_font_sizes();

// True when the saved game's relay path or route city changed this frame.
bool show_route_panel(RouteMapState& state, client_gui::GuiWindow& window, std::string_view slug,
                      client_core::SavedGame& game,
                      const std::vector<api_types::V1Gen2MapDestination>& route_records,
                      bool can_edit, bool apply_failed);

// The same panel over another site table: the frame benchmark draws a synthetic one with the
// routine that draws the production sites.
bool show_route_panel_of_sites(RouteMapState& state, client_gui::GuiWindow& window,
                               std::string_view slug, client_core::SavedGame& game,
                               const std::vector<api_types::V1Gen2MapDestination>& route_records,
                               bool can_edit, bool apply_failed,
                               std::span<const client_core::RelaySite> sites);

// The live connection figures of the active relay connection.
void show_live_connection(client_gui::GuiWindow& window,
                          const api_types::V1Gen2RelayMetrics& metrics, float width);
std::string relay_ping_text(const api_types::V1Gen2RelayMetrics& metrics);
std::string jitter_text(const api_types::V1Gen2RelayMetrics& metrics);
std::string probe_loss_text(const api_types::V1Gen2RelayMetrics& metrics);

}  // namespace quorvan::client_gui
