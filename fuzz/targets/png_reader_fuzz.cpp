// A game picture from outside: any bytes either decode within the bounds or are refused, and a
// picture that decodes has the size its pixels say.

#include <cstdint>
#include <span>

#include "client_core/games/png_reader.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  auto image = quorvan::client_core::decode_png_rgba(std::span(data, size));
  if (!image) return 0;
  fz::require(image->width >= 1 && image->width <= 256 && image->height >= 1 &&
                  image->height <= 256,
              "png reader", "size outside its bounds");
  fz::require(image->rgba.size() == std::size_t{image->width} * image->height * 4, "png reader",
              "pixels and size disagree");
  return 0;
}
