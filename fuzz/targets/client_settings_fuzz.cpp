// The player's settings file as the client loads it: any bytes must either read or fail with a
// reason; what reads must write in the canonical layout and read back equal, before and after
// the repair every load applies, and the canonical text must come out the same a second time.

#include <cstdint>
#include <string>

#include "client_core/settings/client_settings.hpp"
#include "client_core/settings/settings_normalisation.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace cc = quorvan::client_core;

namespace {

void round_trip(const cc::ClientSettings& settings, std::string_view stage) {
  const std::string written = cc::format_client_settings(settings);
  auto again = cc::parse_client_settings(written);
  fz::require(again.ok(), stage, again.ok() ? std::string() : again.error().text());
  fz::require(*again == settings, stage, "reads back different");
  fz::require(cc::format_client_settings(*again) == written, stage, "writes differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  auto read = cc::parse_client_settings(fz::as_text(data, size));
  if (!read) return 0;
  fz::require_within_nesting(fz::as_text(data, size), "ClientSettings");
  round_trip(*read, "settings as read");
  cc::normalize_client_settings(*read);
  round_trip(*read, "settings as repaired");
  return 0;
}
