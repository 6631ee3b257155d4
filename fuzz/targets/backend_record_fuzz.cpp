// Every record the service reads from the backend's replies, and the client's reading of those
// it reads too.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

// The size is written out: a name added without raising it does not compile, while one removed
// without lowering it leaves an empty name at the end.
constexpr std::array<std::string_view, 12> kRecords = {
    "V1RouteClaims",
    "PhysicalRelayProbeCatalogResponse",
    "PhysicalRelayProbeTarget",
    "PhysicalRelayLink",
    "Gen2InitialRouteResponse",
    "Gen2InitialRouteChoice",
    "Gen2DestinationPlan",
    "Gen2UdpPath",
    "Gen2DestinationProbeGrants",
    "Gen2DestinationProbeGrant",
    "EndpointPermitReply",
    "RegisteredDeviceReply",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  // The count passed here keeps index between 0 and 11, and the lookups below rely on that.
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_json_record(kRecords[index], text);
  // The service's own verdict on the same text goes along, so the client's reading can be held
  // against it.
  quorvan::fuzz::check_client_twin(kRecords[index], text,
                                   quorvan::testing::decode_record(kRecords[index], text).ok);
  return 0;
}
