// The request pipe message: one JSON text per request, read as the client request or, inside it,
// the game selection.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  static constexpr std::array<std::string_view, 2> kRecords = {"V1Gen2ClientRequest",
                                                               "V1Gen2Selection"};
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_json_record(kRecords[index], text);
  return 0;
}
