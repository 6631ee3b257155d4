#include "client_core/service/system_probes.hpp"

#include <algorithm>
#include <chrono>

#include "api_types/net_address.hpp"
#include "platform/network/icmp_echo.hpp"
#include "platform/model/os_version.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_security.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::client_core {

namespace {
constexpr std::chrono::milliseconds kGamePingLimit{600};
}

EarlierRouteService probe_earlier_route_service() {
  using platform::ServiceApi;
  auto manager = ServiceApi::open_sc_manager(platform::service_rights::kManagerConnect);
  if (!manager) return EarlierRouteService::undetermined;
  auto service = ServiceApi::open_service(*manager, kEarlierRouteServiceName,
                                          platform::service_rights::kQueryStatus);
  if (!service) {
    return service.error().code == platform::win32::kServiceDoesNotExist
               ? EarlierRouteService::absent_or_stopped
               : EarlierRouteService::undetermined;
  }
  auto status = ServiceApi::query_status(*service);
  if (!status) return EarlierRouteService::undetermined;
  // Running, pending or paused: it is there and would conflict.
  return status->status.current_state == platform::service::kStopped
             ? EarlierRouteService::absent_or_stopped
             : EarlierRouteService::present;
}

std::uint32_t windows_build_number() { return platform::read_windows_build_number().value_or(0); }

bool is_public_game_address(std::array<std::uint8_t, 4> address) {
  return v1_data_plane::check_public_ip_address(api_types::IpAddress::ipv4(address));
}

std::optional<std::uint16_t> ping_game_server(std::array<std::uint8_t, 4> address) {
  if (!is_public_game_address(address)) return std::nullopt;
  auto elapsed = platform::icmp_echo_once(address, kGamePingLimit);
  if (!elapsed) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(*elapsed, 65535));
}

}  // namespace quorvan::client_core
