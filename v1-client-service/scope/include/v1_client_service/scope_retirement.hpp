#pragma once

// The end of a scope: once it is stopping, its fence is revoked in the driver, its workers are
// drained, and then its native scope is retired by attempts retried on doubling delays (100 ms up
// to 5 s) for as long as it takes. Progress is reported 10 s after the retirement began, then every 60 s for 30 reports,
// then hourly; after 30 s the scope lets go of its game even though the driver side is not yet
// retired. Include only in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

// The retry and report rule, without a clock.
struct RetirementSchedule {
  static constexpr std::chrono::milliseconds kFirstDelay{100};
  static constexpr std::chrono::milliseconds kDelayCap{5000};
  static constexpr std::chrono::seconds kFirstReport{10};
  static constexpr std::chrono::seconds kReportPeriod{60};
  static constexpr std::chrono::seconds kLateReportPeriod{3600};
  static constexpr std::chrono::seconds kAbandonAfter{30};
  static constexpr std::uint32_t kReportsAtPeriod = 30;

  std::chrono::milliseconds delay = kFirstDelay;
  std::uint32_t reports = 0;

  // The delay before the next attempt after a failure; the one after it doubles, capped.
  std::chrono::milliseconds after_failure();
  // The time from one report to the next, counting the report just written.
  std::chrono::seconds after_report();
};

struct RetirementFailure {
  std::optional<std::uint32_t> windows_error;
  std::string text;
};

// What the driver reports of the scope when a failed retirement takes a sample.
using NativeFailureSampler = std::function<std::optional<DriverFenceRecord>(Gen2Scope&)>;

struct RetirementSteps {
  // Blocking steps, each run as a step of the scope's native owner.
  std::function<base::Result<void, RetirementFailure>()> revoke_fence;
  std::function<base::Result<void, RetirementFailure>()> retire;
  // Taken after a failed attempt when the journal's sample gate allows; none without it.
  NativeFailureSampler sample_failure;
  // The warning event of a progress report; event 18229 when not given.
  std::function<void(const ScopeRetirementRecord&)> report;
  std::function<void()> release_game_file;
  // The loop's clock and its pause until an instant of it: the steady clock and a timer when not
  // given (a test gives a clock it moves on itself).
  std::function<ScopeInstant()> clock;
  std::function<boost::asio::awaitable<void>(ScopeInstant)> pause_until;
};

struct RetirementSignals {
  base::Broadcast<bool>::Sender retired{false};
  base::Broadcast<bool>::Sender released{false};
};

// The stop path's fence revoke and the retirement loop; ends when the native scope is retired.
// The caller's executor must be a strand.
boost::asio::awaitable<void> retire_stopped_scope(std::shared_ptr<Gen2Scope> scope,
                                                  RetirementSteps steps,
                                                  std::shared_ptr<RetirementSignals> signals,
                                                  v1_gen2_tcp::BlockingSpawner blocking);

}  // namespace quorvan::v1_client_service
