/*
 * Turns the V1 status, ticket, route and diagnostics records into JSON, and reads a whole service
 * status back. The record writers are thin named functions that hand the caller's string straight
 * to append_json, where the record's type selects the encoder. They keep no state between calls.
 * Only the whole service status has a writer that returns its own string, and only it has a
 * matching reader here.
 */
#include <string>

#include "api_types/status/service_status.hpp"

namespace quorvan::api_types {

using base::json::append_json;

// Nothing here empties out first, so a caller that reuses one string for separate documents has to
// clear it between calls.
void write_v1_multipath_status_json(const V1MultipathStatus& status, std::string& out) {
  append_json(out, status);
}
void write_v1_path_status_json(const V1PathStatus& path, std::string& out) {
  append_json(out, path);
}
void write_v1_path_request_json(const V1PathRequest& request, std::string& out) {
  append_json(out, request);
}

void write_v1_ticket_time_status_json(const V1TicketTimeStatus& status, std::string& out) {
  append_json(out, status);
}
void write_v1_ticket_time_accepted_json(const V1TicketTimeAccepted& accepted, std::string& out) {
  append_json(out, accepted);
}
void write_v1_ticket_time_refusal_json(const V1TicketTimeRefusal& refusal, std::string& out) {
  append_json(out, refusal);
}

void write_v1_watch_status_json(const V1WatchStatus& status, std::string& out) {
  append_json(out, status);
}
void write_v1_observed_process_json(const V1ObservedProcess& process, std::string& out) {
  append_json(out, process);
}
void write_v1_running_game_json(const V1RunningGame& game, std::string& out) {
  append_json(out, game);
}

void write_v1_route_set_status_json(const V1RouteSetStatus& status, std::string& out) {
  append_json(out, status);
}
void write_v1_exit_group_status_json(const V1ExitGroupStatus& group, std::string& out) {
  append_json(out, group);
}
void write_v1_group_request_json(const V1GroupRequest& request, std::string& out) {
  append_json(out, request);
}
void write_v1_group_setup_json(const V1GroupSetup& setup, std::string& out) {
  append_json(out, setup);
}
void write_v1_destination_status_json(const V1DestinationStatus& destination, std::string& out) {
  append_json(out, destination);
}
void write_v1_first_contact_json(const V1FirstContact& contact, std::string& out) {
  append_json(out, contact);
}
void write_v1_refusal_reasons_json(const V1RefusalReasons& reasons, std::string& out) {
  append_json(out, reasons);
}
void write_v1_route_preparation_json(const V1RoutePreparation& preparation, std::string& out) {
  append_json(out, preparation);
}

void write_v1_service_diagnostics_json(const V1ServiceDiagnostics& diagnostics, std::string& out) {
  append_json(out, diagnostics);
}
void write_v1_process_candidate_json(const V1ProcessCandidate& candidate, std::string& out) {
  append_json(out, candidate);
}
void write_v1_udp_drop_reasons_json(const V1UdpDropReasons& reasons, std::string& out) {
  append_json(out, reasons);
}
void write_v1_driver_diagnostics_json(const V1DriverDiagnostics& driver, std::string& out) {
  append_json(out, driver);
}

// Returns a string of its own instead of filling one from the caller, so no earlier text can stand
// in front of the document.
std::string write_v1_service_status_json(const V1ServiceStatus& status) {
  return base::json::write_json(status);
}

// A refusal comes back inside the Result as a ReadError, so test the Result before using the
// status. The caller's ReadRules go through to the reader unchanged.
base::Result<V1ServiceStatus, base::json::ReadError> read_v1_service_status_json(
    std::string_view text, base::json::ReadRules rules) {
  // ErrorPaths::omit leaves the location of the failing field out of the message, which then
  // starts with the reason itself.
  return base::json::read_json<V1ServiceStatus>(text, base::json::ErrorPaths::omit, rules);
}

}  // namespace quorvan::api_types
