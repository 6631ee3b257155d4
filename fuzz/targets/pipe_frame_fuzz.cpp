// Frames of the service manager's pipes, taken off a buffer one after the other as they arrive.
// A frame is length-prefixed throughout, so the bytes a frame was taken from are exactly what
// writing it gives, and the written frame reads back equal.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/ipc/frame.hpp"

namespace fz = quorvan::fuzz;
namespace pf = quorvan::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  // What is left is compared with the input at the bytes taken so far, not with a copy made
  // before each frame: many small frames would make those copies grow with the square of the
  // input and hide the reader's own allocations.
  const std::string_view input = fz::as_text(data, size);
  std::string buffer(input);
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t before = buffer.size();
    const auto taken = pf::take_frame(buffer);
    if (!taken) {
      fz::require(buffer.size() == before && input.substr(consumed) == buffer,
                  "a refused frame consumed bytes");
      return 0;
    }
    if (!*taken) {
      fz::require(buffer.size() == before && input.substr(consumed) == buffer,
                  "an incomplete frame consumed bytes");
      return 0;
    }
    const pf::Frame& frame = **taken;
    const std::string written = pf::encode_frame(frame);
    fz::require(before - buffer.size() == written.size() &&
                    input.compare(consumed, written.size(), written) == 0,
                "a frame was taken from bytes other than its encoding");
    consumed += written.size();
    std::string again = written;
    const auto reread = pf::take_frame(again);
    fz::require(reread.ok() && reread->has_value() && **reread == frame && again.empty(),
                "a written frame reads back different");
  }
}
