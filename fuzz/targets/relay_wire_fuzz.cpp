// The relay formats: frames, the hello, path-probe datagrams and destination results. Each is
// read with the service's own codec; whatever reads must write, and read again to the same bytes
// (frames) or the same value (the hello, probes, results).

#include <cstdint>
#include <span>
#include <string>

#include "api_types/relay_wire.hpp"
#include "fuzz_support.hpp"

namespace fz = quorvan::fuzz;
namespace at = quorvan::api_types;

namespace {

// Reads the input with one of four relay codecs, chosen by the input itself, and checks that the
// codec agrees with its own writer. Input that a reader refuses ends that check quietly, while a
// failure after a successful read is reported through require. The byte view handed to the checks
// owns nothing and points into the chosen text.
at::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void frame(at::ByteView input) {
  const auto decoded = at::decode_relay_frame(input);
  const auto checked = at::check_read_relay_frame(input);
  // Compared before the early return, so the two must agree on refused input as well as on
  // accepted frames.
  fz::require(decoded.ok() == checked.ok(), "the frame check and the frame reader disagree");
  if (!decoded) return;
  const auto written = at::encode_relay_frame(*decoded);
  fz::require(written.ok(), "a frame that reads does not write");
  const auto again = at::decode_relay_frame(*written);
  fz::require(again.ok(), "a written frame does not read");
  const auto rewritten = at::encode_relay_frame(*again);
  // The second writing is compared with the first, not with the input, so this check does not
  // demand that the input was already in the form the writer gives.
  fz::require(rewritten.ok() && *rewritten == *written, "a written frame reads back different");
}

void hello(at::ByteView input) {
  const auto decoded = at::decode_relay_hello(input);
  if (!decoded) return;
  const auto written = at::encode_relay_hello(*decoded);
  fz::require(written.ok(), "a hello that reads does not write");
  const auto again = at::decode_relay_hello(*written);
  fz::require(again.ok() && *again == *decoded, "a written hello reads back different");
}

// Both readers try the same input and neither returns early, so a request that reads does not keep
// the reply check from running.
void probe(at::ByteView input) {
  if (const auto id = at::decode_probe_request(input)) {
    const auto written = at::build_path_probe_request(*id);
    fz::require(at::decode_probe_request(written) == id, "a written probe request reads back different");
  }
  if (const auto reply = at::parse_path_probe_reply(input)) {
    const auto written = at::encode_probe_reply(*reply);
    const auto again = at::parse_path_probe_reply(written);
    // The reply must read back before its fields are compared; equality is judged on the probe id
    // and the proof.
    fz::require(again && again->probe_id == reply->probe_id && again->proof == reply->proof,
                "a written probe reply reads back different");
  }
}

void result(at::ByteView input) {
  const auto layout = at::read_destination_result_layout(input);
  if (!layout) return;
  const auto written = at::encode_destination_result(layout->token, layout->value, layout->tag);
  // Stricter than the other checks, as the writing is held against the input itself. Passing both
  // ends of each range makes a difference in length fail too, without reading past the shorter
  // one.
  fz::require(std::equal(written.begin(), written.end(), input.begin(), input.end()),
              "a destination result writes other bytes than it was read from");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const fz::Pick choice = fz::pick(fz::as_text(data, size), 4);
  const at::ByteView input = bytes_of(choice.rest);
  switch (choice.index) {
    case 0: frame(input); break;
    case 1: hello(input); break;
    case 2: probe(input); break;
    default: result(input); break;
  }
  return 0;
}
