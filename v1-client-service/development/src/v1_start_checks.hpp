#pragma once

// Whether a development-mode start may route at all: its ticket, matchers, interface, offer,
// routing configuration and ingress, checked in that order. Changes nothing but the ticket
// clock's refusal record.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/routing_config.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/result.hpp"
#include "v1_data_plane/routing/netif.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_client_service {

enum class V1IngressKind { relay_host, loopback_test };

// The product's relay domain: a relay host's TLS name ends in a dot and this name.
inline constexpr const char* kV1RelayDomain = "quorvan.net";

// What the checks read of the machine and the environment; the defaults are the real ones.
struct V1StartEnvironment {
  // The relay domain (without the leading dot); tests name their own.
  std::string relay_domain = kV1RelayDomain;
  std::function<base::Result<std::vector<v1_data_plane::NetworkInterface>>()> interfaces = [] {
    return v1_data_plane::enumerate_network_interfaces();
  };
  std::function<std::optional<std::string>(const char*)> read_env;  // getenv when empty
};

// The environment value `name` as the environment's lookup reads it.
std::optional<std::string> env_value(const V1StartEnvironment& environment, const char* name);

// A control-plane time a client handed over, adopted into the ticket clock for as long as the
// guard is held; none without a time or when the clock refuses it, which is said on standard
// error as "V1 <label>: control-plane time reference not used (...)".
std::optional<v1_data_plane::AdoptedSampleGuard> adopt_v1_client_time(
    v1_data_plane::TicketClock& clock, const std::optional<api_types::V1ServerTime>& time,
    const char* label = "start");

// A validity-window refusal is recorded in the ticket clock under `phase`.
base::Status verify_v1_route_ticket(const api_types::V1TransportOffer& offer,
                                    const std::vector<std::string>& selected_executables,
                                    const v1_data_plane::TicketClockEstimate& reading,
                                    v1_data_plane::TicketClock& clock,
                                    const char* phase = "service_start");

// The ingress kind of an offer, allowing a loopback ingress only when `allow_loopback`.
base::Result<V1IngressKind> check_v1_ingress(const api_types::V1TransportOffer& offer,
                                             bool allow_loopback,
                                             const V1StartEnvironment& environment);

// A further path offer of a running route: the start's ticket rules, an ingress of the kind the
// session started with ("offer ingress differs from the session"), and the Internet interface
// the offer names (none when it names none).
base::Result<std::optional<std::string>> check_session_path_offer(
    const api_types::V1TransportOffer& offer, const std::vector<std::string>& selected_executables,
    V1IngressKind session_ingress, v1_data_plane::TicketClock& clock,
    const V1StartEnvironment& environment);

base::Result<V1IngressKind> check_v1_start(const api_types::V1TransportOffer& primary,
                                           const std::vector<std::string>& selected_executables,
                                           const api_types::V1GameSelection& game,
                                           const std::optional<api_types::V1RoutingConfig>& routing,
                                           v1_data_plane::TicketClock& clock,
                                           const V1StartEnvironment& environment);

}  // namespace quorvan::v1_client_service
