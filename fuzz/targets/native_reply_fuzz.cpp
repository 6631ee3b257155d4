// The device's reply records, as the service checks what the driver wrote back.

#include <cstdint>

#include "native_round_trip.hpp"

namespace {

namespace dr = quorvan::driver;
using quorvan::fuzz::check_native_record;

}  // namespace

// Lets the input choose one of nine record decoders and passes the bytes left after that choice to
// the round-trip check, under a label naming the record.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 9);
  const auto bytes = quorvan::fuzz::as_bytes(text);
  switch (index) {
    case 0:
      check_native_record("capability", dr::decode_capability, bytes);
      break;
    case 1:
      check_native_record("EPN1", dr::decode_epn1, bytes);
      break;
    case 2:
      check_native_record("EAK1", dr::decode_eak1, bytes);
      break;
    case 3:
      check_native_record("ERA1", dr::decode_era1, bytes);
      break;
    case 4:
      check_native_record("EBR1", dr::decode_ebr1, bytes);
      break;
    case 5:
      check_native_record("PBR1", dr::decode_pbr1, bytes);
      break;
    case 6:
      check_native_record("EKB1", dr::decode_ekb1, bytes);
      break;
    case 7:
      check_native_record("EQR2", dr::decode_eqr2, bytes);
      break;
    // Takes index 8, since the cases above cover 0 to 7 and the choice is out of nine. A decoder
    // added as a new case also needs the count passed to pick raised, or no input selects it.
    default:
      check_native_record("EFR2", dr::decode_efr2, bytes);
      break;
  }
  return 0;
}
