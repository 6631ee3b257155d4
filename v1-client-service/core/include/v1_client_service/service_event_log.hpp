#pragma once

// The route service's events, written to the event log under its service name, one insertion
// string each.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/win32_error.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kRouteServiceName = "QuorvanGen2RouteService";

namespace event_id {
inline constexpr std::uint32_t kServiceFailure = 18226;
inline constexpr std::uint32_t kGameSetupFailed = 18227;
inline constexpr std::uint32_t kGameSetupInformation = 18228;
inline constexpr std::uint32_t kScopeRetirement = 18229;
inline constexpr std::uint32_t kServiceWarning = 18230;
inline constexpr std::uint32_t kRoutingStoppedItself = 18231;
}  // namespace event_id

// Registers the source, reports one event (category 0, no SID, the text as its one string, no
// data) and deregisters; the Win32 code of the call that failed.
base::Result<void, platform::Win32Error> write_service_event_log(std::uint32_t type,
                                                                 std::uint32_t id,
                                                                 std::string_view text);

struct ScopeRetirementRecord {
  std::optional<std::uint32_t> native;
  std::uint64_t age_s = 0;
  std::uint64_t scope = 0;
  std::uint64_t attempts = 0;
  bool abandoned = false;
  bool completed = false;
};

std::string format_scope_retirement(const ScopeRetirementRecord& record, std::string_view suffix,
                                    std::uint32_t pid);
// Writes event 18229; a failed write is dropped.
void log_scope_retirement(const ScopeRetirementRecord& record, std::string_view suffix);

// A retirement the game routers handed over without waiting for it ended before it completed:
// event 18229, outside the game-setup budget; a failed write is dropped.
std::string format_omitted_retirement_incomplete(std::uint32_t pid);
void log_omitted_retirement_incomplete();

// The hourly budget of game-setup events: per 3600-second window 24 of id 18227, 12 of id 18231
// and 6 of any other id; what is over budget is counted and announced when the next window opens.
class GameSetupEventBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    bool write = false;
    // The suppressed count of the window that just ended, when it was not zero.
    std::optional<std::uint32_t> suppressed_notice;
  };

  Decision admit(std::uint32_t id, Clock::time_point now);

 private:
  // On the lane.
  Decision admit_here(std::uint32_t id, Clock::time_point now);
  // Owns the window's counts below: each admission is a job there.
  ScopeLane lane_;
  std::optional<Clock::time_point> window_start_;
  std::uint32_t failed_count_ = 0;
  std::uint32_t stopped_count_ = 0;
  std::uint32_t other_count_ = 0;
  std::uint32_t suppressed_ = 0;
};

// Writes a game-setup event under the process-wide budget; write failures are dropped.
void publish_game_setup_event(std::uint32_t id, std::string text);
// The same through a given budget and clock reading.
void publish_game_setup_event(GameSetupEventBudget& budget,
                              GameSetupEventBudget::Clock::time_point now, std::uint32_t id,
                              std::string text);

}  // namespace quorvan::v1_client_service
