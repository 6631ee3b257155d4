// The device's request records, as the driver checks what the service sent before acting.

#include <cstdint>

#include "native_round_trip.hpp"

namespace {

namespace dr = quorvan::driver;
using quorvan::fuzz::check_native_record;

// Lets the input choose one of 21 ways to read the remaining bytes, most of them a decoder run
// through the round-trip check. That check calls a decoder with the bytes alone, so a decoder that
// also needs a record kind is first wrapped in a lambda that supplies it. The lambda captures
// decoder and kind by value and so stays valid after the wrapping function returns.
template <class Kind, class Decode>
auto with_kind(Decode decode, Kind kind) {
  return [=](dr::ByteView bytes) { return decode(kind, bytes); };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvan::fuzz::AllocationBound bound(size);
  const auto [index, text] = quorvan::fuzz::pick(quorvan::fuzz::as_text(data, size), 21);
  const auto bytes = quorvan::fuzz::as_bytes(text);
  using SK = dr::ScopeRecordKind;
  using LK = dr::LeaseRecordKind;
  using CK = dr::ChallengeKind;
  switch (index) {
    case 0:
      check_native_record("tuple", dr::decode_tuple, bytes);
      break;
    case 1:
      check_native_record("EPH1", dr::decode_eph1, bytes);
      break;
    case 2:
      check_native_record("ESB1", dr::decode_esb1, bytes);
      break;
    case 3:
      check_native_record("ELS1", dr::decode_els1, bytes);
      break;
    case 4:
      check_native_record("EPW1", dr::decode_epw1, bytes);
      break;
    case 5:
      check_native_record("EPP1", dr::decode_epp1, bytes);
      break;
    case 6:
      check_native_record("EGR1", dr::decode_egr1, bytes);
      break;
    case 7:
      // The kind is fixed by the case and not read from the input. This case and the next run the
      // same decoder and differ only in the kind they demand, so one kind's rules can be reached
      // without the other's.
      check_native_record("scope revoke", with_kind(dr::decode_scope_record, SK::revoke), bytes);
      break;
    case 8:
      check_native_record("scope status", with_kind(dr::decode_scope_record, SK::status), bytes);
      break;
    case 9:
      check_native_record("lease renewal", with_kind(dr::decode_lease_record, LK::renewal), bytes);
      break;
    case 10:
      check_native_record("lease query", with_kind(dr::decode_lease_record, LK::query), bytes);
      break;
    case 11:
      check_native_record("lease refresh", with_kind(dr::decode_lease_record, LK::refresh), bytes);
      break;
    case 12:
      check_native_record("ERQ1", dr::decode_erq1, bytes);
      break;
    case 13:
      // Three cases share the challenge decoder, one for each kind named here; a further kind
      // would need its own case and a higher count in pick.
      check_native_record("binding epoch", with_kind(dr::decode_challenge, CK::binding_epoch),
                          bytes);
      break;
    case 14:
      check_native_record("binding proof", with_kind(dr::decode_challenge, CK::binding_proof),
                          bytes);
      break;
    case 15:
      check_native_record("boot", with_kind(dr::decode_challenge, CK::boot), bytes);
      break;
    case 16:
      check_native_record("EPT1", dr::decode_ept1, bytes);
      break;
    case 17:
      check_native_record("EQT2", dr::decode_eqt2, bytes);
      break;
    case 18:
      check_native_record("recovery", dr::decode_recovery, bytes);
      break;
    case 19:
      (void)dr::decode_admission_header(bytes);
      break;
    // Index 20, the last of the 21 choices. As with the admission header above, the result is
    // dropped: the header is read for the reading itself, and nothing is written back or compared.
    default:
      (void)dr::read_header(bytes);
      break;
  }
  return 0;
}
