#include "v1_data_plane/routing/routing_texts.hpp"

#include <array>

namespace quorvan::v1_data_plane::routing {

std::string_view estimate_basis_text(std::uint8_t code) {
  static constexpr std::array<std::string_view, 6> words{
      "unknown", "direct_probe", "triangulated", "measured", "geographic", "passive_reply"};
  return code < words.size() ? words[code] : words[0];
}

std::string_view estimate_confidence_text(std::uint8_t code) {
  static constexpr std::array<std::string_view, 4> words{"none", "low", "medium", "high"};
  return code < words.size() ? words[code] : words[0];
}

std::string_view affinity_scope_text(std::uint8_t code) {
  if (code == 0) return "per_destination";
  if (code == 1) return "related_prefix";
  return "game_wide";
}

std::optional<DestinationLocation> region_coordinates(std::string_view region_id) {
  struct Region {
    std::string_view id;
    float latitude;
    float longitude;
  };
  static constexpr std::array<Region, 9> regions{{
      {"perth", -31.95F, 115.86F},
      {"mel", -37.81F, 144.96F},
      {"syd", -33.87F, 151.21F},
      {"bne", -27.47F, 153.03F},
      {"adl", -34.93F, 138.60F},
      {"sgp", 1.35F, 103.82F},
      {"dfw", 32.78F, -96.80F},
      {"lax", 34.05F, -118.24F},
      {"fra", 50.11F, 8.68F},
  }};
  for (const Region& region : regions) {
    if (region.id == region_id) return DestinationLocation{region.latitude, region.longitude, 0};
  }
  return std::nullopt;
}

}  // namespace quorvan::v1_data_plane::routing
