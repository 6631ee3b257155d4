// The UDP module's records as the service reads them from the device: the read request, its
// answer, a captured datagram or an inject request, and a select request. Every field of these
// layouts is either read or required to be zero, so what a reader accepts is exactly what its
// writer gives for the value read, and that reads back equal.

#include <cstdint>

#include "driver/udp_records.hpp"
#include "fuzz_support.hpp"

namespace {

namespace dr = quorvan::driver;
namespace fz = quorvan::fuzz;

// The sizes are compared first because std::equal walks the whole of `written` and would run past
// the end of a shorter input.
bool same_bytes(const dr::Bytes& written, dr::ByteView input) {
  return written.size() == input.size() &&
         std::equal(written.begin(), written.end(), input.begin());
}

// A refused input ends the check, since only accepted bytes carry a promise. The byte comparison
// catches a field the reader ignores: two inputs differing only there would give one value, and
// the writer can match just one of them.
void check_read(dr::ByteView input) {
  const auto read = dr::parse_udp_read(input);
  if (!read) return;
  const dr::Bytes written = dr::encode(*read);
  fz::require(same_bytes(written, input), "EUR1 accepted bytes its writer does not give");
  const auto again = dr::parse_udp_read(written);
  fz::require(again.ok() && again->request_id == read->request_id && again->scope == read->scope,
              "EUR1 written reads back different");
}

// The writer gets nothing but the request id and the code, so equal bytes show that these two
// values settle the whole answer.
void check_answer(dr::ByteView input) {
  const auto answer = dr::parse_udp_answer(input);
  if (!answer) return;
  const dr::Bytes written = dr::udp_answer(answer->request_id, answer->code);
  fz::require(same_bytes(written, input), "EUA1 accepted bytes its writer does not give");
}

// `inject` goes unchanged to both parses and to the writer, so a record is always written and read
// again under the rule it was first accepted by.
void check_record(dr::ByteView input, bool inject) {
  const auto record = dr::parse_udp_record(input, inject);
  if (!record) return;
  // The payload's real size is held against the header and the limit before packing, so a wrong
  // length is reported as the reader's and not as a failed write.
  fz::require(record->payload.size() == record->header.payload_length &&
                  record->payload.size() <= dr::kUdpMostPayload,
              "a datagram record's payload disagrees with its header");
  const auto written = dr::pack_udp_record(record->header, record->payload, inject);
  fz::require(written.ok(), "an accepted datagram record cannot be written");
  fz::require(same_bytes(*written, input), "a datagram record accepted bytes its writer does not give");
  const auto again = dr::parse_udp_record(*written, inject);
  fz::require(again.ok() && again->header == record->header && again->payload == record->payload,
              "a written datagram record reads back different");
}

// The index is checked against kUdpTargets before it is handed to the writer, which may refuse
// what it is given; `written` is therefore tested before it is dereferenced.
void check_select(dr::ByteView input) {
  const auto selection = dr::parse_udp_select(input);
  if (!selection) return;
  fz::require(selection->target_index < dr::kUdpTargets, "a select request names no target");
  const auto written = dr::pack_udp_select(selection->header, selection->target_index);
  fz::require(written.ok(), "an accepted select request cannot be written");
  fz::require(same_bytes(*written, input), "a select request accepted bytes its writer does not give");
  const auto again = dr::parse_udp_select(*written);
  fz::require(again.ok() && again->header == selection->header &&
                  again->target_index == selection->target_index,
              "a written select request reads back different");
}

}  // namespace

// The bound is made before the input is split and lives until the return, so it spans the parsing
// and the writing alike. The picked index chooses one of five checks, with the captured and the
// inject form of a datagram record as separate choices.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 5);
  const auto bytes = fz::as_bytes(text);
  switch (index) {
    case 0:
      check_read(bytes);
      break;
    case 1:
      check_answer(bytes);
      break;
    case 2:
      check_record(bytes, false);
      break;
    case 3:
      check_record(bytes, true);
      break;
    default:
      check_select(bytes);
      break;
  }
  return 0;
}
