#pragma once

// What a game's router task does after a run of its dispatcher failed: wait for the game's files
// and try again, back off and wait for a usable proof, hold while the game runs, wait for a
// retiring previous owner, retry a selection commit refused as in use, or end with the failure.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "v1_client_service/account_session.hpp"
#include "v1_client_service/game_checks.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kReadyMemory{300};
inline constexpr std::uint32_t kSelectCommitDriverStep = 0x0C0C;
inline constexpr std::uint32_t kStatusFwpInUse = 0xC022000A;

struct ReadyHistory {
  std::optional<Clock::time_point> last_ready;
  std::uint32_t quiet_attempts = 0;
  bool ever_ready = false;
};

struct GameSetupStop {
  std::uint8_t origin = 0;
  std::uint8_t operation = 0;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint32_t> win32;
  MonotonicInstant at{};
};

// Why a game's setup failed, the run's failure record; step 21 (a router task that never
// reported) when nothing else.
struct GameSetupFailure {
  std::uint8_t step = 21;
  std::optional<std::uint32_t> native;
  std::optional<std::uint32_t> ntstatus;
  std::optional<std::uint16_t> driver_step;
  std::optional<std::uint32_t> driver_status;
  std::optional<GameSetupStop> stop;
};

// The stop a scope of the run recorded, carried in the run's failure as a context that keeps
// the failure's own text; `probe_failure` gives it as the record's stop detail.
class ScopeStopDetail : public ErrorKind {
 public:
  ScopeStopDetail(GameSetupStop stop, std::string text)
      : stop_(std::move(stop)), text_(std::move(text)) {}
  const GameSetupStop& stop() const { return stop_; }
  std::string display() const override { return text_; }
  std::string debug() const override;

 private:
  GameSetupStop stop_;
  std::string text_;
};
ServiceError with_scope_stop(const ServiceError& error, GameSetupStop stop);

// A run that ended because its scopes were asked to stop (by a Direct command or another
// request), not by a fault of their own: no setup failed, so there is nothing to report.
bool ended_on_requested_stop(const GameSetupFailure& failure);

// The stage a failure carries no stage for.
inline constexpr std::uint8_t kUnstagedSetupStep = 99;

// A failure's record: the stage it was tagged with (99 when none), its first Win32 and NTSTATUS
// codes and the driver's refusal detail, when its chain holds them.
GameSetupFailure probe_failure(const ServiceError& failure);

struct RunFailure {
  ServiceError error;
  // The end kind of the scope stop the run ended with, if it ended with one.
  std::optional<std::uint8_t> stop_end_kind;
  // Filled at the run's end, after the fence check; the policy's code-based classes read it.
  std::optional<GameSetupFailure> record;
};

// The task's counters the policy keeps between runs.
struct RestartState {
  ReadyHistory ready;
  std::uint32_t failure_attempts = 0;
  RestartPace pace;
  bool previous_owner_waiting = false;
  bool game_files_waiting = false;
};

enum class RestartAction {
  files_changed,    // next attempt, after the quiet wait
  back_off,         // wait `delay`, then a usable proof
  hold,             // hold while the game runs
  wait_then_retry,  // wait `delay`, then the next attempt
  end,              // end with the failure
};

struct RestartDecision {
  RestartAction action = RestartAction::end;
  std::chrono::milliseconds delay{0};
  // The end kind's reason text for the back-off and hold branches.
  std::string reason;
  // The game-setup event 18228 to write now, if any.
  std::optional<std::string> event;
};

// Whether a run's failure means the game's files changed (fence broken, a known kind after quiet
// attempts, or a file-validation record of the absence family); `quiet_attempts` as it was.
bool is_game_file_change(const RunFailure& failure, std::uint32_t quiet_attempts);

// The first class that applies decides; the counters move as each class says.
RestartDecision decide_restart(RestartState& state, const RunFailure& failure,
                               const std::string& game, Clock::time_point now);

// A proof is usable while its deadline less 100 ms is at least one whole millisecond away.
bool proof_usable(std::optional<Clock::time_point> deadline, Clock::time_point now);

enum class StopOrTimeout { stopped, timed_out };
// The deadline is fixed at the call; only a true value or the owner's end stops it, a change
// back to false is waited out. The executor must be a strand.
boost::asio::awaitable<StopOrTimeout> wait_for_stop_or_timeout(StopFlag::Receiver& stop,
                                                               Clock::duration duration);

enum class ProofWaitEnd { usable, ended };
// After a back-off: the owner's proof usable, or the end (the stop raised or gone, the owner
// stopped). The owner's lock is held only to take its two watches. The executor must be a
// strand.
boost::asio::awaitable<ProofWaitEnd> wait_for_usable_proof(StopFlag::Receiver& stop,
                                                           LockedAccountSession& owner);

inline constexpr std::chrono::seconds kHoldPassPause{5};

enum class HoldEnd { next_attempt, stopped, end_with_failure };

struct HoldInputs {
  std::string game;
  // The end kind's reason text; the held event names it as the origin.
  std::string reason;
  // The router's wait reason; empty is none. A reason already there means the hold is published.
  std::shared_ptr<base::Broadcast<std::string>::Sender> state;
  // Whether the game runs now; blocks, so it runs on the blocking pool.
  std::function<base::Result<bool>()> game_running;
  BlockingSpawner spawn_blocking;
  // Writes a game-setup event 18228.
  std::function<void(std::string)> publish_event;
  std::chrono::steady_clock::duration pause = kHoldPassPause;
};

// The game plays without routing until its next launch: the hold ends with the next attempt once
// a published hold sees the game gone, ends the task with the run's failure when the game was
// not running to begin with, and ends stopped on a stop. Every way out clears the wait reason.
// The executor must be a strand.
boost::asio::awaitable<HoldEnd> hold_while_game_runs(HoldInputs in, StopFlag::Receiver& stop);

}  // namespace quorvan::v1_client_service
