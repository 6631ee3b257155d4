/*
 * Passes on the location index state held by the data plane, by reference.
 */
#include "v1_client_service/location_index.hpp"

namespace quorvan::v1_client_service {

const LocationIndexState& embedded_location_index() {
  return v1_data_plane::location_index_state();
}

}  // namespace quorvan::v1_client_service
