// The route service's status family: what its check-reader accepts must write and read back
// the same, and the client's reading must accept it too.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

// New records go at the end: a seed's first byte picks its record.
constexpr std::array<std::string_view, 23> kRecords = {
    "V1ServiceStatus",      "V1MultipathStatus",    "V1PathStatus",
    "V1PathRequest",        "V1RouteSetStatus",     "V1ExitGroupStatus",
    "V1GroupRequest",       "V1GroupSetup",         "V1DestinationStatus",
    "V1FirstContact",       "V1RefusalReasons",     "V1RoutePreparation",
    "V1ServiceDiagnostics", "V1ProcessCandidate",   "V1UdpDropReasons",
    "V1DriverDiagnostics",  "V1TicketTimeStatus",   "V1TicketTimeAccepted",
    "V1TicketTimeRefusal",  "V1WatchStatus",        "V1ObservedProcess",
    "V1RunningGame",        "V1StartLease",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_json_record(kRecords[index], text);
  quorvan::fuzz::check_client_twin(kRecords[index], text,
                                   quorvan::testing::decode_record(kRecords[index], text).ok);
  return 0;
}
