/*
 * Reads JSON text as a record chosen by name, and for rewriting also writes the value back out as
 * JSON. decode_record searches kEntries and rewrite_record searches kWriters; each row pairs a
 * name with a plain function pointer made from a template for the record's type. A name missing
 * from the local table is passed on to the install and client helpers, whose known_record flag
 * says whether the search is over. The two known_ functions join the local names with those of the
 * helpers. All tables are constant, so calls do not affect each other.
 */
#include "testing/wire/wire_records.hpp"

#include <array>
#include <utility>
#include <vector>

#include "api_types/backend/backend_replies.hpp"
#include "api_types/backend/backend_requests.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/gen2_config.hpp"
#include "api_types/pipe/gen2_diagnostic_page.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "api_types/backend/route_claims.hpp"
#include "api_types/backend/route_plan.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "api_types/pipe/service_written_records.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "base/json/tree.hpp"
#include "client_wire_records.hpp"
#include "install_wire_records.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/configuration_store.hpp"
#include "v1_data_plane/routing/routing_config.hpp"

namespace quorvan::testing {
namespace {

using base::json::ErrorPaths;

// Only the verdict and the error text leave this function; the decoded value is dropped. The first
// flag is true even on a refusal, because the name was found and the search must stop.
template <class T>
DecodeOutcome decode_as(std::string_view text, ErrorPaths paths) {
  auto result = base::json::read_json<T>(text, paths);
  if (result) return {true, true, {}};
  return {true, false, result.error().text_with_path()};
}

struct Entry {
  std::string_view name;
  DecodeOutcome (*decode)(std::string_view);
};

// Paths is a template argument so that the lambda can use it without a capture; a capturing lambda
// would not convert to the function pointer in Entry. Rows that say nothing get ErrorPaths::omit.
template <class T, ErrorPaths Paths = ErrorPaths::omit>
constexpr Entry entry(std::string_view name) {
  return {name, [](std::string_view text) { return decode_as<T>(text, Paths); }};
}

// A record the service reads with a named reader of its own is read here with that reader.
template <class T, base::Result<T, base::json::ReadError> (*Read)(std::string_view)>
constexpr Entry reader_entry(std::string_view name) {
  // The return type is spelled out because the braced returns inside give the compiler nothing to
  // deduce it from.
  return {name, [](std::string_view text) -> DecodeOutcome {
            auto result = Read(text);
            if (result) return {true, true, {}};
            return {true, false, result.error().text_with_path()};
          }};
}

// Names are lookup keys written by hand and need not match the type: two different types called
// Reply are listed as EndpointPermitReply and RegisteredDeviceReply. Gen2DestinationProbeGrants
// reads a vector, while the singular name reads one element. The first match wins, so a repeated
// name would make the later row unreachable though known_records would still list it.
constexpr std::array kEntries = {
    entry<api_types::V1Gen2ClientRequest>("V1Gen2ClientRequest"),
    entry<api_types::V1Gen2Selection>("V1Gen2Selection"),
    reader_entry<api_types::V1RouteClaims, api_types::read_v1_route_claims_json>("V1RouteClaims"),
    entry<api_types::TransactionBinding>("TransactionBinding"),
    entry<api_types::InstallationBinding>("InstallationBinding"),
    entry<api_types::Issued>("Issued"),
    entry<api_types::V1ServiceCommand, ErrorPaths::keep>("V1ServiceCommand"),
    entry<api_types::V1StartLease, ErrorPaths::keep>("V1StartLease"),
    // The status family by the service's check-reader.
    entry<api_types::V1ServiceStatus>("V1ServiceStatus"),
    entry<api_types::V1MultipathStatus>("V1MultipathStatus"),
    entry<api_types::V1PathStatus>("V1PathStatus"),
    entry<api_types::V1PathRequest>("V1PathRequest"),
    entry<api_types::V1RouteSetStatus>("V1RouteSetStatus"),
    entry<api_types::V1ExitGroupStatus>("V1ExitGroupStatus"),
    entry<api_types::V1GroupRequest>("V1GroupRequest"),
    entry<api_types::V1GroupSetup>("V1GroupSetup"),
    entry<api_types::V1DestinationStatus>("V1DestinationStatus"),
    entry<api_types::V1FirstContact>("V1FirstContact"),
    entry<api_types::V1RefusalReasons>("V1RefusalReasons"),
    entry<api_types::V1RoutePreparation>("V1RoutePreparation"),
    entry<api_types::V1ServiceDiagnostics>("V1ServiceDiagnostics"),
    entry<api_types::V1ProcessCandidate>("V1ProcessCandidate"),
    entry<api_types::V1UdpDropReasons>("V1UdpDropReasons"),
    entry<api_types::V1DriverDiagnostics>("V1DriverDiagnostics"),
    entry<api_types::V1TicketTimeStatus>("V1TicketTimeStatus"),
    entry<api_types::V1TicketTimeAccepted>("V1TicketTimeAccepted"),
    entry<api_types::V1TicketTimeRefusal>("V1TicketTimeRefusal"),
    entry<api_types::V1WatchStatus>("V1WatchStatus"),
    entry<api_types::V1ObservedProcess>("V1ObservedProcess"),
    entry<api_types::V1RunningGame>("V1RunningGame"),
    entry<api_types::V1ConnectionIntent, ErrorPaths::keep>("V1ConnectionIntent"),
    entry<api_types::V1TransportOffer, ErrorPaths::keep>("V1TransportOffer"),
    entry<api_types::V1SignedTicket, ErrorPaths::keep>("V1SignedTicket"),
    entry<api_types::V1ServerTime, ErrorPaths::keep>("V1ServerTime"),
    entry<api_types::V1RoutingConfig, ErrorPaths::keep>("V1RoutingConfig"),
    entry<api_types::V1RoutingPreferences, ErrorPaths::keep>("V1RoutingPreferences"),
    entry<api_types::V1ExitCandidate, ErrorPaths::keep>("V1ExitCandidate"),
    entry<api_types::V1RegionLink, ErrorPaths::keep>("V1RegionLink"),
    entry<api_types::V1GameSelection, ErrorPaths::keep>("V1GameSelection"),
    entry<api_types::V1WatchedGame, ErrorPaths::keep>("V1WatchedGame"),
    entry<api_types::ProcessMatcher, ErrorPaths::keep>("ProcessMatcher"),
    entry<api_types::PhysicalRelayProbeCatalogResponse>("PhysicalRelayProbeCatalogResponse"),
    entry<api_types::PhysicalRelayProbeTarget>("PhysicalRelayProbeTarget"),
    entry<api_types::PhysicalRelayLink>("PhysicalRelayLink"),
    entry<api_types::Gen2InitialRouteResponse>("Gen2InitialRouteResponse"),
    entry<api_types::Gen2InitialRouteChoice>("Gen2InitialRouteChoice"),
    entry<api_types::Gen2DestinationPlan>("Gen2DestinationPlan"),
    entry<api_types::Gen2UdpPath>("Gen2UdpPath"),
    entry<std::vector<api_types::Gen2DestinationProbeGrant>>("Gen2DestinationProbeGrants"),
    entry<api_types::Gen2DestinationProbeGrant>("Gen2DestinationProbeGrant"),
    entry<api_types::endpoint_permit::Reply>("EndpointPermitReply"),
    entry<api_types::registered_device::Reply>("RegisteredDeviceReply"),
    entry<api_types::gen2_config::Config>("Config"),
    entry<api_types::gen2_config::Target>("Target"),
    entry<api_types::gen2_config::Profile>("Profile"),
    entry<v1_data_plane::Authority>("Authority"),
    entry<v1_data_plane::Envelope>("Envelope"),
    entry<v1_data_plane::Configuration>("Configuration"),
    entry<v1_data_plane::Selector>("Selector"),
    entry<v1_data_plane::EncodedSelector>("EncodedSelector"),
};

// T needs both a JSON reader and a writer. Paths are kept here for each type, whereas
// decode_record omits them for rows such as V1ServiceStatus, so the two calls may word the same
// refusal differently.
template <class T>
RewriteOutcome rewrite_as(std::string_view text) {
  auto result = base::json::read_json<T>(text, ErrorPaths::keep);
  if (!result) return {true, false, result.error().text_with_path()};
  // The output is built from the decoded value and not from the input text, so it shows what the
  // reader retained and how the writer spells it.
  return {true, true, base::json::write_json(*result)};
}

// A process matcher is written only as a document tree.
RewriteOutcome rewrite_process_matcher_tree(std::string_view text) {
  auto result = base::json::read_json<api_types::ProcessMatcher>(text, ErrorPaths::keep);
  if (!result) return {true, false, result.error().text_with_path()};
  return {true, true, base::json::write_json(api_types::process_matcher_to_json_tree(*result))};
}

// For types converted to a document tree before writing. Convert is a template argument, which
// leaves a function of the text alone, as WriterEntry requires.
template <class T, base::json::Tree (*Convert)(const T&)>
RewriteOutcome rewrite_as_tree(std::string_view text) {
  auto result = base::json::read_json<T>(text, ErrorPaths::keep);
  if (!result) return {true, false, result.error().text_with_path()};
  return {true, true, base::json::write_json(Convert(*result))};
}

// Covers the writer that appends text straight to a string. The row DestinationsTree reads the
// same type the same way but writes through a tree, so one input can be put through both writers.
RewriteOutcome rewrite_destinations(std::string_view text) {
  auto result = base::json::read_json<api_types::Destinations>(text, ErrorPaths::keep);
  if (!result) return {true, false, result.error().text_with_path()};
  std::string out;
  api_types::write_destinations_json(*result, out);
  return {true, true, std::move(out)};
}

// The counterpart of Entry for rewriting; on success the outcome's third value holds the written
// JSON, on refusal the error text.
struct WriterEntry {
  std::string_view name;
  RewriteOutcome (*rewrite)(std::string_view);
};

// Taking the address of rewrite_as<T> instantiates it, so a type that lacks a reader or a writer
// fails at compile time and not at lookup.
template <class T>
constexpr WriterEntry writer(std::string_view name) {
  return {name, &rewrite_as<T>};
}

namespace at = api_types;

// Separate from kEntries, so a name may stand in both, as TransactionBinding does, or in one
// alone. Rows with the suffix Tree go through a tree conversion. Names again differ from some
// types: runtime_pipe::Request is found as RuntimeCompletionRequest.
constexpr std::array kWriters = {
    writer<at::V1Gen2Acknowledgement>("V1Gen2Acknowledgement"),
    writer<at::V1Gen2ApplicationStatus>("V1Gen2ApplicationStatus"),
    writer<at::V1Gen2ApplicationState>("V1Gen2ApplicationState"),
    writer<at::V1Gen2SetupFailure>("V1Gen2SetupFailure"),
    writer<at::V1Gen2StopOrigin>("V1Gen2StopOrigin"),
    writer<at::V1Gen2Notice>("V1Gen2Notice"),
    writer<at::V1Gen2RelayQuality>("V1Gen2RelayQuality"),
    writer<at::V1Gen2RelayMetrics>("V1Gen2RelayMetrics"),
    writer<at::V1Gen2MapDestination>("V1Gen2MapDestination"),
    writer<at::V1Gen2DiagnosticPage>("V1Gen2DiagnosticPage"),
    writer<at::V1Gen2ServiceDiagnosticPage>("V1Gen2ServiceDiagnosticPage"),
    writer<at::V1Gen2ServiceDiagnosticEvent>("V1Gen2ServiceDiagnosticEvent"),
    writer<at::Gen2InitialRouteRequest>("Gen2InitialRouteRequest"),
    writer<at::Gen2InitialRouteGame>("Gen2InitialRouteGame"),
    writer<at::Gen2DestinationProbeRequest>("Gen2DestinationProbeRequest"),
    writer<at::Gen2UdpTicketRequest>("Gen2UdpTicketRequest"),
    writer<at::PhysicalRelayProbeResult>("PhysicalRelayProbeResult"),
    writer<at::PhysicalRelayProbeSample>("PhysicalRelayProbeSample"),
    writer<at::RelayHello>("RelayHello"),
    writer<at::TransactionBinding>("TransactionBinding"),
    writer<at::runtime_pipe::Request>("RuntimeCompletionRequest"),
    writer<at::runtime_pipe::Reply>("RuntimeReply"),
    writer<at::runtime_pipe::BusyReply>("BusyReply"),
    WriterEntry{"ProcessMatcherTree", &rewrite_process_matcher_tree},
    WriterEntry{"GameCatalogEntryTree",
                &rewrite_as_tree<at::GameCatalogEntry, &at::game_catalog_entry_to_json_tree>},
    WriterEntry{"GameArtworkTree",
                &rewrite_as_tree<at::GameArtwork, &at::game_artwork_to_json_tree>},
    WriterEntry{"DestinationsTree",
                &rewrite_as_tree<at::Destinations, &at::destinations_to_json_tree>},
    WriterEntry{"Destinations", &rewrite_destinations},
    writer<at::V1ServiceStatus>("V1ServiceStatus"),
    writer<at::V1StartLease>("V1StartLease"),
    writer<at::V1ServiceDiagnostics>("V1ServiceDiagnostics"),
    writer<at::V1ProcessCandidate>("V1ProcessCandidate"),
    writer<at::V1UdpDropReasons>("V1UdpDropReasons"),
    writer<at::V1DriverDiagnostics>("V1DriverDiagnostics"),
    writer<at::V1RouteSetStatus>("V1RouteSetStatus"),
    writer<at::V1ExitGroupStatus>("V1ExitGroupStatus"),
    writer<at::V1GroupRequest>("V1GroupRequest"),
    writer<at::V1GroupSetup>("V1GroupSetup"),
    writer<at::V1DestinationStatus>("V1DestinationStatus"),
    writer<at::V1FirstContact>("V1FirstContact"),
    writer<at::V1RefusalReasons>("V1RefusalReasons"),
    writer<at::V1RoutePreparation>("V1RoutePreparation"),
    writer<at::V1MultipathStatus>("V1MultipathStatus"),
    writer<at::V1PathStatus>("V1PathStatus"),
    writer<at::V1PathRequest>("V1PathRequest"),
    writer<at::V1WatchStatus>("V1WatchStatus"),
    writer<at::V1ObservedProcess>("V1ObservedProcess"),
    writer<at::V1RunningGame>("V1RunningGame"),
    writer<at::V1TicketTimeStatus>("V1TicketTimeStatus"),
    writer<at::V1TicketTimeAccepted>("V1TicketTimeAccepted"),
    writer<at::V1TicketTimeRefusal>("V1TicketTimeRefusal"),
};

}  // namespace

// Calls at most one local writer: the first row with the name decides, and a refusal from it is
// returned as it is without trying the helpers.
RewriteOutcome rewrite_record(std::string_view record, std::string_view text) {
  for (const WriterEntry& e : kWriters) {
    if (e.name == record) return e.rewrite(text);
  }
  // A client record that was found but refused also ends the search here, since the test is on
  // known_record and not on success.
  if (auto client = rewrite_client_record(record, text); client.known_record) return client;
  // The last helper's answer is returned unexamined, so a name nobody knows yields whatever
  // outcome that helper gives for it.
  return rewrite_install_record(record, text);
}

// Has to draw on the same three sources as rewrite_record; a helper added to one must be added to
// the other, or its names are listed without being served, or served without being listed. Names
// present in two sources appear twice.
std::vector<std::string_view> known_written_records() {
  std::vector<std::string_view> names;
  for (const WriterEntry& e : kWriters) names.push_back(e.name);
  for (auto name : known_install_written_records()) names.push_back(name);
  for (auto name : known_client_written_records()) names.push_back(name);
  return names;
}

// Asks the install helper before the client one, the reverse of rewrite_record. The order matters
// only for a name that both helpers know.
DecodeOutcome decode_record(std::string_view record, std::string_view text) {
  for (const Entry& e : kEntries) {
    if (e.name == record) return e.decode(text);
  }
  // The outcome lives in the scope of the if, and is returned for acceptance and refusal alike
  // once the name is known.
  if (auto outcome = decode_install_record(record, text); outcome.known_record) return outcome;
  return decode_client_record(record, text);
}

// The local names come first in table order, then the install and client names. Nothing is sorted
// or checked for duplicates.
std::vector<std::string_view> known_records() {
  std::vector<std::string_view> names;
  for (const Entry& e : kEntries) names.push_back(e.name);
  for (auto name : known_install_records()) names.push_back(name);
  for (auto name : known_client_records()) names.push_back(name);
  return names;
}

}  // namespace quorvan::testing
