#include "client_wire_records.hpp"

#include <array>
#include <string>

#include "api_types/gen2_acknowledgement_reading.hpp"
#include "api_types/relay_network.hpp"
#include "api_types/relay_probe.hpp"
#include "api_types/route_estimate.hpp"
#include "api_types/route_claims.hpp"
#include "api_types/set_ticket_response.hpp"
#include "api_types/sign_in.hpp"
#include "api_types/transport_offer.hpp"
#include "base/json/record.hpp"

namespace quorvan::testing {
namespace {

namespace at = api_types;
using base::json::ErrorPaths;
using base::json::ReadRules;

template <class T>
base::Result<T, base::json::ReadError> read_by_client_rules(std::string_view text) {
  return base::json::read_json<T>(text, ErrorPaths::omit, ReadRules::client);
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
    entry<at::V1Gen2DiagnosticPage>("client.V1Gen2DiagnosticPage"),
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
    // The bodies the client writes, read back as written.
    entry<at::ClientLoginRequest>("ClientLoginRequest"),
    entry<at::ClientRefreshRequest>("ClientRefreshRequest"),
    entry<at::DeviceRegisterRequest>("DeviceRegisterRequest"),
    entry<at::SessionStopRequest>("SessionStopRequest"),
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
