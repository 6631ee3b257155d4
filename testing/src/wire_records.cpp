#include "testing/wire_records.hpp"

#include <array>
#include <utility>
#include <vector>

#include "api_types/backend_replies.hpp"
#include "api_types/gen2_config.hpp"
#include "api_types/gen2_pipe.hpp"
#include "api_types/install_bindings.hpp"
#include "api_types/relay_probe.hpp"
#include "api_types/route_claims.hpp"
#include "api_types/routing_config.hpp"
#include "api_types/service_command.hpp"
#include "api_types/transport_offer.hpp"
#include "api_types/route_plan.hpp"
#include "base/json/record.hpp"

namespace quorvan::testing {
namespace {

using base::json::ErrorPaths;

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

template <class T, ErrorPaths Paths = ErrorPaths::omit>
constexpr Entry entry(std::string_view name) {
  return {name, [](std::string_view text) { return decode_as<T>(text, Paths); }};
}

constexpr std::array kEntries = {
    entry<api_types::V1Gen2ClientRequest>("V1Gen2ClientRequest"),
    entry<api_types::V1Gen2Selection>("V1Gen2Selection"),
    entry<api_types::V1RouteClaims, ErrorPaths::keep>("V1RouteClaims"),
    entry<api_types::TransactionBinding>("TransactionBinding"),
    entry<api_types::InstallationBinding>("InstallationBinding"),
    entry<api_types::Issued>("Issued"),
    entry<api_types::V1ServiceCommand, ErrorPaths::keep>("V1ServiceCommand"),
    entry<api_types::V1StartLease, ErrorPaths::keep>("V1StartLease"),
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
};

}  // namespace

DecodeOutcome decode_record(std::string_view record, std::string_view text) {
  for (const Entry& e : kEntries) {
    if (e.name == record) return e.decode(text);
  }
  return {};
}

std::vector<std::string_view> known_records() {
  std::vector<std::string_view> names;
  for (const Entry& e : kEntries) names.push_back(e.name);
  return names;
}

}  // namespace quorvan::testing
