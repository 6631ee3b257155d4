// The install library's records the route service reads: the transaction binding, the issued
// identity and its installation binding.

#include <array>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  static constexpr std::array<std::string_view, 3> kRecords = {"TransactionBinding", "Issued",
                                                               "InstallationBinding"};
  const auto [index, text] =
      quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), kRecords.size());
  quorvan::fuzz::check_json_record(kRecords[index], text);
  return 0;
}
