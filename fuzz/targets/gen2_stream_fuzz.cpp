// The framed stream of a relayed TCP endpoint and the relay permits it carries: a header that
// reads must be exactly what its fields write, and a permit's shape check must never read past
// its bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "v1_gen2_tcp/relay_permit.hpp"
#include "v1_gen2_tcp/stream_frame.hpp"

namespace fz = quorvan::fuzz;
namespace tcp = quorvan::v1_gen2_tcp;

namespace {

void frame(std::span<const std::uint8_t> input) {
  const auto header = tcp::peek_frame_header(input);
  // Either an error or a success that holds no header ends the check; the dereference below needs
  // both ruled out.
  if (!header.ok() || !header.value()) return;
  const tcp::FrameHeader& h = *header.value();
  fz::require(h.body_length <= tcp::kFrameBodyLimit, "a header past the body limit was taken");
  // A header can read before its whole body is there, and a subspan past the end of the input
  // would be undefined.
  if (input.size() < tcp::kFrameHeaderBytes + h.body_length) return;
  const auto body = input.subspan(tcp::kFrameHeaderBytes, h.body_length);
  const auto written = tcp::encode_stream_frame(h.kind, h.offset, body);
  fz::require(written.size() == tcp::kFrameHeaderBytes + h.body_length,
              "a frame writes to another length");
  // Bytes after the frame are ignored: with a body length of 5 and 9 bytes behind the header, the
  // last 4 go uncompared. The size checks above keep this three-iterator form within the input.
  fz::require(std::equal(written.begin(), written.end(), input.begin()),
              "a frame that reads writes other bytes");
  const auto again = tcp::peek_frame_header(written);
  fz::require(again.ok() && again.value() && again.value()->kind == h.kind &&
                  again.value()->offset == h.offset && again.value()->body_length == h.body_length,
              "a written frame reads back different");
}

void permit(std::span<const std::uint8_t> input) {
  const auto checked = tcp::check_relay_permit_shape(input);
  if (!checked.ok()) return;
  // Passing both ends makes a difference in length fail too, so a permit kept short is caught as
  // well as a changed byte.
  fz::require(std::equal(checked.value().bytes.begin(), checked.value().bytes.end(), input.begin(),
                         input.end()),
              "a permit keeps other bytes than it was given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 2);
  const auto input = fz::as_bytes(text);
  if (index == 0) {
    frame(input);
  } else {
    permit(input);
  }
  return 0;
}
