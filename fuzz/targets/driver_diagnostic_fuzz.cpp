// The driver's diagnostic entry data as the installer's report reads it: a code text comes only
// from data that holds a whole admission or identity record after its magic.

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "quorvan_migration/operations/driver_diagnostics.hpp"

namespace fz = quorvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto text = quorvan::migration::format_driver_diagnostic({data, size});
  if (!text) return 0;
  const bool admission = text->starts_with("g2a-");
  fz::require(admission || text->starts_with("g2i-"), "a code text of neither record kind");
  const char* magic = admission ? "G2A1" : "G2I1";
  const std::size_t length = admission ? 72 : 48;
  bool whole = false;
  for (std::size_t at = 0; at + length <= size && !whole; at += 4) {
    whole = std::memcmp(data + at, magic, 4) == 0;
  }
  fz::require(whole, "a code text from data without a whole record");
  return 0;
}
