// Frames of the service manager's pipes, taken off a buffer one after the other as they arrive.
// A frame is length-prefixed throughout, so the bytes a frame was taken from are exactly what
// writing it gives, and the written frame reads back equal.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/frame.hpp"

namespace fz = quorvan::fuzz;
namespace pf = quorvan::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  std::string buffer(fz::as_text(data, size));
  for (;;) {
    const std::string before = buffer;
    const auto taken = pf::take_frame(buffer);
    if (!taken) {
      fz::require(buffer == before, "a refused frame consumed bytes");
      return 0;
    }
    if (!*taken) {
      fz::require(buffer == before, "an incomplete frame consumed bytes");
      return 0;
    }
    const pf::Frame& frame = **taken;
    const std::string written = pf::encode_frame(frame);
    fz::require(before.size() - buffer.size() == written.size() &&
                    before.compare(0, written.size(), written) == 0,
                "a frame was taken from bytes other than its encoding");
    std::string again = written;
    const auto reread = pf::take_frame(again);
    fz::require(reread.ok() && reread->has_value() && **reread == frame && again.empty(),
                "a written frame reads back different");
  }
}
