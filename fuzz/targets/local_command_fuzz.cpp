// The local command server's bodies: a command request as the server checks it (content type,
// length, then the command with its payload), and the records the commands carry.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api_types/status/command_api.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;

namespace {

constexpr std::array<std::string_view, 13> kRecords = {
    "V1ServiceCommand", "V1StartLease",    "V1ConnectionIntent",   "V1TransportOffer",
    "V1SignedTicket",   "V1ServerTime",    "V1GameSelection",      "V1WatchedGame",
    "ProcessMatcher",   "V1RoutingConfig", "V1RoutingPreferences", "V1ExitCandidate",
    "V1RegionLink"};

using quorvan::api_types::kCommandRefusalAnswers;
constexpr auto kSyntax =
    kCommandRefusalAnswers[static_cast<int>(quorvan::api_types::CommandRefusal::syntax)];
constexpr auto kData =
    kCommandRefusalAnswers[static_cast<int>(quorvan::api_types::CommandRefusal::data)];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  // Two more choices than there are records: the Content-Type value alone, and the whole
  // request as the server decodes it.
  const auto [index, text] = fz::pick(fz::as_text(data, size), kRecords.size() + 2);
  if (index < kRecords.size()) {
    fz::check_json_record(kRecords[index], text);
    return 0;
  }
  if (index == kRecords.size()) {
    (void)quorvan::api_types::is_json_content_type(text);
    return 0;
  }
  const auto decoded = quorvan::api_types::decode_command_request("application/json", text);
  if (decoded) {
    fz::require_within_nesting(text, "V1ServiceCommand");
    return 0;
  }
  // A JSON body within the length limit is refused only as unreadable syntax or data.
  const auto& answer = decoded.error();
  const bool reading_refusal =
      answer.body.starts_with(kSyntax.text)
          ? answer.status == kSyntax.status
          : answer.body.starts_with(kData.text) && answer.status == kData.status;
  fz::require(reading_refusal, "a command body refused other than as syntax or data", answer.body);
  return 0;
}
