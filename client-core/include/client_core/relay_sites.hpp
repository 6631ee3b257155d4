#pragma once

// The production relay sites the client knows: each relay identifier with the city shown for it,
// where it stands on the route map's world image and where its label goes; and the map's frame,
// an equirectangular view from 15 degrees west eastwards round to 81.8 degrees west and from
// 65 degrees north to 49.35 degrees south.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::client_core {

struct MapPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

struct MapRect {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;
};

struct RelaySite {
  std::string_view relay_id;
  std::string_view label;
  MapPoint label_offset;
  float longitude = 0;
  float latitude = 0;
};

// In the order the route map draws them.
const std::array<RelaySite, 10>& relay_sites();
// The site whose identifier is exactly `relay_id`.
const RelaySite* relay_site_for_id(std::string_view relay_id);

// Where the site is drawn in the map rect; the two Singapore sites are set 3 points apart on
// either side of their city so both dots show.
MapPoint site_map_position(const MapRect& map, const RelaySite& site);
std::optional<MapPoint> relay_map_position(const MapRect& map, std::string_view relay_id);
// The canvas keeps the world image's proportions between 185 and 410 points high.
float route_map_canvas_height(float width);

}  // namespace quorvan::client_core
