#pragma once

// The process-wide embedded destination-location index, loaded and validated once on first use.
// The index module owns it; the service reads its state (usable when it holds an index) and its
// one-line status text.

#include "v1_data_plane/routing/location_index_state.hpp"

namespace quorvan::v1_client_service {

using LocationIndexState = v1_data_plane::LocationIndexState;

const LocationIndexState& embedded_location_index();

}  // namespace quorvan::v1_client_service
