#pragma once

// The route service's driver connection: opening the device, binding the service to it and the
// first handshake, which gives this run's service epoch; and the start policy that retries a
// driver that is still held or not ready.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::v1_client_service {

struct NativeRuntime {
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
  Bytes16 service_epoch{};
};

// A failed identity stage: which one, the Windows error underneath if any, and the failure.
struct NativeStartFailure {
  BootstrapOperation operation = BootstrapOperation::DeviceOpen;
  std::optional<std::uint32_t> windows_error;
  ServiceError error;
};

// The service's identity stages, in order: its own executable path, its application identifier,
// its security descriptor, the device open, the observer enrollment (the service binding with
// that identifier and descriptor) and the epoch negotiation (the handshake). The device comes
// back registered with the binding the driver acknowledged.
// How the observer enrollment is sent: its mode (0, 4 or 6; another is refused before anything
// is sent), and, given a stop flag, asked again while the driver answers "not ready" (21):
// every 10 ms for up to 500 retries within 5 s, then up to 80 more after waits of 100 ms
// doubling to 2 s, all within 120 s; the stop ends the waits. Without one it is sent once.
struct ObserverEnrollment {
  std::uint8_t mode = 0;
  const base::StopFlag::Receiver* retry_until_stopped = nullptr;
};
base::Result<std::shared_ptr<NativeRuntime>, NativeStartFailure> start_native_runtime(
    ObserverEnrollment enrollment = {});

// The enrollment mode the route host checks the contract in.
inline constexpr std::uint8_t kNativeEnrollmentMode = 0;

// The route host's check of the driver's public contract: the identity stages with the retrying
// enrollment in `mode`, the driver information (its failure leaves both options false) and the
// readiness proof as the contract, which must be usable, else "required public native contract
// unavailable". The two options are bits 16 and 19 of the driver information's flags.
struct PublicNativeContract {
  std::shared_ptr<NativeRuntime> native;
  bool retiring_owner_detail = false;  // flags bit 16
  bool release_tolerant = false;       // flags bit 19
};
base::Result<PublicNativeContract, NativeStartFailure> check_public_native_contract(
    std::uint8_t mode, const base::StopFlag::Receiver& stop);

// A failure worth another attempt: the device open or the observer enrollment refused with a
// sharing violation (32) or device not ready (21).
bool native_start_retriable(const NativeStartFailure& failure);

inline constexpr auto kNativeStartDeadline = std::chrono::seconds(60);
inline constexpr auto kFirstStartBackoff = std::chrono::milliseconds(250);
inline constexpr auto kMostStartBackoff = std::chrono::milliseconds(2000);

}  // namespace quorvan::v1_client_service
