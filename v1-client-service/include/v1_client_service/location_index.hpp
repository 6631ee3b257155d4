#pragma once

// The process-wide embedded destination-location index, loaded and validated once on first use.
// Until the index module is part of this build there is no index, and the state says so.

#include <string>

namespace quorvan::v1_client_service {

struct LocationIndexState {
  bool usable = false;
  std::string report;  // one line
};

const LocationIndexState& embedded_location_index();

}  // namespace quorvan::v1_client_service
