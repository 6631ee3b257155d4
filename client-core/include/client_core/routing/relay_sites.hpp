#pragma once

// The production relay sites the client knows: each relay identifier with the city shown for it,
// where it stands on the route map's world image and where its label goes; and the map's frame,
// an equirectangular view from 15 degrees west eastwards round to 81.8 degrees west and from
// 65 degrees north to 49.35 degrees south.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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
// How wide the canvas is drawn in `width` points: never wider than its height allows, so that a
// wide window does not stretch the world sideways.
float route_map_canvas_width(float width);

struct MapBox {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
  friend bool operator==(const MapBox&, const MapBox&) = default;
};

// One site's label to place: its dot and the dot's radius, the text's size and the offset its
// table row prefers.
struct LabelRequest {
  MapPoint dot;
  float radius = 0;
  MapPoint size;
  MapPoint offset;
};

// What labels keep clear of besides the dots and each other: boxes (the PC anchor, the legs'
// figures) and polylines (the legs of the chain).
struct LabelObstacles {
  std::span<const MapBox> boxes;
  std::span<const std::vector<MapPoint>> lines;
};

// The text box of each label, inside the canvas with a margin of 3: at the table's offset when
// that spot is clear, otherwise at the nearest clear spot around the dot, so that a label covers
// no dot, no other label and no leg, and no other dot is nearer to it than its own. Where the
// dots crowd too closely for that, the spot with the fewest conflicts.
std::vector<MapBox> place_site_labels(const MapRect& canvas, std::span<const LabelRequest> labels,
                                      const LabelObstacles& obstacles);

}  // namespace quorvan::client_core
