#pragma once

// The client's Gen2 routing controller: the window-side state machine that turns the player's
// routing wishes into the worker's latest command and the worker's updates into a phase, timers
// and per-game memory. It runs on the window thread once per frame and never waits: every
// background job (the worker, the service watcher, the process scan) is started through the
// host and answers through shared records. Beside the route service's own controller of the same
// name, this one lives in the client's namespace.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "client_core/games/automatic_routing.hpp"
#include "client_core/routing/gen2_service_session.hpp"
#include "client_core/routing/gen2_worker_link.hpp"
#include "client_core/games/saved_library.hpp"
#include "client_core/view_helpers.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/processes/window_list.hpp"

namespace quorvan::client_core {

using Gen2Instant = Gen2Clock::time_point;
using Gen2Duration = Gen2Clock::duration;

enum class ControllerPhase : std::uint8_t {
  Idle = 0,
  Starting = 1,
  Acknowledged = 2,
  Reconnecting = 3,
  ServiceNotResponding = 4,
  RoutingRestarting = 5,
  SelectionNotApplied = 6,
  Stopping = 7,
  Stopped = 8,
  ClockWrong = 9,
  Failed = 10,
  SelectionUnreadable = 11,
};

// The worker's failure as the controller keeps it: the worker's text, whether the player's setup
// can fix it, and how urgent it is (0 transient, 1 the account routes on another PC, 2 needs the
// player).
struct RoutingFailure {
  std::string message;
  bool setup_can_fix = false;
  std::uint8_t severity = 0;
  friend bool operator==(const RoutingFailure&, const RoutingFailure&) = default;
};

// What the shell reads of its own state each frame.
struct RoutingInputs {
  bool signed_in = false;
  bool paused = false;
  bool has_enabled_games = false;
  bool busy = false;
  bool setup_running = false;
};

struct SetupFailureState {
  std::optional<std::string> code;
  std::string step;
  std::uint16_t attempt = 0;
  bool retryable = false;
  friend bool operator==(const SetupFailureState&, const SetupFailureState&) = default;
};

struct AckStreak {
  Gen2Instant since{};
  std::uint32_t count = 0;
};

// The kept acknowledgement: the reply, its instance proof and when its request left.
struct KeptAcknowledgement {
  Gen2ServiceSession session;
  Gen2Instant received_at{};
};

// The route-service stop the service watcher last observed.
struct ServiceWatch {
  std::optional<std::string> stop_text;          // shown to the player; kept once cleared
  std::optional<std::string> last_observation;   // the raw observation last seen
  std::optional<Gen2Instant> observed_at;        // of the last change to a present observation
};

// One running process of a wanted executable, as discovery reads it.
using DiscoveredProcess = ProcessFacts;
using ScanProcessesFn = std::function<std::vector<DiscoveredProcess>(std::set<std::string> wanted)>;
using LocationTestFn = std::function<bool(const std::string& path)>;

// Receives one value from a blocking job; empty until the job answered, closed when it ended
// without one.
template <class T>
struct JobAnswer {
  std::mutex mutex;
  std::optional<T> value;
  bool closed = false;
};

// What the launch watch reads of the system: the processes named "tolvar.exe", the desktop's
// top-level windows (each listed window is a visible one without an owner), a process opened by
// its id with the path of its executable, whether it still runs, and whether a window still
// belongs to the process.
struct TolvarProcess {
  std::shared_ptr<platform::ProcessHandle> handle;
  std::string path;
};
struct TolvarWindowSource {
  std::function<std::vector<std::uint32_t>()> candidates;
  std::function<std::vector<platform::ListedWindow>()> windows;
  std::function<std::optional<TolvarProcess>(std::uint32_t pid)> open;
  std::function<bool(const platform::ProcessHandle&)> running;
  std::function<bool(const std::string& window_key, std::uint32_t pid)> window_current;
};
TolvarWindowSource system_tolvar_window_source();

// What the controller asks of the window and the GUI runtime.
class Gen2ControllerHost {
 public:
  virtual ~Gen2ControllerHost() = default;
  // Spawns the worker task once with the signed-in account's session; false without one.
  virtual bool start_worker(std::shared_ptr<Gen2CommandChannel> commands,
                            std::shared_ptr<Gen2UpdateSlot> outcomes) = 0;
  virtual void start_service_watcher(std::shared_ptr<std::mutex> watch_lock,
                                     std::shared_ptr<ServiceWatch> watch,
                                     std::shared_ptr<std::atomic<std::uint8_t>> state) = 0;
  virtual void start_stop_follow_up() = 0;
  // Runs the job on the runtime's blocking threads; it must not touch the controller.
  virtual void run_blocking(std::function<void()> job) = 0;
  virtual void repaint_after(Gen2Duration delay) = 0;
  // The slot's repaint request, given to the worker's update slot.
  virtual std::function<void()> repaint_handle() = 0;
};

struct Gen2Controller {
  // Desired routing state.
  std::uint64_t selection_revision = 0;
  std::uint64_t session_generation = 0;
  bool routing_active = false;
  bool takeover = false;
  std::vector<api_types::V1Gen2SelectedGame> selection;
  std::uint64_t selection_source_revision = 1;
  std::optional<Gen2Instant> close_deadline;
  std::uint64_t force_stop_count = 0;

  // Worker link.
  std::shared_ptr<Gen2UpdateSlot> outcome_slot;
  std::shared_ptr<Gen2CommandChannel> worker_channel;
  std::shared_ptr<std::mutex> service_watch_lock = std::make_shared<std::mutex>();
  std::shared_ptr<ServiceWatch> service_watch = std::make_shared<ServiceWatch>();
  std::shared_ptr<std::atomic<std::uint8_t>> service_state;

  std::optional<KeptAcknowledgement> acknowledgement;
  // Whether the instance that answered still runs; the service's pipe proof unless a test's
  // stand-in replaces it.
  std::function<bool(const Gen2ServiceSession&)> session_current = is_gen2_service_session_current;
  std::optional<std::pair<api_types::V1Gen2ApplicationStatus, Gen2Instant>> tolvar_application;
  std::optional<std::string> account_identity;

  ControllerPhase phase = ControllerPhase::Idle;
  std::optional<RoutingFailure> failure;

  std::optional<Gen2Instant> retry_at;
  bool retry_is_slow = false;
  Gen2Duration retry_backoff = std::chrono::seconds(15);
  std::optional<Gen2Instant> republish_at;
  std::optional<Gen2Instant> refresh_at;
  std::optional<Gen2Instant> unavailable_hold_until;
  std::optional<Gen2Instant> setup_retry_at;
  Gen2Duration setup_retry_interval = std::chrono::seconds(15);
  std::optional<Gen2Instant> stop_pending_since;
  std::optional<Gen2Instant> measurement_started_at;

  bool stop_confirmed = true;
  bool stop_unconfirmed_at_close = false;
  // The close screen: when its logic first ran (cleared by a confirmed stop, so a later close
  // counts afresh) and whether the window has been brought back since.
  std::optional<Gen2Instant> closing_window_since;
  bool closing_window_restored = false;
  bool acknowledged_since_stop = false;
  bool ever_acknowledged = false;
  bool signed_in = false;
  bool busy = false;
  bool setup_running = false;
  bool setup_was_running = false;
  bool setup_finished = false;
  bool setup_mode = false;
  bool takeover_requested = false;
  bool force_stop_requested = false;
  bool awaiting_fresh_outcome = false;
  bool awaiting_fresh_acknowledgement = false;
  bool selection_broken = false;

  std::map<std::string, SetupFailureState> setup_failures;
  std::map<std::string, std::uint16_t> retry_counts;
  std::map<std::string, AckStreak> unlisted_streaks;
  std::map<std::string, AckStreak> relisted_streaks;
  AppliedRouteChoices accepted_games;

  // The saved selection and its inputs' fingerprint.
  std::optional<SavedGameSelection> saved_selection;
  std::string last_selection_text;

  // Discovery.
  ScanProcessesFn scan_processes_fn;
  LocationTestFn location_test_fn;
  std::shared_ptr<JobAnswer<std::vector<DiscoveredProcess>>> scan_job;
  std::shared_ptr<JobAnswer<std::set<std::string>>> location_check_job;
  std::optional<Gen2Instant> last_scan_started;
  std::optional<Gen2Instant> last_location_check_started;
  std::set<std::string> missing_locations;

  // The watch for the one game whose window start is followed: the game's process is held by
  // its handle, so a reused process id never passes for it.
  struct TolvarWindow {
    std::string expected_path;
    std::shared_ptr<platform::ProcessHandle> process;
    std::string window_key;
    std::uint32_t pid = 0;
  };
  std::optional<TolvarWindow> tolvar_window;
  Gen2Instant tolvar_window_found_at{};
  std::optional<Gen2Instant> next_tolvar_scan;
  std::optional<std::string> tolvar_ready_path;
  bool tolvar_window_ready = false;
  bool tolvar_window_missing = false;
  TolvarWindowSource tolvar_source = system_tolvar_window_source();
};

inline constexpr std::string_view kGen2RuntimeInvariant = "GUI runtime remains present until drop";

Gen2Controller new_gen2_controller(ScanProcessesFn scan, LocationTestFn location_test);

bool ensure_gen2_worker(Gen2Controller& c, Gen2ControllerHost& host);
// Advances the revision and sends the desired state; false when the revision is exhausted.
bool publish_desired_state(Gen2Controller& c);
void rebuild_accepted_games(Gen2Controller& c);
void clear_gen2_controller_state(Gen2Controller& c, Gen2Instant now);
void apply_worker_outcome(Gen2Controller& c, const std::optional<std::string>& account_identity,
                          Gen2Instant now);
void drive_controller(Gen2Controller& c, const RoutingInputs& inputs, Gen2ControllerHost& host,
                      Gen2Instant now);

// The desired state as the worker's command.
Gen2WorkerCommand desired_routing_state(const Gen2Controller& c);

// The route details of one saved game for the route map's data task.
struct Gen2RouteContext {
  std::uint32_t destination = 0;
  api_types::V1Gen2ApplicationStatus application;
};
std::optional<Gen2RouteContext> gen2_route_context(const Gen2Controller& c, std::string_view slug,
                                                   Gen2Instant now);

// The selection of the saved games from the settings and the catalogue, with the builder's one
// check per recorded location: usable unless it has gone.
void reconcile_selection(Gen2Controller& c, const AutoRoutingSettings& settings,
                         const std::vector<api_types::GameCatalogEntry>& catalogue,
                         Gen2Instant now);
inline constexpr std::size_t kSelectionFingerprintLimit = 2'097'152;

// Why a saved game is or is not in the saved selection.
enum class SelectionIssue : std::uint8_t {
  Disabled,
  NoLocation,
  LocationMissing,
  NotInCatalogue,
  SharedLocation,
  InvalidRoute,
  MatchersRejected,
  Included,
  LocationsRejected,
};
// Holds the followed game out of the selection until its window has stayed 15 s, then lets it in
// with only the path it runs from.
void watch_tolvar_window(Gen2Controller& c, std::vector<api_types::V1Gen2SelectedGame>& games,
                         Gen2Instant now);

std::optional<SelectionIssue> selection_issue(const Gen2Controller& c, std::string_view slug);

// The acknowledgement queries, each false, none or empty without an acknowledgement or once its
// service instance is not the current one.
bool is_gen2_acknowledgement_current(const Gen2Controller& c);
bool gen2_game_listed(const Gen2Controller& c, std::string_view slug);
bool gen2_game_unavailable(const Gen2Controller& c, std::string_view slug);
bool gen2_game_has_application(const Gen2Controller& c, std::string_view slug);
std::optional<Gen2Duration> gen2_restart_window_left(const Gen2Controller& c,
                                                     std::string_view slug, Gen2Instant now);
Gen2Duration gen2_status_age(const Gen2Controller& c, Gen2Instant now);
const api_types::V1Gen2Notice* current_gen2_notice(const Gen2Controller& c);
// The notice holds a routed reply of the game: its UDP route record came back through a relay.
// Relay figures alone do not count: a relay connection whose game gets no reply is not a
// connected game, and the route map would say it still waits for one.
bool notice_routes_via_relay(const api_types::V1Gen2Notice& notice, std::string_view slug);
// The notice has relay figures of the game not marked absent (a loss figure above 1000).
bool notice_has_relay_figures(const api_types::V1Gen2Notice& notice, std::string_view slug);
// A route record's relay figures, none when it has none or they are marked absent: figures not
// measured yet are never drawn as a 0 ms ping.
std::optional<api_types::V1Gen2RelayMetrics> measured_relay_metrics(
    const api_types::V1Gen2MapDestination& route);

}  // namespace quorvan::client_core
