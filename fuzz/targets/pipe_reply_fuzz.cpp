// The request pipe's reply as the client reads it: the acknowledgement, its notice and diagnostic
// page and their records. Whatever the service's own reading of what it wrote accepts, the client
// must read too; a reply the client reads is then judged against a diagnostics request without
// failing any other way than by its texts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/pipe/gen2_acknowledgement_reading.hpp"
#include "api_types/pipe/gen2_diagnostics.hpp"
#include "fuzz_support.hpp"
#include "testing/wire/wire_records.hpp"

namespace {

constexpr std::array<std::string_view, 11> kRecords = {
    "V1Gen2Acknowledgement",       "V1Gen2ApplicationStatus",      "V1Gen2SetupFailure",
    "V1Gen2StopOrigin",            "V1Gen2Notice",                 "V1Gen2RelayQuality",
    "V1Gen2RelayMetrics",          "V1Gen2MapDestination",         "V1Gen2DiagnosticPage",
    "V1Gen2ServiceDiagnosticPage", "V1Gen2ServiceDiagnosticEvent",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace at = quorvan::api_types;
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  const std::string_view record = kRecords[index];
  quorvan::fuzz::check_client_json_record("client." + std::string(record), text);
  quorvan::fuzz::check_client_twin(record, text,
                                   quorvan::testing::rewrite_record(record, text).ok);
  if (index == 0) {
    if (auto ack = at::decode_gen2_acknowledgement(text); ack && ack->diagnostics) {
      at::V1Gen2DiagnosticRequest request;
      request.selection_revision = 1;
      request.application = ack->diagnostics->application;
      request.scope = ack->diagnostics->scope;
      request.driver_epoch = ack->diagnostics->driver_epoch;
      request.native_after = ack->diagnostics->native_after;
      request.service_after = ack->diagnostics->service.after;
      request.limit = 16;
      if (at::check_gen2_diagnostic_reply(*ack, request)) {
        std::uint64_t cursor = request.service_after;
        for (const auto& event : ack->diagnostics->service.events) {
          quorvan::fuzz::require(event.sequence > cursor, "an accepted page's events go back");
          cursor = event.sequence;
        }
      }
      quorvan::fuzz::require(!at::check_gen2_diagnostic_reply(*ack, std::nullopt),
                             "a page was accepted without a diagnostics request");
    }
  }
  return 0;
}
