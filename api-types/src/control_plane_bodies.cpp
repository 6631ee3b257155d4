/*
 * Writes three control-plane request bodies, for a path route, an interface measurement and a set
 * ticket, by passing each record and the caller's string to append_json.
 */
#include "api_types/backend/path_offer_request.hpp"
#include "api_types/backend/set_ticket_request.hpp"

namespace quorvan::api_types {

void write_v1_path_route_request_json(const PathRequestBody& body, std::string& out) {
  base::json::append_json(out, body);
}

void write_v1_interface_measurement_json(const InterfaceMeasurement& measurement,
                                         std::string& out) {
  base::json::append_json(out, measurement);
}

void write_v1_set_ticket_request_json(const V1SetTicketRequest& request, std::string& out) {
  base::json::append_json(out, request);
}

}  // namespace quorvan::api_types
