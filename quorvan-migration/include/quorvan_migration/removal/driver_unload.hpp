#pragma once

// The removal's attempt to unload the product's driver on the running system, when the user
// allowed it: the stop control sent to the driver's kernel service, then the bounded proof that
// the service stopped and the driver image left the kernel's module list. A stop control to a
// kernel driver can block, so it is sent from a worker of its own; the proof waits for its code
// with a deadline and joins the worker before it returns, so no thread outlives the removal.
// Every "no" is a refusal text the retirement records, after which it falls back to a restart.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "quorvan_migration/removal/removal_context.hpp"

namespace quorvan::migration {

enum class UnloadOutcome : std::uint8_t {
  Unloaded = 0,
  Refused = 1,       // the stop was sent and the unload not proven
  NotAttempted = 2,  // no stop was sent
};

struct DriverUnloadDecision {
  UnloadOutcome outcome = UnloadOutcome::NotAttempted;
  // From the stop request to the proof, saturating at 70,000; meaningful for Unloaded only.
  std::uint32_t waited_ms = 0;
  std::string_view detail;  // empty for Unloaded
};

inline constexpr std::string_view kUnloadError = "driver_unload_error";
inline constexpr std::string_view kUnloadServiceNotDisabled = "driver_unload_service_not_disabled";
inline constexpr std::string_view kUnloadTimeout = "driver_unload_timeout";
inline constexpr std::string_view kUnloadRefused1051 = "driver_unload_refused_1051";
inline constexpr std::string_view kUnloadRefused1052 = "driver_unload_refused_1052";
inline constexpr std::string_view kUnloadRefused1061 = "driver_unload_refused_1061";
inline constexpr std::string_view kUnloadRefused = "driver_unload_refused";
inline constexpr std::string_view kUnloadModulePresent = "driver_unload_module_present";

// From the stop request: the stop's answer and the service's stop, together.
inline constexpr std::chrono::seconds kDriverStopLimit{60};
// From the service's stop: the image leaving the module list.
inline constexpr std::chrono::seconds kDriverModuleLimit{10};
inline constexpr std::uint32_t kUnloadWaitCeilingMs = 70'000;

inline constexpr std::string_view kUnloadServiceRunning = "driver_unload_service_running";
inline constexpr std::string_view kUnloadDriverState = "driver_unload_driver_state";
inline constexpr std::string_view kUnloadParkedUnknown = "driver_unload_parked_unknown";
inline constexpr std::string_view kUnloadClientUnknown = "driver_unload_client_unknown";
inline constexpr std::string_view kGamesRunning = "games_running";

// Whether a stop may be tried at all: `pass`, or the refusal text the retirement records.
struct UnloadGateResult {
  bool pass = false;
  std::string_view detail;
};

// The journal the store's current one for the context, the package the recorded one, the
// product's services enumerated with no admission reclaim left and the driver image in the
// package's driver-store folder (else kUnloadDriverState); the drain parked the driver in the
// journal's own boot with this process the installed recovery program (else
// kUnloadParkedUnknown); the client asked to close; the four user services absent or disabled
// (kUnloadServiceNotDisabled) and stopped (kUnloadServiceRunning); the driver service disabled
// and running with no process (kUnloadDriverState); the client gone (kUnloadClientUnknown,
// kGamesRunning). A failed check of the journal, the package or the context is the error.
base::Result<UnloadGateResult, MigrationError> check_driver_unload_gate(
    const RemovalContext& context, const Journal& journal, const Package& package);

// The stop control under way: the worker that sends it and the one code it answers with (the
// Win32 result, 0 for success). Dropping it joins the worker.
class PendingDriverStop {
 public:
  struct Channel;
  PendingDriverStop(PendingDriverStop&&) noexcept;
  PendingDriverStop& operator=(PendingDriverStop&&) = delete;
  ~PendingDriverStop();

  std::chrono::steady_clock::time_point started() const { return started_; }
  // The code, once the worker has sent it.
  std::optional<std::uint32_t> code() const;
  const std::shared_ptr<Channel>& channel() const { return channel_; }
  void join();

 private:
  friend base::Result<PendingDriverStop, MigrationError> stop_driver_service_for_unload(
      const RemovalContext& context);
  PendingDriverStop(std::shared_ptr<Channel> channel,
                    std::chrono::steady_clock::time_point started);

  std::shared_ptr<Channel> channel_;
  std::chrono::steady_clock::time_point started_;
  std::thread worker_;
};

// Opens the driver service for stop (Native "OpenServiceW") and starts the worker that sends the
// stop control and closes the handle; a worker that cannot be started is Native
// "ControlService.public_driver_unload" with code 0, the handle closed.
base::Result<PendingDriverStop, MigrationError> stop_driver_service_for_unload(
    const RemovalContext& context);

// The driver service's current state; Native "OpenServiceW" or
// "QueryServiceStatusEx.public_removal".
base::Result<std::uint32_t, MigrationError> query_driver_service_state(
    const RemovalContext& context);

// The context proved (else NotAttempted kUnloadError) and the driver registered disabled as
// `package`'s (else NotAttempted kUnloadServiceNotDisabled); then the stop, its code awaited
// (none within kDriverStopLimit: Refused kUnloadTimeout; 1051, 1052 and 1061 their own refusals,
// any other but 0 and 1062 kUnloadRefused), the service's stop awaited within the same limit,
// and the loaded modules inspected until the second of two identical snapshots lists no product
// driver (still listed kDriverModuleLimit after the stop: Refused kUnloadModulePresent). The
// context is proved again at the end; its failure, or one of the stop's own calls, is the error.
base::Result<DriverUnloadDecision, MigrationError> prove_driver_unloaded(
    const RemovalContext& context, const Package& package);

}  // namespace quorvan::migration
