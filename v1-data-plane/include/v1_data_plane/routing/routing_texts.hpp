#pragma once

// The words of the routing vocabulary that status and diagnostics carry as JSON strings, and the
// built-in coordinates of the relay regions that geographic estimates measure from.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvan::v1_data_plane::routing {

enum class EstimateBasis : std::uint8_t {
  unknown = 0,
  direct_probe = 1,
  triangulated = 2,
  measured = 3,
  geographic = 4,
  passive_reply = 5,
};

enum class EstimateConfidence : std::uint8_t { none = 0, low = 1, medium = 2, high = 3 };

// Degrees and an accuracy radius in kilometres.
struct DestinationLocation {
  float latitude = 0;
  float longitude = 0;
  float radius_km = 0;
  friend bool operator==(const DestinationLocation&, const DestinationLocation&) = default;
};

// Codes outside the tables read as "unknown", "none" and "game_wide".
std::string_view estimate_basis_text(std::uint8_t code);
std::string_view estimate_confidence_text(std::uint8_t code);
std::string_view affinity_scope_text(std::uint8_t code);

// The built-in point of a region id (exact, lower case) with radius 0, or nothing.
std::optional<DestinationLocation> region_coordinates(std::string_view region_id);

}  // namespace quorvan::v1_data_plane::routing
