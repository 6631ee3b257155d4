#include "api_types/backend/set_ticket_response.hpp"

namespace quorvan::api_types {

using base::json::ErrorPaths;
using base::json::ReadRules;

base::Result<V1SetTicketResponse, base::json::ReadError> read_v1_set_ticket_response_json(
    std::string_view body) {
  return base::json::read_json<V1SetTicketResponse>(body, ErrorPaths::omit, ReadRules::client);
}

base::Result<V1TransportOffer, base::json::ReadError> read_v1_transport_offer_json(
    std::string_view body) {
  return base::json::read_json<V1TransportOffer>(body, ErrorPaths::omit, ReadRules::client);
}

}  // namespace quorvan::api_types
