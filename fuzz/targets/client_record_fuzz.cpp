// The backend replies only the client reads (sign-in, account, the relay network map, the game
// catalogue, the route estimate, the set-ticket offer, the device registration), by the client's
// reading rules, the bodies it writes and its saved library.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

constexpr std::array<std::string_view, 20> kRecords = {
    "LoginResponse",
    "AccountResponse",
    "RelayNetwork",
    "RelayNode",
    "RelayLink",
    "RelayRouteVariant",
    "RelayHopLatency",
    "ClientLoginRequest",
    "ClientRefreshRequest",
    "DeviceRegisterRequest",
    "SessionStopRequest",
    "AutoRoutingSettings",
    "client.GameCatalogResponse",
    "client.V1Gen2SelectedGame",
    "RouteEstimateResponse",
    "V1PathRouteRequest",
    "V1InterfaceMeasurement",
    "V1SetTicketRequest",
    "V1SetTicketResponse",
    "Reply",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_client_json_record(kRecords[index], text);
  return 0;
}
