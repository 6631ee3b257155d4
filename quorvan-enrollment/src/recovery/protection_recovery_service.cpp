/*
 * Runs the protection recovery pass as a Windows service and reports how it ended. The dispatcher
 * hands the start arguments to service_main, which registers the control handler, turns the
 * arguments into a mode, reports running and calls the worker on the service thread. A stop
 * control raises a flag that the worker's receiver watches, while a status thread keeps the
 * service control manager informed until the pass returns. The worker writes one JSON line, and
 * its code becomes both the service-specific exit code and the process exit code.
 */
#include "quorvan_enrollment/recovery/protection_recovery_service.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/json/optional_text.hpp"
#include "base/json/writer.hpp"
#include "platform/model/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/removal/removal_commands.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace service = platform::service;

// Counted in UTF-16 units, not UTF-8 bytes: 255 two-byte characters take 510 bytes and still pass,
// while a character needing a surrogate pair counts twice.
constexpr std::size_t kMostArgumentUnits = 255;
constexpr std::uint32_t kStopWaitHintMs = 10'000;
constexpr std::chrono::milliseconds kStopPendingPeriod{250};

// What the service's three threads share: the control handler's (the dispatcher's), the
// service thread's and the status thread's. Every status report and the flags it depends on
// change under `mutex`, so no stop-pending record can follow the final stopped one.
struct ServiceState {
  std::mutex mutex;
  std::condition_variable wake;
  platform::ServiceStatusHandle handle;
  base::StopFlag::Sender stop{false};  // raised by the control handler; ends the pass's pauses
  // Set by service_main once it is about to report stopped; from then on the control handler
  // reports nothing.
  bool stopping = false;
  // What the status thread waits for; set after the worker has returned.
  bool done = false;
  // Starts as a refusal, so a service that returns before the worker runs still ends the process
  // with that code.
  std::atomic<std::uint32_t> exit_code = kRecoveryRefusedCode;
};

platform::ServiceStatus status_of(std::uint32_t state, std::uint32_t accepted = 0,
                                  std::uint32_t check_point = 0, std::uint32_t wait_hint = 0) {
  platform::ServiceStatus status;
  status.current_state = state;
  status.controls_accepted = accepted;
  status.check_point = check_point;
  status.wait_hint = wait_hint;
  return status;
}

// The service control manager reads the service-specific code only when the Win32 code is the
// service-specific error, so both are set together.
platform::ServiceStatus stopped_with(std::uint32_t code) {
  platform::ServiceStatus status = status_of(service::kStopped);
  status.win32_exit_code = platform::win32::kServiceSpecificError;
  status.service_specific_exit_code = code;
  return status;
}

// The caller holds `mutex`. Before the handler is registered there is no handle and nothing is
// reported; a failed report is dropped, as the pass goes on either way.
void report(const ServiceState& state, const platform::ServiceStatus& status) {
  if (state.handle) (void)platform::set_service_status(state.handle, status);
}

std::uint32_t control(ServiceState& state, std::uint32_t code) {
  if (code == service::kControlStop || code == service::kControlShutdown) {
    std::lock_guard lock(state.mutex);
    // service_main has settled the end, so a late stop must not put a stop-pending record after
    // the stopped one.
    if (state.stopping) return 0;
    state.stop.send(true);
    // Checkpoint 1 goes out at once, without waiting for the status thread's next period; that
    // thread continues from 2.
    report(state, status_of(service::kStopPending, 0, 1, kStopWaitHintMs));
    return 0;
  }
  if (code == service::kControlInterrogate) return 0;
  return platform::win32::kCallNotImplemented;
}

// While a stop is pending, one stop-pending record every 250 ms, its checkpoint counting on
// from 2 and staying at its largest value rather than wrapping.
void report_stop_pending_until_done(ServiceState& state) {
  std::uint32_t check_point = 2;
  std::unique_lock lock(state.mutex);
  for (;;) {
    // The wait releases the mutex, so the control handler can run in between. `done` is also
    // tested before sleeping, so a pass that ends before this thread first waits is not missed.
    if (state.wake.wait_for(lock, kStopPendingPeriod, [&] { return state.done; })) return;
    // No stop was asked for, so the running status stays as reported.
    if (!state.stop.borrow()) continue;
    report(state, status_of(service::kStopPending, 0, check_point, kStopWaitHintMs));
    if (check_point != std::numeric_limits<std::uint32_t>::max()) ++check_point;
  }
}

void service_main(ServiceState& state, const std::vector<std::string>& arguments,
                  std::ostream& out) {
  // Registration comes first because each status report needs the handle it returns.
  auto handle = platform::register_service_ctrl_handler_ex(
      kProtectionRecoveryServiceName,
      [&state](std::uint32_t code, std::uint32_t, std::span<const std::uint8_t>) {
        return control(state, code);
      });
  if (!handle.ok()) return;
  {
    // The handler can be called as soon as it is registered, on another thread, so the handle it
    // reports through is written under the mutex.
    std::lock_guard lock(state.mutex);
    state.handle = handle.value();
  }
  const auto mode = protection_recovery_mode(arguments);
  if (!mode) {
    out << "{\"cleanup_complete\":false,\"error\":\"unsupported_recovery_start_arguments\","
           "\"rollback_authorized\":false}\n";
    out.flush();
    // The status thread has not been started on this path, so there is nothing to wake or join
    // before the stopped record.
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    report(state, stopped_with(kRecoveryArgumentsRefusedCode));
    return;
  }
  {
    std::lock_guard lock(state.mutex);
    report(state, status_of(service::kRunning, service::kAcceptStop | service::kAcceptShutdown));
  }
  std::thread status_thread([&state] { report_stop_pending_until_done(state); });
  auto stop = state.stop.subscribe();
  const std::uint32_t code = run_protection_recovery_worker(stop, *mode, out);
  // Stored before stopped is reported, because the dispatcher may return and read it once the
  // service has stopped.
  state.exit_code = code;
  {
    // The lock is dropped again before the join: the status thread needs the mutex to leave its
    // wait, so joining with it held would deadlock.
    std::lock_guard lock(state.mutex);
    state.stopping = true;
    state.done = true;
  }
  state.wake.notify_all();
  // After the join no periodic record can follow, and `stopping` silences the handler, which
  // leaves the stopped record as the last.
  status_thread.join();
  std::lock_guard lock(state.mutex);
  report(state, stopped_with(code));
}

}  // namespace

// The first argument is the service's own name, as Windows passes it. The name alone gives plain,
// the name and "remove-protection" give remove_protection; an empty list, a third argument, text
// that does not convert to UTF-16 or any other second word gives nullopt. Comparison is exact,
// including case.
std::optional<ProtectionRecoveryMode> protection_recovery_mode(
    std::span<const std::string> start_arguments) {
  if (start_arguments.empty() || start_arguments.size() > 2) return std::nullopt;
  for (const auto& argument : start_arguments) {
    const auto units = platform::utf16_from_utf8(argument);
    if (!units || units->size() > kMostArgumentUnits) return std::nullopt;
  }
  if (start_arguments[0] != kProtectionRecoveryServiceName) return std::nullopt;
  if (start_arguments.size() == 1) return ProtectionRecoveryMode::plain;
  if (start_arguments[1] == "remove-protection") return ProtectionRecoveryMode::remove_protection;
  return std::nullopt;
}

std::uint32_t run_protection_recovery_worker(base::StopFlag::Receiver& stop_requested,
                                             ProtectionRecoveryMode mode, std::ostream& out) {
  // Only this pass's refusal detail is reported.
  (void)migration::take_failure_detail();
  // The pass never finishes the removal: a drained pass still ends PendingOperation, and the
  // privileged continuation takes over from what it recorded.
  const migration::MigrationError error = run_protection_recovery_pass(stop_requested, mode);
  const std::optional<std::string> detail = migration::take_failure_detail();
  // PendingOperation alone is not enough: a stopped pass and a drained one end with it too. Only
  // the detail set when the drain still answers retry tells them apart, so a drained pass with no
  // detail reports "pending_or_refused" and kRecoveryRefusedCode.
  const bool drain_running =
      error.variant() == migration::MigrationError::Variant::PendingOperation &&
      detail == std::optional<std::string>("recovery_drain_running");
  const std::uint32_t code = drain_running ? kRecoveryDrainRunningCode : kRecoveryRefusedCode;
  std::string line = "{\"cleanup_complete\":false,\"detail\":";
  base::json::append_json_string_or_null(line, detail);
  line += ",\"error\":";
  base::json::append_json_string(line, error.display());
  line +=
      ",\"namespace_absent_verified\":false,\"recovery_state_retained\":true,"
      "\"rollback_authorized\":false,\"schema\":\"quorvan-public-recovery-error/1\",\"status\":";
  base::json::append_json_string(
      line, drain_running ? "route_drain_still_running" : "pending_or_refused");
  line += "}\n";
  out << line;
  out.flush();
  return code;
}

int run_protection_recovery_dispatcher(std::ostream& out) {
  ServiceState state;
  platform::ServiceTableEntry table[] = {{std::string(kProtectionRecoveryServiceName),
                                          [&state, &out](std::vector<std::string> arguments) {
                                            service_main(state, arguments, out);
                                          }}};
  // Blocks this thread until the service has stopped. It fails when the process was not started by
  // the service control manager, for instance from a console, and then service_main never runs.
  auto dispatched = platform::start_service_ctrl_dispatcher(table);
  if (!dispatched.ok()) {
    out << "{\"cleanup_complete\":false,\"namespace_absent_verified\":false,"
           "\"rollback_authorized\":false,"
           "\"schema\":\"quorvan-gen2-recovery-service-dispatch-error/1\",\"windows_error\":"
        << dispatched.error().code << "}\n";
    out.flush();
    return static_cast<int>(kRecoveryRefusedCode);
  }
  return static_cast<int>(state.exit_code.load());
}

}  // namespace quorvan::quorvan_enrollment
