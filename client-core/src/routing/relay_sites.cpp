#include "client_core/routing/relay_sites.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "v1_data_plane/routing/routing_texts.hpp"

namespace quorvan::client_core {

namespace {

struct SiteRow {
  std::string_view relay_id;
  std::string_view label;
  MapPoint label_offset;
  std::string_view region;
};

constexpr std::array<SiteRow, 10> kRows{{
    {"fra-gen2-prod-01", "Frankfurt", {10, -10}, "fra"},
    {"sgp-gen2-prod-01", "Singapore 1", {-13, -8}, "sgp"},
    {"sgp-gen2-prod-02", "Singapore 2", {12, 12}, "sgp"},
    {"perth-gen2-prod-01", "Perth", {-12, 6}, "perth"},
    {"adl-gen2-prod-01", "Adelaide", {-14, -16}, "adl"},
    {"mel-gen2-prod-01", "Melbourne", {-10, 20}, "mel"},
    {"syd-gen2-prod-01", "Sydney", {15, 12}, "syd"},
    {"bne-gen2-prod-01", "Brisbane", {13, -13}, "bne"},
    {"lax-gen2-prod-01", "Los Angeles", {-10, -13}, "lax"},
    {"dfw-gen2-prod-01", "Corwen", {-11, 15}, "dfw"},
}};

// The cities' points are the regions' own.
std::array<RelaySite, 10> make_sites() {
  std::array<RelaySite, 10> sites{};
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    const auto point = v1_data_plane::routing::region_coordinates(kRows[i].region);
    if (!point) std::abort();  // every site's region is a known one
    sites[i] = RelaySite{kRows[i].relay_id, kRows[i].label, kRows[i].label_offset,
                         static_cast<float>(point->longitude),
                         static_cast<float>(point->latitude)};
  }
  return sites;
}

constexpr float kPointsPerDegree = 3.82F;
constexpr float kReferenceWidth = 1120.0F;
constexpr float kReferenceHeight = 437.0F;

}  // namespace

const std::array<RelaySite, 10>& relay_sites() {
  static const std::array<RelaySite, 10> sites = make_sites();
  return sites;
}

const RelaySite* relay_site_for_id(std::string_view relay_id) {
  for (const auto& site : relay_sites()) {
    if (site.relay_id == relay_id) return &site;
  }
  return nullptr;
}

MapPoint site_map_position(const MapRect& map, const RelaySite& site) {
  const float longitude = site.longitude < -15.0F ? site.longitude + 360.0F : site.longitude;
  MapPoint p{map.left + map.width * (longitude + 15.0F) * kPointsPerDegree / kReferenceWidth,
             map.top + map.height * (65.0F - site.latitude) * kPointsPerDegree / kReferenceHeight};
  if (site.relay_id == "sgp-gen2-prod-01") {
    p.x -= 3;
    p.y -= 3;
  } else if (site.relay_id == "sgp-gen2-prod-02") {
    p.x += 3;
    p.y += 3;
  }
  return p;
}

std::optional<MapPoint> relay_map_position(const MapRect& map, std::string_view relay_id) {
  const auto* site = relay_site_for_id(relay_id);
  if (!site) return std::nullopt;
  return site_map_position(map, *site);
}

float route_map_canvas_height(float width) {
  return std::clamp(width * kReferenceHeight / kReferenceWidth, 185.0F, 410.0F);
}

float route_map_canvas_width(float width) {
  return std::min(width, route_map_canvas_height(width) * kReferenceWidth / kReferenceHeight);
}

namespace {

bool overlaps(const MapBox& a, const MapBox& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

float distance_to(const MapBox& box, MapPoint p) {
  const float dx = std::max({box.left - p.x, 0.0F, p.x - box.right});
  const float dy = std::max({box.top - p.y, 0.0F, p.y - box.bottom});
  return std::hypot(dx, dy);
}

bool inside(const MapBox& box, MapPoint p) {
  return p.x >= box.left && p.x <= box.right && p.y >= box.top && p.y <= box.bottom;
}

// Whether the segment from `a` to `b` passes through the box: clipped against its slabs.
bool crosses(const MapBox& box, MapPoint a, MapPoint b) {
  if (inside(box, a) || inside(box, b)) return true;
  float t0 = 0;
  float t1 = 1;
  const float d[2] = {b.x - a.x, b.y - a.y};
  const float start[2] = {a.x, a.y};
  const float low[2] = {box.left, box.top};
  const float high[2] = {box.right, box.bottom};
  for (int axis = 0; axis < 2; ++axis) {
    if (d[axis] == 0) {
      if (start[axis] < low[axis] || start[axis] > high[axis]) return false;
      continue;
    }
    float near = (low[axis] - start[axis]) / d[axis];
    float far = (high[axis] - start[axis]) / d[axis];
    if (near > far) std::swap(near, far);
    t0 = std::max(t0, near);
    t1 = std::min(t1, far);
    if (t0 > t1) return false;
  }
  return true;
}

MapBox grown(const MapBox& box, float by) {
  return {box.left - by, box.top - by, box.right + by, box.bottom + by};
}

// The text box with its top-left corner at (left, top), moved inside the canvas.
MapBox clamped_box(const MapRect& canvas, MapPoint size, float left, float top) {
  left = std::clamp(left, canvas.left + 3, canvas.left + canvas.width - 3 - size.x);
  top = std::clamp(top, canvas.top + 3, canvas.top + canvas.height - 3 - size.y);
  return {left, top, left + size.x, top + size.y};
}

// The spots tried for one label, the table's own first, then round the dot, nearest first.
std::vector<MapBox> label_spots(const MapRect& canvas, const LabelRequest& label) {
  const MapPoint p = label.dot;
  const MapPoint s = label.size;
  std::vector<MapBox> spots;
  const float preferred_left =
      label.offset.x >= 0 ? p.x + label.offset.x : p.x + label.offset.x - s.x;
  spots.push_back(clamped_box(canvas, s, preferred_left, p.y + label.offset.y - s.y / 2));
  for (const float d : {7.0F, 10.0F, 14.0F, 19.0F, 25.0F, 32.0F, 40.0F, 50.0F}) {
    const float diagonal = d * 0.7F;
    const std::pair<float, float> corners[] = {
        {p.x + d, p.y - s.y / 2},                      // right
        {p.x - d - s.x, p.y - s.y / 2},                // left
        {p.x - s.x / 2, p.y - d - s.y},                // above
        {p.x - s.x / 2, p.y + d},                      // below
        {p.x + diagonal, p.y - diagonal - s.y},        // above right
        {p.x + diagonal, p.y + diagonal},              // below right
        {p.x - diagonal - s.x, p.y - diagonal - s.y},  // above left
        {p.x - diagonal - s.x, p.y + diagonal},        // below left
        // Beside the dot a line higher or lower, above or below it half a label aside.
        {p.x + d, p.y - s.y * 1.3F},
        {p.x + d, p.y + s.y * 0.3F},
        {p.x - d - s.x, p.y - s.y * 1.3F},
        {p.x - d - s.x, p.y + s.y * 0.3F},
        {p.x, p.y - d - s.y},
        {p.x - s.x, p.y - d - s.y},
        {p.x, p.y + d},
        {p.x - s.x, p.y + d},
    };
    for (const auto& [left, top] : corners) spots.push_back(clamped_box(canvas, s, left, top));
  }
  return spots;
}

// What covering a dot, a label, a leg or the anchor weighs against a label nearer another dot
// than its own: where dots crowd too closely for both, a label that can be read, joined to its
// dot by its line, comes before one beside its own dot that covers something.
constexpr int kCovers = 4;

// How much the label at `box` would run into, the others' labels as placed so far.
int conflicts(const MapBox& box, std::size_t own, std::span<const LabelRequest> labels,
              std::span<const std::optional<MapBox>> placed, const LabelObstacles& obstacles) {
  const MapBox clear = grown(box, 2);
  int count = 0;
  // Distances to dots are from the label as drawn, on its backing a point wider all round.
  const MapBox backed = grown(box, 1);
  const float own_distance = distance_to(backed, labels[own].dot);
  for (std::size_t j = 0; j < labels.size(); ++j) {
    const float d = distance_to(backed, labels[j].dot);
    if (d < labels[j].radius + 0.5F) count += kCovers;
    if (j != own && d <= own_distance) ++count;
    if (j != own && placed[j] && overlaps(clear, *placed[j])) count += kCovers;
  }
  for (const auto& other : obstacles.boxes) {
    if (overlaps(clear, other)) count += kCovers;
  }
  for (const auto& line : obstacles.lines) {
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      if (crosses(clear, line[k], line[k + 1])) {
        count += kCovers;
        break;
      }
    }
  }
  return count;
}

}  // namespace

std::vector<MapBox> place_site_labels(const MapRect& canvas, std::span<const LabelRequest> labels,
                                      const LabelObstacles& obstacles) {
  std::vector<std::vector<MapBox>> spots;
  spots.reserve(labels.size());
  for (const auto& label : labels) spots.push_back(label_spots(canvas, label));
  const auto total = [&](const std::vector<std::optional<MapBox>>& placed) {
    int sum = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      sum += conflicts(*placed[i], i, labels, placed, obstacles);
    }
    return sum;
  };
  // One layout: in the given order, each label clear of those before it; then each that still
  // runs into something looks again with all the others in place, while one finds better.
  const auto lay_out = [&](const std::vector<std::size_t>& order) {
    std::vector<std::optional<MapBox>> placed(labels.size());
    const auto best_spot = [&](std::size_t i) {
      std::pair<MapBox, int> best{spots[i].front(), std::numeric_limits<int>::max()};
      for (const auto& spot : spots[i]) {
        const int c = conflicts(spot, i, labels, placed, obstacles);
        if (c < best.second) best = {spot, c};
        if (c == 0) break;
      }
      return best;
    };
    for (const auto i : order) placed[i] = best_spot(i).first;
    for (int pass = 0; pass < 4; ++pass) {
      bool moved = false;
      for (const auto i : order) {
        const int now = conflicts(*placed[i], i, labels, placed, obstacles);
        if (now == 0) continue;
        const auto [spot, cost] = best_spot(i);
        if (cost < now) {
          placed[i] = spot;
          moved = true;
        }
      }
      if (!moved) break;
    }
    return placed;
  };
  // Table order first; where crowded dots leave conflicts, the orders that start at each other
  // label in turn, forwards and backwards, and the one with the fewest conflicts is kept. A
  // table far larger than the client's own (a benchmark's) is laid out in its order only.
  constexpr std::size_t kReorderedUpTo = 16;
  std::vector<std::size_t> order(labels.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto placed = lay_out(order);
  int fewest = total(placed);
  const std::size_t orders = labels.size() <= kReorderedUpTo ? 2 * labels.size() : 0;
  for (std::size_t start = 0; fewest > 0 && start < orders; ++start) {
    std::vector<std::size_t> other(labels.size());
    for (std::size_t k = 0; k < labels.size(); ++k) {
      const std::size_t n = labels.size();
      other[k] = start < n ? (start + k) % n : (2 * n - start + n - k) % n;
    }
    auto tried = lay_out(other);
    if (const int c = total(tried); c < fewest) {
      placed = std::move(tried);
      fewest = c;
    }
  }
  std::vector<MapBox> out;
  out.reserve(labels.size());
  for (const auto& box : placed) out.push_back(*box);
  return out;
}

}  // namespace quorvan::client_core
