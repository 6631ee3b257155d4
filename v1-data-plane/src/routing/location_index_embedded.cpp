#include "v1_data_plane/routing/location_index_state.hpp"

namespace quorvan::v1_data_plane {

// The delivered service pins no index: it routes from network measurements alone.
std::span<const std::uint8_t> embedded_location_index_bytes() {
  return {};
}
std::string_view embedded_location_index_digest() {
  return {};
}

}  // namespace quorvan::v1_data_plane
