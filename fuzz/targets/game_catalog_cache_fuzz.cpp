// The client's catalogue cache file as it loads: any bytes must either read or fail with a
// reason; a record that reads must write back and read equal, its text must come out the same a
// second time, and the catalogue check must give a verdict without fault.

#include <cstdint>
#include <string>

#include "client_core/games/game_catalog_cache.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace cc = quorvan::client_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  auto read = cc::parse_cached_game_catalog(fz::as_text(data, size));
  if (!read) return 0;
  fz::require_within_nesting(fz::as_text(data, size), "CachedGameCatalog");
  const std::string written = cc::format_cached_game_catalog(*read);
  auto again = cc::parse_cached_game_catalog(written);
  fz::require(again.ok(), "catalogue cache", again.ok() ? std::string() : again.error().text());
  fz::require(*again == *read, "catalogue cache", "reads back different");
  fz::require(cc::format_cached_game_catalog(*again) == written, "catalogue cache",
              "writes differently");
  (void)cc::validate_game_catalog(read->catalogue);
  return 0;
}
