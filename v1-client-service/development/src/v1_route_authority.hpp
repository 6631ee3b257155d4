#pragma once

// The development route's authority over one game process: the authority itself (revoked by
// whoever tears the route down), and the task that carries a selected process: the pre-arm socket
// snapshot, the development driver's session and arm, and the process's end word.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/first_of.hpp"
#include "base/random_order.hpp"
#include "base/result.hpp"
#include "base/run_blocking.hpp"
#include "base/task_group.hpp"
#include "v1_client_service/host_flag_waits.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/scope_blocking_step.hpp"
#include "v1_command_processing.hpp"
#include "v1_client_service/v1_datagram_path.hpp"
#include "v1_client_service/v1_dev_driver.hpp"
#include "v1_process_scan.hpp"
#include "v1_client_service/v1_tcp_admission.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kRouteAuthorityRevoked = "route authority revoked";
// The driver's record reads ended while the game still runs.
inline constexpr const char* kV1DriverReaderStopped = "V1 driver reader stopped";
// At shutdown the driver reader is waited for this long; one that has not ended by then
// releases the driver session itself when it does.
inline constexpr std::chrono::seconds kV1ReaderStopWait{5};
inline constexpr const char* kV1DriverReaderDidNotStop =
    "V1 driver reader did not stop; handle released when it does";
// A driver read failed in a way the route may not go on from; the Windows error follows.
inline constexpr const char* kV1DriverReadFailed = "V1 driver read failed";
// The driver handed over a record that is not a well-formed captured packet.
inline constexpr const char* kV1MalformedPacket = "driver returned a malformed packet";

// Whether the route may go on after the driver read `error`: only for an aborted read (995),
// when the game has exited, or when the driver's `status` shows its selection cleared by a
// process exit since the `previous_exit_clears` count.
bool classify_v1_driver_read_error(std::uint32_t error, bool process_exited,
                                   const std::optional<api_types::V1DriverDiagnostics>& status,
                                   std::uint32_t previous_exit_clears);

// A revoked flag; with the route's stop signal it decides whether a step may act. Set once, read
// by the route's steps and its blocking jobs. Not a strand: a blocking job asks in the middle of
// its call on a pool thread, where it cannot await one.
struct V1RouteAuthority {
  std::atomic<bool> revoked{false};
};

void revoke_route_authority(V1RouteAuthority& authority);
// "route authority revoked" when revoked or when the stop signal is true or gone.
base::Status check_route_authority(V1RouteAuthority& authority,
                                   const base::StopFlag::Receiver& stop);

// Runs `job` on the blocking pool and waits for it unless the route's stop comes first; the
// authority is checked before the result, so a revocation wins over a job that ended with it.
// None when the pool refused or lost the job.
template <class T>
boost::asio::awaitable<base::Result<std::optional<T>>> await_under_authority(
    const BlockingSpawner& blocking, std::function<T()> job, V1RouteAuthority& authority,
    const base::StopFlag::Receiver& stop) {
  auto watch = stop;
  auto running = base::run_blocking(blocking, std::move(job));
  auto stopping = wait_for_stop_flag(watch);
  auto raced = base::first_of(std::move(running), std::move(stopping));
  auto outcome = co_await std::move(raced);
  if (auto allowed = check_route_authority(authority, stop); !allowed) {
    co_return base::fail(allowed.error().message);
  }
  if (outcome.index() == 1) co_return base::fail("route authority revoked");
  co_return std::move(std::get<0>(outcome));
}

// "process_exited", "handoff" (with the process taking over) or "stop_signal".
struct V1RouteEnd {
  enum class Kind : std::uint8_t { process_exited = 0, handoff = 1, stop_signal = 2 } kind;
  std::optional<SelectedGameProcess> next;
};
const char* route_end_word(V1RouteEnd::Kind kind);

// What the route task lends one run: held by reference for the run's duration.
struct V1RouteAuthorityContext {
  V1RouteAuthority& authority;
  const base::StopFlag::Receiver& stop;
  SelectedGameProcess& process;
  bool came_by_handoff = false;
  const std::vector<api_types::ProcessMatcher>& matchers;
  std::chrono::steady_clock::time_point service_started;
  V1ServiceState& state;
  std::uint64_t route_serial = 0;
  api_types::V1ServiceDiagnostics& diagnostics;
  BlockingSpawner blocking;
  // What the main loop carries: the route set, the two redirect listeners, the route set's
  // health check and the verified executable paths of the process scan.
  std::shared_ptr<v1_data_plane::RouteSet> route_set;
  boost::asio::ip::tcp::acceptor* listener_v4 = nullptr;
  boost::asio::ip::tcp::acceptor* listener_v6 = nullptr;
  std::function<base::Status()> check_health;
  std::optional<std::vector<std::string>> verified_paths;
  RedirectContextQuery redirect_query = system_redirect_context_query();
  // What the route's relay sessions deliver; its waker is the armed loop's.
  std::shared_ptr<V1SessionDatagrams> datagrams;
};

// Milliseconds since `started`, saturating at zero.
std::uint64_t ms_since(std::chrono::steady_clock::time_point started);

// Sets `cell` once, to the milliseconds since `started`, when the route set's primary session
// first shows a standby path; true when it was set now.
bool note_standby_ready(v1_data_plane::RouteSet& route_set, std::optional<std::uint64_t>& cell,
                        std::chrono::steady_clock::time_point started);

// Writes the status of route `serial` and marks it changed; nothing once another route (or none)
// is current.
template <class F>
void write_route_status(V1ServiceState& state, std::uint64_t serial, F change) {
  const bool written = state.status_lane.call([&] {
    if (state.current_route != serial) return false;
    change(state.status);
    return true;
  });
  if (written) bump_status_revision(state);
}

boost::asio::awaitable<base::Result<V1RouteEnd>> v1_route_authority_task(
    V1RouteAuthorityContext context);

// Connections accepted on one redirect listener, waiting for the armed route's loop.
struct V1AcceptedConnections {
  std::deque<boost::asio::ip::tcp::socket> waiting;
  std::shared_ptr<base::Waker> waker;
};

// Changes of the route set's state as its waker hook records them. Only a wait that holds
// datagrams (which a change may let go) watches them; no other is woken by one.
struct V1RouteSetChanges {
  std::atomic<bool> changed{false};
  std::atomic<bool> watched{false};
};

// The armed route's event sources, one per branch of its wait. A source that hands over items
// keeps the item the wait looked ahead at until the loop takes it, so a wake-up that takes
// another branch loses nothing. Every source notifies `waker`.
struct V1AuthorityEvents {
  explicit V1AuthorityEvents(std::shared_ptr<base::Waker> events_waker);

  std::shared_ptr<base::Waker> waker;
  // The next instants of the lease, process, health, flow and hold-flush ticks.
  std::chrono::steady_clock::time_point lease_due{}, process_due{}, health_due{}, flows_due{},
      hold_flush_due{};
  // 127.0.0.1 and [::1].
  std::shared_ptr<V1AcceptedConnections> accepted_v4, accepted_v6;
  std::shared_ptr<TcpFlowOutcomes> outcomes;
  std::deque<TcpFlowOutcome> outcomes_taken;
  std::shared_ptr<V1RouteSetChanges> route_set_changes;
  // The driver's records and the end of the reads that feed them; none while nothing reads.
  std::optional<base::BoundedQueue<std::vector<std::uint8_t>>::Receiver> records;
  std::optional<std::vector<std::uint8_t>> record_taken;
  BlockingStep<V1DriverReadsEnd> reads;
  std::optional<V1DriverReadsEnd> reads_ended;
  bool reads_end_handled = false;
  // What the route's relay sessions deliver; none without a route set.
  std::shared_ptr<V1SessionDatagrams> replies;
  std::vector<std::pair<v1_data_plane::ExitSessionHandle, v1_data_plane::ReceivedDatagram>>
      replies_taken;
  // Set by the game's exit watch once the armed process has ended.
  std::shared_ptr<std::atomic<bool>> game_exited;
};

// What the armed route's wait woke for, in the order of its branches.
enum class V1AuthorityWake : std::uint8_t {
  stop,
  lease,
  process,
  health,
  flows,
  accepted_v4,
  accepted_v6,
  flow_outcome,
  hold_flush,
  route_set_changed,
  driver_records,
  relay_replies,
  game_exited,
};

// Datagrams waiting for their exit are looked at again this often while any are held.
inline constexpr std::chrono::milliseconds kV1HoldFlushInterval{20};
// The game's processes are scanned this often for the one it hands the route over to: nothing
// tells of a process's start. Its exit is heard from the process itself, at once.
inline constexpr std::chrono::milliseconds kV1ProcessInterval{250};
// The driver's records between its reader and the route: what does not fit while the loop is
// busy is dropped and counted.
using V1RecordQueue = base::BoundedQueue<std::vector<std::uint8_t>>;
std::pair<V1RecordQueue::Sender, V1RecordQueue::Receiver> make_v1_record_queue(
    std::shared_ptr<base::Waker> waker);

// The tick of a `period` timer after the one due at `due` and taken at `taken`: a late tick
// moves the next one a full period on from itself, so a busy loop is not handed the missed
// ticks at once. The process and hold-flush timers both tick this way.
std::chrono::steady_clock::time_point next_late_tick(std::chrono::steady_clock::time_point due,
                                                     std::chrono::steady_clock::time_point taken,
                                                     std::chrono::milliseconds period);

// Spawns into `tasks` the wait on the armed game's own exit: once `game` has ended, the events'
// `game_exited` is set and their waker notified. `game` must outlive the tasks.
void watch_v1_game_exit(base::TaskGroup& tasks, const boost::asio::any_io_executor& executor,
                        V1AuthorityEvents& events, const platform::ProcessHandle& game);

// The armed route's wait. Its thirteen sources are of equal weight: each wake-up takes the first
// ready branch from a random start, so none can starve another, and the rest stay ready for the
// next. The hold-flush tick and the route set's changes take part only while `holding`
// datagrams. Sleeps until the earliest due tick or a notice on the events' waker (the stop's
// among them). One waker and not a race of awaitables: a race picks the first to complete,
// not a random ready one, would start and cancel thirteen coroutines for every datagram, and
// would drop an item a branch had taken as another won.
boost::asio::awaitable<V1AuthorityWake> wait_v1_authority_events(
    V1AuthorityEvents& events, const base::StopFlag::Receiver& stop, bool holding,
    base::RandomOrder& order);

}  // namespace quorvan::v1_client_service
