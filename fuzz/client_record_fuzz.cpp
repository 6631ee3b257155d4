// The backend replies only the client reads (sign-in, account, the relay network map), by the
// client's reading rules, and the bodies it writes.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

namespace {

constexpr std::array<std::string_view, 11> kRecords = {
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_client_json_record(kRecords[index], text);
  return 0;
}
