#pragma once

// The driver's status, boot and readiness answers the service reads to prove which driver
// instance it is bound to. Every answer must come back within 5 s of its sending (exactly 5 s
// still counts) on a dispatcher that is still running; a stale, stopped or malformed answer is
// native_redemption_error, a failed device request keeps its error (the boot clock query's
// becomes native_redemption_error too). Blocking: run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_gen2_control {

// The monotonic clock the freshness rule reads; tests script it.
using NativeClock = std::function<std::chrono::steady_clock::time_point()>;
NativeClock system_native_clock();

// 16 random bytes for a request the driver must echo; "native nonce entropy" when the system's
// generator fails or yields all zeros.
base::Result<driver::Id16, IoError> native_nonce();

// One request whose answer counts only while fresh: sent with reserve 0 and the time-out given,
// then refused when more than 5 s passed since just before the sending or the dispatcher has
// stopped meanwhile.
base::Result<driver::Bytes, IoError> dispatch_fresh(NativeDevice& device, std::uint32_t function,
                                                    driver::ByteView request,
                                                    std::uint64_t reply_bytes,
                                                    std::chrono::milliseconds timeout,
                                                    const NativeClock& clock);

// The capability record (function 0xA01), checked against binding A.
base::Result<driver::CapabilityRecord, IoError> query_native_status(
    NativeDevice& device, const NativeClock& clock = system_native_clock());

struct NativeBootAnswer {
  driver::Id16 boot_identity{};
  driver::Id16 binding_a{};
  driver::Id16 binding_b{};
  std::uint64_t sequence = 0;
  std::uint64_t now_ms = 0;
  driver::Bytes reply;  // the whole 128-byte answer
};
// "KBQ1" → "EKB1": the driver's boot identity and its count of native requests.
base::Result<NativeBootAnswer, IoError> query_native_boot(
    NativeDevice& device, const NativeClock& clock = system_native_clock());

struct NativeBootClock {
  std::uint64_t now_ms = 0;
  std::uint32_t boot_id = 0;
};
// "EBQ1" → "EBR1": the driver's clock and boot number.
base::Result<NativeBootClock, IoError> query_native_boot_clock(
    NativeDevice& device, const NativeClock& clock = system_native_clock());

struct NativeReadinessProof {
  driver::Pbr1 proof;
  driver::Bytes reply;  // the whole 128-byte answer
};
// "PBQ1" → "PBR1", read against the request, binding A and B, and the service's family.
base::Result<NativeReadinessProof, IoError> query_native_readiness_proof(
    NativeDevice& device, const NativeClock& clock = system_native_clock());

}  // namespace quorvan::v1_gen2_control
