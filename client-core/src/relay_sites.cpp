/*
 * Keeps a fixed table of relay sites and places them on a map drawn in a rectangle the caller
 * supplies. Ids, labels and label offsets are written in the table, while coordinates are looked
 * up by region and joined in once, on first use. Lookups by id and map positions both read that
 * one array, so a site pointer stays valid for the rest of the process.
 */
#include "client_core/relay_sites.hpp"

#include <algorithm>
#include <cstdlib>

#include "v1_data_plane/routing_texts.hpp"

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
  // Built on the first call and never changed afterwards; the language makes that first
  // initialisation happen once even when threads race.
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
  // The map's left edge is 15 degrees west, so longitudes beyond it wrap to the right side: -118
  // becomes 242 and lands at (242 + 15) * 3.82 = 981.74 of the 1120 reference units.
  const float longitude = site.longitude < -15.0F ? site.longitude + 360.0F : site.longitude;
  MapPoint p{map.left + map.width * (longitude + 15.0F) * kPointsPerDegree / kReferenceWidth,
             map.top + map.height * (65.0F - site.latitude) * kPointsPerDegree / kReferenceHeight};
  // Both sites share a region and so the same coordinates. Moving each by 3 in opposite directions
  // keeps the markers apart; the shift does not scale with the map.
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
  // The 1120:437 shape holds for widths of about 474 to 1051. Width 400 would give 156 and is
  // raised to 185; width 1120 would give 437 and is cut to 410.
  return std::clamp(width * kReferenceHeight / kReferenceWidth, 185.0F, 410.0F);
}

}  // namespace quorvan::client_core
