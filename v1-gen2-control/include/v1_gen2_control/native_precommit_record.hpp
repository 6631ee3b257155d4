#pragma once

// The 384-byte "QVPC" record the route service hands an installing program to prove which driver
// instance it is bound to: the capability record, the service's binding, the driver's boot clock,
// readiness proof and boot answer, all read in one pass. The pass is bracketed by a second boot
// answer and boot clock; a boot, binding or request count that changed, or a clock that went
// back, fails the build with native_redemption_error. No partial record is ever returned.
// Blocking: run on the blocking pool.

#include <array>
#include <cstdint>

#include "base/result.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_queries.hpp"

namespace quorvan::v1_gen2_control {

inline constexpr std::size_t kNativePrecommitRecordBytes = 384;
using NativePrecommitRecordBytes = std::array<std::uint8_t, kNativePrecommitRecordBytes>;

base::Result<NativePrecommitRecordBytes, IoError> build_native_precommit_record(
    NativeDevice& device, const NativeClock& clock = system_native_clock());

}  // namespace quorvan::v1_gen2_control
