#include "v1_gen2_control/native_precommit_record.hpp"

#include <algorithm>
#include <cstring>

#include "base/little_endian.hpp"

namespace quorvan::v1_gen2_control {

base::Result<NativePrecommitRecordBytes, IoError> build_native_precommit_record(
    NativeDevice& device, const NativeClock& clock) {
  auto first_clock = query_native_boot_clock(device, clock);
  if (!first_clock) return base::fail(std::move(first_clock).error());
  auto first_boot = query_native_boot(device, clock);
  if (!first_boot) return base::fail(std::move(first_boot).error());
  auto status = query_native_status(device, clock);
  if (!status) return base::fail(std::move(status).error());
  auto proof = query_native_readiness_proof(device, clock);
  if (!proof) return base::fail(std::move(proof).error());
  auto second_boot = query_native_boot(device, clock);
  if (!second_boot) return base::fail(std::move(second_boot).error());
  // A native request of anyone else between the two boot answers moves the sequence.
  if (second_boot->boot_identity != first_boot->boot_identity ||
      second_boot->binding_a != first_boot->binding_a ||
      second_boot->binding_b != first_boot->binding_b ||
      second_boot->sequence != first_boot->sequence || second_boot->now_ms < first_boot->now_ms) {
    return base::fail(native_redemption_error());
  }
  auto second_clock = query_native_boot_clock(device, clock);
  if (!second_clock) return base::fail(std::move(second_clock).error());
  if (second_clock->boot_id != first_clock->boot_id || second_clock->now_ms < first_clock->now_ms) {
    return base::fail(native_redemption_error());
  }

  NativePrecommitRecordBytes out{};
  std::memcpy(out.data(), "QVPC", 4);
  base::store_le<std::uint16_t>(out.data() + 4, 3);
  base::store_le<std::uint16_t>(out.data() + 6, kNativePrecommitRecordBytes);
  // Bytes 8..79 are the capability record as received, with `retired` not carried.
  driver::CapabilityRecord capability = *status;
  capability.retired = 0;
  const auto encoded = driver::encode(capability);
  std::copy(encoded.begin(), encoded.end(), out.begin() + 8);
  const auto& binding = *device.registration;  // the queries above required it
  std::copy(binding.binding_a.begin(), binding.binding_a.end(), out.begin() + 80);
  std::copy(binding.binding_b.begin(), binding.binding_b.end(), out.begin() + 96);
  base::store_le<std::uint32_t>(out.data() + 112, first_clock->boot_id);
  base::store_le<std::uint64_t>(out.data() + 120, first_clock->now_ms);
  std::copy(proof->reply.begin(), proof->reply.end(), out.begin() + 128);
  std::copy(first_boot->reply.begin(), first_boot->reply.end(), out.begin() + 256);
  return out;
}

}  // namespace quorvan::v1_gen2_control
