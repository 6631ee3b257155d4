// The development driver's records as the route service reads them: the redirect context of a
// redirected connection, a captured datagram (with the check the driver's record reads make of
// it), the statistics answer, and the loop of record reads itself.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/dev_device.hpp"
#include "fuzz_support.hpp"
#include "support/one_exit_routing.hpp"
#include "v1_client_service/v1_datagram_path.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_client_service/v1_tcp_admission.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"

namespace {

namespace cs = quorvan::v1_client_service;
namespace dev = quorvan::driver::dev;
namespace dp = quorvan::v1_data_plane;
namespace fz = quorvan::fuzz;
using Bytes = std::span<const std::uint8_t>;

void check_redirect_context(Bytes input) {
  const auto destination = cs::decode_redirect_context(input);
  if (!destination) {
    fz::require(destination.error() == cs::kErrorInvalidData,
                "a refused redirect context reports another error");
    return;
  }
  fz::require(input.size() == dev::kRedirectContextBytes &&
                  std::equal(dev::kRedirectTag.begin(), dev::kRedirectTag.end(), input.begin()),
              "a redirect context was read from bytes of another layout");
  const auto& ip = destination->ip;
  const bool mapped = ip.v6 && std::all_of(ip.octets.begin(), ip.octets.begin() + 10,
                                           [](std::uint8_t b) { return b == 0; }) &&
                      ip.octets[10] == 0xFF && ip.octets[11] == 0xFF;
  fz::require(!mapped, "an IPv4-mapped destination was kept as IPv6");
}

// A captured datagram is carried, queued or counted as one drop: never lost from the books, and
// what is queued is never more than the record holds.
void check_capture(Bytes input) {
  // One exit that takes every destination and has no session yet: a readable datagram waits
  // in the queue for it.
  dp::RouteSetConfig config;
  config.routing = std::make_unique<cs::testing_support::OneExit>("exit");
  const auto route_set = dp::create_route_set(std::move(config));
  cs::V1DatagramPath path;
  path.keys = [](const cs::KeyTaken&) -> std::optional<std::uint64_t> { return 7; };
  // The check the driver's record reads make of every record before handing it on.
  if (cs::v1_driver_packet_well_formed(input)) {
    fz::require(input.size() >= cs::kV1RecordHeaderBytes &&
                    input.size() - cs::kV1RecordHeaderBytes ==
                        quorvan::base::load_le<std::uint32_t>(input.data() + dev::kPayloadLengthAt),
                "a driver record passed its check with another payload length");
  }
  cs::handle_v1_captured_datagram(input, *route_set, path);
  fz::require(path.counters.dropped + path.counters.sent + path.pending.queue.size() == 1,
              "a captured datagram was neither carried, queued nor dropped once");
  for (const auto& datagram : path.pending.queue) {
    fz::require(input.size() >= cs::kV1RecordHeaderBytes + datagram.payload.size() &&
                    datagram.payload.size() ==
                        quorvan::base::load_le<std::uint32_t>(input.data() + dev::kPayloadLengthAt),
                "a queued datagram is not the payload its record names");
  }
}

void check_statistics(Bytes input) {
  const auto statistics = dev::decode_statistics(input);
  if (!statistics) return;
  const auto written = dev::encode_statistics(*statistics);
  const auto again = dev::decode_statistics(written);
  fz::require(again.has_value(), "written statistics do not read back");
  fz::require(dev::encode_statistics(*again) == written, "written statistics read back different");
}

// The driver's reads as the route's record loop takes them: the input is a run of reads, each a
// claimed length (two bytes) and the bytes the driver wrote, then the reads are cancelled. Only
// well-formed records are handed on, each exactly as read, and the loop ends with the
// cancellation or at the first malformed record.
void check_record_reads(Bytes input) {
  std::size_t at = 0;
  std::size_t reads = 0;
  std::size_t delivered = 0;
  const auto read = [&](std::span<std::uint8_t> buffer, std::uint32_t& bytes) -> std::uint32_t {
    if (input.size() - at < 2) return cs::kErrorOperationAborted;
    ++reads;
    const std::size_t claimed = quorvan::base::load_le<std::uint16_t>(input.data() + at);
    at += 2;
    const std::size_t written = std::min({claimed, input.size() - at, buffer.size()});
    std::copy_n(input.data() + at, written, buffer.data());
    at += written;
    bytes = static_cast<std::uint32_t>(claimed);
    return 0;
  };
  const auto end = cs::read_v1_driver_records(read, [&](std::vector<std::uint8_t> record) {
    ++delivered;
    fz::require(cs::v1_driver_packet_well_formed(record), "a malformed driver record was handed on");
  });
  fz::require(end.malformed != (end.error != 0), "the record reads ended for no one reason");
  fz::require(!end.malformed || delivered + 1 == reads,
              "records after a malformed one were read or one was lost");
  fz::require(end.malformed || delivered == reads, "a well-formed driver record was not handed on");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fz::AllocationBound bound(size);
  const auto [index, text] = fz::pick(fz::as_text(data, size), 4);
  const auto bytes = fz::as_bytes(text);
  switch (index) {
    case 0:
      check_redirect_context(bytes);
      break;
    case 1:
      check_capture(bytes);
      break;
    case 3:
      check_record_reads(bytes);
      break;
    default:
      check_statistics(bytes);
      break;
  }
  return 0;
}
