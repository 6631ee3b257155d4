#pragma once

// Small routines the host, the scope controller and the selection handling share: the rate
// window of diagnostic reads, the checks of a bounded game selection and of selection revisions,
// the end of the completion observer, the pending-Direct warning, the native grant budget and
// the first-failure slot.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/service_signals.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

// At most 20 diagnostic requests in any one-second window.
struct DiagnosticRequestWindow {
  std::deque<Clock::time_point> accepted;
};
bool allow_diagnostic_request(DiagnosticRequestWindow& window,
                              Clock::time_point now = Clock::now());

inline constexpr std::size_t kMostSelectedGames = 64;
base::Result<std::set<std::string>, ServiceError> check_bounded_game_selection(
    const std::vector<api_types::V1Gen2SelectedGame>& games);

inline constexpr std::size_t kMostSelectionPrincipals = 8;
using SelectionRevisionTable = std::map<AccountRouteKey, std::uint64_t>;
base::Result<void, ServiceError> check_selection_revision(SelectionRevisionTable& table,
                                                          const AccountRouteKey& key,
                                                          std::uint64_t revision);

// A retirement's (or a task's) end watch: true once it reads true or its sender is gone.
bool retirement_watch_done(const Broadcast<bool>::Receiver& watch);

// The given failure; none once the stop flag is seen; otherwise "completion_observer_ended".
std::optional<ServiceError> completion_observer_ended(std::optional<ServiceError> failure,
                                                      const StopFlag::Receiver& stop);

// Writes the warning of a pending Direct request that ended without a lease, when enabled.
void log_pending_direct_ended(bool enabled, const std::string& reason);

// The grant length a backend proof that expires at `expiry` allows: 1 ms to 30 s.
base::Result<std::chrono::milliseconds, ServiceError> native_grant_budget(
    std::chrono::system_clock::time_point expiry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Keeps the first failure reported into it.
struct FirstFailureSlot {
  // Owns `failure`: each report is a job there.
  ScopeLane lane;
  std::optional<ServiceError> failure;
};
void record_first_failure(FirstFailureSlot& slot, ServiceError failure);

}  // namespace quorvan::v1_client_service
