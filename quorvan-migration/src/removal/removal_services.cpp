#include "quorvan_migration/removal/removal_services.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json/writer.hpp"
#include "platform/processes/process_snapshot.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace svc = platform::service;
namespace r = platform::service_rights;
using platform::ServiceApi;
using platform::ServiceStatusProcess;
using Clock = std::chrono::steady_clock;
using Variant = MigrationError::Variant;
using namespace std::chrono_literals;

constexpr auto kRound = 25ms;
constexpr auto kRouteFirstPhase = 2480 * kRound;
constexpr auto kRouteSecondPhase = 2400 * kRound;
constexpr auto kRouteSettle = 2480 * kRound;
constexpr auto kRecoveryRun = 6000 * kRound;
constexpr std::uint32_t kServiceNeverStarted = 1077;
constexpr std::uint32_t kDrainStillRunning = 25;

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

MigrationError pending_with(const char* detail) {
  set_current_failure_detail(detail);
  return pending();
}

base::Result<ServiceStatusProcess, MigrationError> query(const platform::ServiceHandle& service) {
  auto status = ServiceApi::query_status(service);
  if (!status.ok()) {
    return base::fail(
        MigrationError::native("QueryServiceStatusEx.public_removal", status.error().code));
  }
  return status.value();
}

// One round: until the service reaches `state`, at most 25 ms and never past `deadline`.
void await_round(const platform::ServiceHandle& service, std::uint32_t state,
                 Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  (void)ServiceApi::wait_status(service, state, std::min<std::chrono::milliseconds>(kRound, left));
}

bool stopped_cleanly(const ServiceStatusProcess& s) {
  return s.status.win32_exit_code == 0 || s.status.win32_exit_code == kServiceNeverStarted;
}

void write_hold_line(const std::string& inner) {
  const std::string line = "{\"route_restart_hold\":" + inner + "}\n";
  std::fputs(line.c_str(), stderr);
}

// The route service's process, taken while a status still shows it: a stopped service's process
// may still be on its way out, and the driver admits the recovery tool only once the route
// service's process has ended (its device handle alone being closed is not enough).
class RouteProcess {
 public:
  void note(const ServiceStatusProcess& s) {
    if (s.process_id == 0 || s.status.current_state == svc::kStopped) return;
    if (process_ && process_->pid() == s.process_id) return;
    auto opened = platform::ProcessHandle::open(s.process_id);
    // An id that no longer opens names a process that has already ended.
    if (opened.ok()) {
      process_.emplace(std::move(opened.value()));
    } else {
      process_.reset();
    }
  }
  // Ok once the noted process has ended, at the latest by `deadline`; "route_stop_pending" when
  // it outlives it.
  base::Result<void, MigrationError> ended_by(Clock::time_point deadline) const {
    if (!process_) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (platform::wait_for_process_end(*process_, std::max(left, std::chrono::milliseconds(0)))) {
      return {};
    }
    return base::fail(pending_with("route_stop_pending"));
  }

 private:
  std::optional<platform::ProcessHandle> process_;
};

}  // namespace

bool route_restart_hold(const platform::ScManagerHandle& manager) {
  auto held = hold_route_service_failure_actions(manager);
  if (held.ok()) return true;
  std::string inner = "{\"held\":false,\"error\":";
  base::json::append_json_string(inner, held.error().debug());
  write_hold_line(inner + "}");
  return false;
}

void rearm_route_restart(const base::Result<ProtectedStoreSnapshot, MigrationError>& store) {
  auto rearmed = [&]() -> base::Result<void, MigrationError> {
    if (!store.ok()) return base::fail(store.error());
    if (auto same = verify_store_file_identities(store.value()); !same.ok()) return same;
    auto manager = open_service_manager();
    if (!manager.ok()) return base::fail(manager.error());
    return configure_route_service_failure_actions(manager.value());
  }();
  if (rearmed.ok()) {
    write_hold_line("{\"rearmed\":true}");
    return;
  }
  std::string inner = "{\"error\":";
  base::json::append_json_string(inner, rearmed.error().display());
  write_hold_line(inner + ",\"rearmed\":false}");
}

base::Result<RouteSettled, MigrationError> wait_route_service_settled(
    const platform::ServiceHandle& route) {
  const auto deadline = Clock::now() + kRouteSettle;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // 1062: stopped with no restart coming, so nothing will change it.
    auto waited = ServiceApi::wait_status(route, svc::kRunning,
                                          std::min<std::chrono::milliseconds>(kRound, left));
    auto status = query(route);
    if (!status.ok()) return base::fail(status.error());
    const auto state = status->status.current_state;
    if (state != svc::kStopped && state != svc::kStartPending) {
      return RouteSettled{true, status.value()};
    }
    if (!waited.ok() && waited.error().code == platform::win32::kServiceNotActive &&
        state == svc::kStopped) {
      break;
    }
  }
  auto last = query(route);
  if (!last.ok()) return base::fail(last.error());
  const auto state = last->status.current_state;
  if (state == svc::kStartPending || (state == svc::kStopped && last->process_id != 0)) {
    return base::fail(pending_with("route_stop_pending"));
  }
  if (state == svc::kStopped) return RouteSettled{false, last.value()};
  return RouteSettled{true, last.value()};
}

namespace {

// The stop itself; every status it reads that still shows the service's process notes it.
base::Result<void, MigrationError> stop_route_service(const platform::ScManagerHandle& manager,
                                                      const platform::ServiceHandle& route,
                                                      RouteProcess& process) {
  const auto query = [&](const platform::ServiceHandle& service) {
    auto read = migration::query(service);
    if (read.ok()) process.note(read.value());
    return read;
  };
  const bool held = route_restart_hold(manager);
  int stopped_visits = 0;
  auto status = query(route);
  if (!status.ok()) return base::fail(status.error());
  const auto first_deadline = Clock::now() + kRouteFirstPhase;
  for (bool stop_sent = false; !stop_sent;) {
    const auto state = status->status.current_state;
    if (state == svc::kStopPending) break;
    if (state == svc::kStopped) {
      if (status->process_id != 0) return base::fail(pending());
      if (stopped_cleanly(status.value())) return {};
      if (++stopped_visits > 1) {
        if (held) return {};
        return base::fail(pending_with("route_stop_pending"));
      }
      auto settled = wait_route_service_settled(route);
      if (!settled.ok()) return base::fail(settled.error());
      if (!settled->changed) return {};
      process.note(settled->status);
      status = settled->status;
      continue;
    }
    if (state != svc::kStartPending) {
      auto stoppable = open_service_with_access(manager, kRouteServiceName, r::kStop);
      if (!stoppable.ok()) return base::fail(stoppable.error());
      auto sent = ServiceApi::control(stoppable.value(), svc::kControlStop);
      if (sent.ok()) {
        stop_sent = true;
        continue;
      }
      const auto code = sent.error().code;
      if (code != platform::win32::kServiceCannotAcceptControl &&
          code != platform::win32::kServiceNotActive) {
        return base::fail(MigrationError::native("ControlService.route_before_recovery", code));
      }
    }
    if (Clock::now() >= first_deadline) return base::fail(pending_with("route_stop_pending"));
    await_round(route, state == svc::kStartPending ? svc::kRunning : svc::kStopped, first_deadline);
    status = query(route);
    if (!status.ok()) return base::fail(status.error());
  }
  const auto second_deadline = Clock::now() + kRouteSecondPhase;
  for (;;) {
    status = query(route);
    if (!status.ok()) return base::fail(status.error());
    if (status->status.current_state == svc::kStopped) {
      if (status->process_id != 0) return base::fail(pending());
      if (held || stopped_cleanly(status.value())) return {};
      if (stopped_visits > 0) return base::fail(pending_with("route_stop_pending"));
      auto settled = wait_route_service_settled(route);
      if (!settled.ok()) return base::fail(settled.error());
      if (!settled->changed) return {};
      return base::fail(pending_with("route_stop_pending"));
    }
    if (Clock::now() >= second_deadline) return base::fail(pending_with("route_stop_pending"));
    await_round(route, svc::kStopped, second_deadline);
  }
}

}  // namespace

base::Result<void, MigrationError> stop_route_service_before_recovery(
    const platform::ScManagerHandle& manager, const platform::ServiceHandle& route) {
  RouteProcess process;
  if (auto stopped = stop_route_service(manager, route, process); !stopped.ok()) return stopped;
  return process.ended_by(Clock::now() + kRouteSecondPhase);
}

base::Result<void, MigrationError> start_recovery_service_for_removal(
    const platform::ServiceHandle& recovery, bool rearm, const BootWitness& witness) {
  auto started = [&]() -> base::Result<void, MigrationError> {
    if (auto boot = recheck_boot_witness(witness); !boot.ok()) return base::fail(boot.error());
    auto status = query(recovery);
    if (!status.ok()) return base::fail(status.error());
    const auto state = status->status.current_state;
    if (state == svc::kStartPending || state == svc::kStopPending || state == svc::kRunning) {
      return base::fail(pending_with("recovery_drain_running"));
    }
    if (state != svc::kStopped || status->process_id != 0) return base::fail(pending());
    auto start = ServiceApi::start(recovery, {std::string(kRemoveProtectionArgument)});
    if (!start.ok()) {
      return base::fail(
          MigrationError::native("StartServiceW.public_recovery", start.error().code));
    }
    return {};
  }();
  if (!started.ok()) {
    // Given up before the drain began: the route service may restart again.
    if (rearm) rearm_route_restart(open_protected_install_store());
    return started;
  }
  const auto deadline = Clock::now() + kRecoveryRun;
  for (;;) {
    auto status = query(recovery);
    if (!status.ok()) return base::fail(status.error());
    if (status->status.current_state == svc::kStopped) {
      if (status->process_id != 0) return base::fail(pending());
      if (status->status.win32_exit_code == platform::win32::kServiceSpecificError &&
          status->status.service_specific_exit_code == kDrainStillRunning) {
        return base::fail(pending_with("recovery_drain_running"));
      }
      return {};
    }
    if (Clock::now() >= deadline) return base::fail(pending_with("recovery_drain_running"));
    await_round(recovery, svc::kStopped, deadline);
  }
}

}  // namespace quorvan::migration
