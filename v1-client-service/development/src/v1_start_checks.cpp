#include "v1_start_checks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string_view>

#include "api_types/net_address.hpp"
#include "routing_checks.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/exe_name.hpp"
#include "v1_data_plane/relays/relay_session.hpp"
#include "v1_data_plane/route_sets/route_set_claims.hpp"

namespace quorvan::v1_client_service {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_relay_host(std::string_view tls_name, std::string_view domain) {
  std::string name(tls_name);
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  const std::string suffix = "." + std::string(domain);
  if (name.size() < 13 || name.size() > 75 || name.size() <= suffix.size() ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view labels(name.data(), name.size() - suffix.size());
  if (labels.size() > 63) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = labels.find('.', start);
    const std::string_view label =
        labels.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), is_label_char)) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_loopback(const api_types::IpAddress& ip) {
  if (!ip.v6) return ip.octets[0] == 127;
  const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.octets == one;
}

base::Result<std::optional<std::string>> select_internet_interface(
    const api_types::V1TransportOffer& offer, const V1StartEnvironment& environment) {
  if (!offer.interface_id) return std::optional<std::string>();
  auto interfaces = environment.interfaces();
  if (interfaces.ok()) {
    for (const auto& candidate : interfaces.value()) {
      if (candidate.id == *offer.interface_id) return std::optional<std::string>(candidate.id);
    }
  }
  return base::fail("selected Internet interface is unavailable");
}

}  // namespace

std::optional<std::string> env_value(const V1StartEnvironment& environment, const char* name) {
  if (environment.read_env) return environment.read_env(name);
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<v1_data_plane::AdoptedSampleGuard> adopt_v1_client_time(
    v1_data_plane::TicketClock& clock, const std::optional<api_types::V1ServerTime>& time,
    const char* label) {
  if (!time) return std::nullopt;
  auto adopted = clock.adopt_exported_server_time(*time, std::chrono::steady_clock::now());
  if (!adopted) {
    std::cerr << "V1 " << label
              << ": control-plane time reference not used (stale, replayed or without "
                 "provenance)\n";
  }
  return adopted;
}

base::Status verify_v1_route_ticket(const api_types::V1TransportOffer& offer,
                                    const std::vector<std::string>& selected_executables,
                                    const v1_data_plane::TicketClockEstimate& reading,
                                    v1_data_plane::TicketClock& clock, const char* phase) {
  const auto& claims = offer.ticket.claims;
  if (auto valid = v1_data_plane::validate_route_claims(claims); !valid) return valid;
  const auto valid_name = [](const std::string& name) {
    return v1_data_plane::is_exe_basename(name);
  };
  if (!std::all_of(selected_executables.begin(), selected_executables.end(), valid_name) ||
      !std::all_of(claims.executable_basenames.begin(), claims.executable_basenames.end(),
                   valid_name)) {
    return base::fail("invalid selected executable");
  }
  const std::set<std::string> selected(selected_executables.begin(), selected_executables.end());
  const std::set<std::string> ticketed(claims.executable_basenames.begin(),
                                       claims.executable_basenames.end());
  if (selected != ticketed) return base::fail("selected executables do not match the route ticket");
  const auto time = v1_data_plane::classify_ticket_time(claims, reading);
  if (const auto* refusal = std::get_if<v1_data_plane::ValidityRefusal>(&time)) {
    clock.record_ticket_refusal(phase, *refusal);
    return base::fail(refusal->text());
  }
  const std::string& mac = offer.ticket.mac;
  if (mac.size() != 64 || !std::all_of(mac.begin(), mac.end(), is_hex_digit)) {
    return base::fail("invalid V1 route ticket MAC");
  }
  return {};
}

base::Result<V1IngressKind> check_v1_ingress(const api_types::V1TransportOffer& offer,
                                             bool allow_loopback,
                                             const V1StartEnvironment& environment) {
  if (is_relay_host(offer.ingress_tls_name, environment.relay_domain)) {
    return V1IngressKind::relay_host;
  }
  const std::string& address = offer.ingress_address;
  if (address.empty() || address.size() > 255 || address.find(':') == std::string::npos) {
    return base::fail("invalid V1 ingress address");
  }
  const auto parsed = api_types::parse_socket_address(address);
  if (parsed && is_loopback(parsed->ip) && allow_loopback) {
    if (!env_value(environment, "QUORVAN_V1_TEST_ROOT_PEM")) {
      return base::fail("loopback test ingress requires QUORVAN_V1_TEST_ROOT_PEM");
    }
    return V1IngressKind::loopback_test;
  }
  return base::fail("V1 ingress TLS identity is not an Quorvan host");
}

base::Result<std::optional<std::string>> check_session_path_offer(
    const api_types::V1TransportOffer& offer, const std::vector<std::string>& selected_executables,
    V1IngressKind session_ingress, v1_data_plane::TicketClock& clock,
    const V1StartEnvironment& environment) {
  const auto reading = clock.read();
  if (auto ticket =
          verify_v1_route_ticket(offer, selected_executables, reading, clock, "path_offer");
      !ticket) {
    return base::fail(ticket.error().message);
  }
  // Read afresh: the switch may change while a route runs.
  const bool allow_loopback = env_value(environment, "QUORVAN_V1_ALLOW_TEST_INGRESS") == "1";
  auto ingress = check_v1_ingress(offer, allow_loopback, environment);
  if (!ingress.ok()) return base::fail(ingress.error().message);
  if (ingress.value() != session_ingress)
    return base::fail("offer ingress differs from the session");
  return select_internet_interface(offer, environment);
}

base::Result<V1IngressKind> check_v1_start(const api_types::V1TransportOffer& primary,
                                           const std::vector<std::string>& selected_executables,
                                           const api_types::V1GameSelection& game,
                                           const std::optional<api_types::V1RoutingConfig>& routing,
                                           v1_data_plane::TicketClock& clock,
                                           const V1StartEnvironment& environment) {
  const auto reading = clock.read();
  if (auto ticket = verify_v1_route_ticket(primary, selected_executables, reading, clock);
      !ticket) {
    return base::fail(ticket.error().message);
  }
  if (auto matchers = v1_data_plane::check_matchers_for_driver(game.process_matchers, true);
      !matchers) {
    return base::fail(matchers.error().message);
  }
  auto interface = select_internet_interface(primary, environment);
  if (!interface.ok()) return base::fail(interface.error().message);
  const v1_data_plane::SessionApplication application{game.slug, game.process_matchers};
  if (auto offer =
          v1_data_plane::check_path_offer(application, primary, nullptr, interface.value(), clock);
      !offer) {
    return base::fail(offer.error().message);
  }
  if (routing) {
    if (auto config = check_routing_config_for_start(*routing, primary.ticket.claims); !config) {
      return base::fail(config.error().message);
    }
  }
  const bool allow_loopback = env_value(environment, "QUORVAN_V1_ALLOW_TEST_INGRESS") == "1";
  return check_v1_ingress(primary, allow_loopback, environment);
}

}  // namespace quorvan::v1_client_service
