#include "client_wire_records.hpp"

#include <array>
#include <string>
#include <type_traits>

#include "api_types/backend/device_registration.hpp"
#include "api_types/backend/game_catalog.hpp"
#include "api_types/backend/backend_replies.hpp"
#include "api_types/pipe/gen2_acknowledgement_reading.hpp"
#include "api_types/pipe/gen2_application_state.hpp"
#include "api_types/backend/measurement_reports.hpp"
#include "api_types/backend/path_offer_request.hpp"
#include "api_types/backend/relay_network.hpp"
#include "api_types/backend/relay_probe.hpp"
#include "api_types/backend/route_estimate.hpp"
#include "api_types/backend/route_plan.hpp"
#include "api_types/backend/route_claims.hpp"
#include "api_types/status/service_status.hpp"
#include "api_types/backend/set_ticket_request.hpp"
#include "api_types/backend/set_ticket_response.hpp"
#include "api_types/backend/sign_in.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/json/record.hpp"
#include "client_core/games/saved_library.hpp"

namespace quorvan::testing {
namespace {

namespace at = api_types;
using base::json::ErrorPaths;
using base::json::ReadRules;

template <class T>
base::Result<T, base::json::ReadError> read_by_client_rules(std::string_view text) {
  if constexpr (std::is_same_v<T, at::V1Gen2ApplicationState>) {
    return at::read_v1_gen2_application_state(text);  // the client's own reading of the enum
  } else {
    return base::json::read_json<T>(text, ErrorPaths::omit, ReadRules::client);
  }
}

struct Entry {
  std::string_view name;
  DecodeOutcome (*decode)(std::string_view);
};

template <class T>
constexpr Entry entry(std::string_view name) {
  return {name, [](std::string_view text) -> DecodeOutcome {
            auto result = read_by_client_rules<T>(text);
            if (result) return {true, true, {}};
            return {true, false, result.error().text()};
          }};
}

// Names the route service's records already use carry the "client." prefix.
constexpr std::array kClientEntries = {
    // Sign-in and account.
    entry<at::LoginResponse>("LoginResponse"),
    entry<at::AccountResponse>("AccountResponse"),
    // The route service's reply on the request pipe.
    entry<at::V1Gen2Acknowledgement>("client.V1Gen2Acknowledgement"),
    entry<at::V1Gen2ApplicationStatus>("client.V1Gen2ApplicationStatus"),
    entry<at::V1Gen2ApplicationState>("client.V1Gen2ApplicationState"),
    entry<at::V1Gen2SetupFailure>("client.V1Gen2SetupFailure"),
    entry<at::V1Gen2StopOrigin>("client.V1Gen2StopOrigin"),
    entry<at::V1Gen2Notice>("client.V1Gen2Notice"),
    entry<at::V1Gen2RelayQuality>("client.V1Gen2RelayQuality"),
    entry<at::V1Gen2RelayMetrics>("client.V1Gen2RelayMetrics"),
    entry<at::V1Gen2MapDestination>("client.V1Gen2MapDestination"),
    entry<at::V1Gen2DiagnosticPage>("client.V1Gen2DiagnosticPage"),
    entry<at::V1Gen2ServiceDiagnosticPage>("client.V1Gen2ServiceDiagnosticPage"),
    entry<at::V1Gen2ServiceDiagnosticEvent>("client.V1Gen2ServiceDiagnosticEvent"),
    // Route tickets and transport offers.
    entry<at::V1RouteClaims>("client.V1RouteClaims"),
    entry<at::V1SignedTicket>("client.V1SignedTicket"),
    entry<at::V1TransportOffer>("client.V1TransportOffer"),
    entry<at::V1SetTicketResponse>("V1SetTicketResponse"),
    // Relay probe catalogue and the relay network map.
    entry<at::PhysicalRelayProbeCatalogResponse>("client.PhysicalRelayProbeCatalogResponse"),
    entry<at::PhysicalRelayProbeTarget>("client.PhysicalRelayProbeTarget"),
    entry<at::PhysicalRelayLink>("client.PhysicalRelayLink"),
    entry<at::RelayNetwork>("RelayNetwork"),
    entry<at::RelayNode>("RelayNode"),
    entry<at::RelayLink>("RelayLink"),
    entry<at::RelayRouteVariant>("RelayRouteVariant"),
    entry<at::RelayHopLatency>("RelayHopLatency"),
    entry<at::RouteEstimateResponse>("RouteEstimateResponse"),
    // The game catalogue and the saved library.
    entry<at::GameCatalogResponse>("client.GameCatalogResponse"),
    entry<at::GameCatalogEntry>("client.GameCatalogEntry"),
    entry<at::GameArtwork>("client.GameArtwork"),
    entry<client_core::AutoRoutingSettings>("AutoRoutingSettings"),
    entry<client_core::SavedGame>("SavedGame"),
    entry<client_core::VerifiedLocation>("VerifiedLocation"),
    entry<client_core::Instance>("Instance"),
    entry<at::V1Gen2SelectedGame>("client.V1Gen2SelectedGame"),
    // The device registration answer and the installation challenge.
    entry<at::device_registration::Reply>("Reply"),
    entry<at::InstallationChallenge>("client.InstallationChallenge"),
    // The Gen2 map ping's replies: strict but for the registered device.
    entry<at::registered_device::Reply>("client.RegisteredDeviceReply"),
    entry<at::Gen2InitialRouteResponse>("client.Gen2InitialRouteResponse"),
    entry<std::vector<at::Gen2DestinationProbeGrant>>("client.Gen2DestinationProbeGrants"),
    // The route service's status family.
    entry<at::V1ServiceStatus>("client.V1ServiceStatus"),
    entry<at::V1MultipathStatus>("client.V1MultipathStatus"),
    entry<at::V1PathStatus>("client.V1PathStatus"),
    entry<at::V1PathRequest>("client.V1PathRequest"),
    entry<at::V1RouteSetStatus>("client.V1RouteSetStatus"),
    entry<at::V1ExitGroupStatus>("client.V1ExitGroupStatus"),
    entry<at::V1GroupRequest>("client.V1GroupRequest"),
    entry<at::V1GroupSetup>("client.V1GroupSetup"),
    entry<at::V1DestinationStatus>("client.V1DestinationStatus"),
    entry<at::V1FirstContact>("client.V1FirstContact"),
    entry<at::V1RefusalReasons>("client.V1RefusalReasons"),
    entry<at::V1RoutePreparation>("client.V1RoutePreparation"),
    entry<at::V1ServiceDiagnostics>("client.V1ServiceDiagnostics"),
    entry<at::V1ProcessCandidate>("client.V1ProcessCandidate"),
    entry<at::V1UdpDropReasons>("client.V1UdpDropReasons"),
    entry<at::V1DriverDiagnostics>("client.V1DriverDiagnostics"),
    entry<at::V1TicketTimeStatus>("client.V1TicketTimeStatus"),
    entry<at::V1TicketTimeAccepted>("client.V1TicketTimeAccepted"),
    entry<at::V1TicketTimeRefusal>("client.V1TicketTimeRefusal"),
    entry<at::V1WatchStatus>("client.V1WatchStatus"),
    entry<at::V1ObservedProcess>("client.V1ObservedProcess"),
    entry<at::V1RunningGame>("client.V1RunningGame"),
    entry<at::V1StartLease>("client.V1StartLease"),
    // The measurement reports the client writes, read back as written.
    entry<at::RouteEstimateRequest>("RouteEstimateRequest"),
    entry<at::RoutePerformanceReport>("RoutePerformanceReport"),
    entry<at::GameRoutePerformance>("GameRoutePerformance"),
    entry<at::GameServerPing>("GameServerPing"),
    entry<at::GameSuggestionRequest>("GameSuggestionRequest"),
    // The bodies the client writes, read back as written.
    entry<at::ClientLoginRequest>("ClientLoginRequest"),
    entry<at::ClientRefreshRequest>("ClientRefreshRequest"),
    entry<at::DeviceRegisterRequest>("DeviceRegisterRequest"),
    entry<at::SessionStopRequest>("SessionStopRequest"),
    entry<at::PathRequestBody>("V1PathRouteRequest"),
    entry<at::InterfaceMeasurement>("V1InterfaceMeasurement"),
    entry<at::V1SetTicketRequest>("V1SetTicketRequest"),
};

struct WriterEntry {
  std::string_view name;
  RewriteOutcome (*rewrite)(std::string_view);
};

template <class T, void (*Write)(const T&, std::string&)>
constexpr WriterEntry writer(std::string_view name) {
  return {name, [](std::string_view text) -> RewriteOutcome {
            auto result = read_by_client_rules<T>(text);
            if (!result) return {true, false, result.error().text()};
            std::string out;
            Write(*result, out);
            return {true, true, std::move(out)};
          }};
}

constexpr std::array kClientWriters = {
    writer<at::ClientLoginRequest, &at::write_client_login_request>("ClientLoginRequest"),
    writer<at::ClientRefreshRequest, &at::write_client_refresh_request>("ClientRefreshRequest"),
    writer<at::DeviceRegisterRequest, &at::write_device_register_request>(
        "DeviceRegisterRequest"),
    writer<at::SessionStopRequest, &at::write_session_stop_request>("SessionStopRequest"),
    writer<at::GameCatalogResponse, &at::write_game_catalog_response_json>(
        "client.GameCatalogResponse"),
    writer<at::GameCatalogEntry, &at::write_game_catalog_entry>("client.GameCatalogEntry"),
    writer<client_core::AutoRoutingSettings, &client_core::write_auto_routing_settings>(
        "AutoRoutingSettings"),
    writer<at::V1Gen2SelectedGame, &client_core::write_v1_gen2_selected_game>(
        "client.V1Gen2SelectedGame"),
    writer<at::RouteEstimateRequest, &at::write_route_estimate_request_json>(
        "RouteEstimateRequest"),
    writer<at::RoutePerformanceReport, &at::write_route_performance_report_json>(
        "RoutePerformanceReport"),
    writer<at::GameSuggestionRequest, &at::write_game_suggestion_request_json>(
        "GameSuggestionRequest"),
    writer<at::PathRequestBody, &at::write_v1_path_route_request_json>("V1PathRouteRequest"),
    writer<at::InterfaceMeasurement, &at::write_v1_interface_measurement_json>(
        "V1InterfaceMeasurement"),
    writer<at::V1SetTicketRequest, &at::write_v1_set_ticket_request_json>("V1SetTicketRequest"),
};

}  // namespace

DecodeOutcome decode_client_record(std::string_view record, std::string_view text) {
  for (const Entry& e : kClientEntries) {
    if (e.name == record) return e.decode(text);
  }
  return {};
}

std::vector<std::string_view> known_client_records() {
  std::vector<std::string_view> names;
  for (const Entry& e : kClientEntries) names.push_back(e.name);
  return names;
}

RewriteOutcome rewrite_client_record(std::string_view record, std::string_view text) {
  for (const WriterEntry& e : kClientWriters) {
    if (e.name == record) return e.rewrite(text);
  }
  return {};
}

std::vector<std::string_view> known_client_written_records() {
  std::vector<std::string_view> names;
  for (const WriterEntry& e : kClientWriters) names.push_back(e.name);
  return names;
}

}  // namespace quorvan::testing
