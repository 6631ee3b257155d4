// A catalogue game's artwork descriptor as the client reads it: any bytes must either read or
// fail with a reason; a descriptor that reads must write back and read equal, and the picture
// check must refuse it as a descriptor exactly when it names no artwork key.

#include <cstdint>
#include <string>

#include "api_types/wire_rules.hpp"
#include "client_core/games/artwork_check.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace at = quorvan::api_types;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  auto read = at::read_optional_game_artwork_json(fz::as_text(data, size));
  if (!read || !*read) return 0;
  const at::GameArtwork& art = **read;
  std::string written;
  at::write_game_artwork(art, written);
  auto again = at::read_optional_game_artwork_json(written);
  fz::require(again.ok() && *again == art, "artwork descriptor", "reads back different");
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  auto checked = quorvan::client_core::check_artwork_bytes(art, png);
  const bool refused_as_descriptor =
      !checked && checked.error().message == "invalid artwork descriptor";
  fz::require(refused_as_descriptor == !at::format_artwork_key(art), "artwork descriptor",
              "check and key disagree");
  return 0;
}
