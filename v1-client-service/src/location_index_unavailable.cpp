// Stands in for the embedded location index until its module is in this build: no index is
// embedded, which is a state, not an error.
#include "v1_client_service/location_index.hpp"

namespace quorvan::v1_client_service {

const LocationIndexState& embedded_location_index() {
  static const LocationIndexState state{false, "unavailable: no release-pinned index"};
  return state;
}

}  // namespace quorvan::v1_client_service
