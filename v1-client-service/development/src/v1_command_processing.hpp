#pragma once

// The development mode's shared state and the processing of one authenticated command against
// it. Private to the service: the state's waits are timers of the I/O runtime.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api_types/backend/route_claims.hpp"
#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "base/channel.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "gate.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_data_plane/catalog.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"
#include "v1_start_checks.hpp"
#include "v1_start_lease.hpp"

namespace quorvan::v1_data_plane {
class RouteSet;
class RouteSetTasks;
}  // namespace quorvan::v1_data_plane

namespace quorvan::v1_client_service {

// A state made without the service's runtime (as the command tests make it) runs no route.
inline constexpr const char* kRouteRuntimeMissing = "V1 route runtime not attached";
inline constexpr const char* kStartLeaseRefused =
    "V1 IPC refused a Start without the current start lease";

struct V1RouteAuthority;
struct V1SessionDatagrams;
class V1IngressLinks;

// A route's route set while it runs.
struct V1RouteHolder {
  // Owns the members below: the route-set commands (each on its command connection) and the
  // route's own task change the route set from their own executors.
  ScopeLane lane;
  // Set by the runner when its route task ended with a failure.
  bool failed = false;
  std::shared_ptr<v1_data_plane::RouteSet> route_set;
  std::shared_ptr<v1_data_plane::RouteSetTasks> tasks;
  // What the route-set commands need to check and connect the offers they bring.
  std::string game_slug;
  std::vector<api_types::ProcessMatcher> matchers;
  std::vector<std::vector<std::uint8_t>> roots;  // DER certificates
  V1StartEnvironment environment;
  V1IngressKind ingress = V1IngressKind::relay_host;  // the start offer's, kept by every path
  std::set<std::string> used_tickets;  // every path ticket this route set accepted
  std::set<std::string> used_session_groups;  // every group's primary session group
  // The claims of each group's primary path by its session group: what a further path of the
  // group must converge on.
  std::map<std::string, api_types::V1RouteClaims> group_claims;
  // Where the relay deliveries of every group's session go.
  std::shared_ptr<V1SessionDatagrams> datagrams;
  // The ingress-link recipes and the links opened ahead; its lane may be called from this one.
  std::shared_ptr<V1IngressLinks> ingress_links;
};

// The route task now running: how to stop it, and when it has ended.
struct V1RunningRoute {
  std::uint64_t serial = 0;
  std::shared_ptr<base::StopFlag::Sender> stop;
  std::shared_ptr<V1RouteAuthority> authority;
  std::shared_ptr<V1RouteHolder> holder;
  base::Broadcast<bool>::Receiver ended;
};

// Where route tasks run: the runtime's executor and its blocking pool; and their owner, which
// the service's run cancels and awaits at its end.
struct V1RouteRuntime {
  boost::asio::any_io_executor executor;
  BlockingSpawner blocking;
  std::chrono::steady_clock::time_point service_started = std::chrono::steady_clock::now();
  std::uint16_t listener_port = 47662;
  std::shared_ptr<base::TaskGroup> routes = std::make_shared<base::TaskGroup>();
};

// Where `runtime` runs route tasks: on its first lane when it has one (a flow's game pipe,
// session and relay connection then share that lane's polling thread), else on its workers;
// blocking work goes to its pool either way.
V1RouteRuntime v1_route_runtime_of(base::Runtime& runtime);

// The lifecycle, the route and the games watch belong to the command server's strand: every
// command, the games-watch refresher and the run's end run there, so none of them takes a lock.
// The status and its revision are shared with the route task on its lane and each belongs to a
// lane of its own, whose jobs are short and never wait.
struct V1ServiceState {
  std::string token;

  // Owns the revision and its waiters: the route task bumps it from its lane while commands'
  // waiters register on the server's strand.
  ScopeLane revision_lane;
  std::uint64_t revision = 0;
  // One entry per waiting "wait_status": its timer and the executor the timer belongs to.
  struct RevisionWaiter {
    std::shared_ptr<boost::asio::steady_timer> timer;
    boost::asio::any_io_executor executor;
  };
  std::vector<std::weak_ptr<RevisionWaiter>> revision_waiters;

  V1LifecycleRecord lifecycle;

  // Owns `status` and `current_route`: the route task writes the status from its lane while the
  // commands read it.
  ScopeLane status_lane;
  api_types::V1ServiceStatus status;
  std::uint64_t current_route = 0;  // the route allowed to write the status; 0 for none

  std::optional<V1RunningRoute> route;
  // The end of the route stopped last, which tears down after its stop has returned.
  std::optional<base::Broadcast<bool>::Receiver> stopped_route;
  std::uint64_t next_route_serial = 0;
  // Without one (the command tests) a start that passes its checks cannot run a route.
  std::optional<V1RouteRuntime> route_runtime;

  GamesWatchGate games_watch;
  // What the games-watch refresher last found of the watched games' processes: the watch
  // revision the scan was made for, whether it gave a list, and when the list was taken.
  std::uint64_t observation_revision = 0;
  bool observation_valid = false;
  std::optional<std::chrono::steady_clock::time_point> observed_at;
  std::vector<v1_data_plane::ScannedProcess> observed_processes;

  std::atomic<bool> update_prepared{false};

  // The process's ticket clock, which the start checks read and record refusals in.
  v1_data_plane::TicketClock ticket_clock;
  V1StartEnvironment start_environment;

  V1ServiceState(std::string api_token, std::uint64_t instance,
                 std::optional<std::uint64_t> start_counter,
                 std::optional<std::uint64_t> watch_counter);
};

api_types::V1ServiceStatus new_idle_route_status();
// A route's first status: `state` and `stage` are the route runtime's words, and the selected
// game is named.
api_types::V1ServiceStatus new_route_status(std::string state, std::string stage,
                                            const api_types::V1GameSelection& game);

// Reads the intent counter twice and the instance from the system's random generator; neither
// can fail the creation.
std::shared_ptr<V1ServiceState> create_v1_service_state(std::string token);

void bump_status_revision(V1ServiceState& state);

// The current status for a reply: the stored status with the revision and the games watch.
api_types::V1ServiceStatus build_v1_status(V1ServiceState& state);

// Ends the running route (its authority revoked, its stop signal raised) and brings the service
// back to the idle status, keeping the diagnostics; records `reason` as the close reason when a
// route was running, "route_task_failed" in its place when the route's task ended with a failure. Answers the stopped route's end, to be awaited before the next route binds
// its listeners. Cannot fail.
std::optional<base::Broadcast<bool>::Receiver> stop_route_task(V1ServiceState& state,
                                                              const char* reason);

// Until the route whose end this is has ended (its runner stopped its route set).
boost::asio::awaitable<void> wait_route_ended(base::Broadcast<bool>::Receiver ended);

inline constexpr std::chrono::seconds kRouteTeardownLimit{15};
// The same for at most `limit`: a route that has not ended by then is given up on and
// "teardown_timeout" recorded as the last route end while the service is idle. True when it
// ended in time.
boost::asio::awaitable<bool> wait_route_teardown(
    V1ServiceState& state, base::Broadcast<bool>::Receiver ended,
    std::chrono::steady_clock::duration limit = kRouteTeardownLimit);

// The stopped route's end, awaited for at most `limit` as above; a route task that outlasts it
// is cancelled and its end awaited without a further limit, so that no stopped route still runs
// when this returns.
boost::asio::awaitable<void> end_stopped_route(
    V1ServiceState& state, base::Broadcast<bool>::Receiver ended,
    std::chrono::steady_clock::duration limit = kRouteTeardownLimit);

using V1CommandOutcome = std::variant<api_types::V1ServiceStatus, unsigned>;

// Carries out one command; runs on the request's strand.
boost::asio::awaitable<V1CommandOutcome> process_v1_command(
    std::shared_ptr<V1ServiceState> state, api_types::V1ServiceCommand command);

// Stores a process scan made for the watch revision `revision` (its list, or none when the scan
// gave none: the previous list and its time are kept); false, storing nothing, when the watch has
// moved to another revision since. Takes the games-watch lock.
bool record_process_observation(V1ServiceState& state, std::uint64_t revision,
                                std::optional<std::vector<v1_data_plane::ScannedProcess>> found);
// Under the games-watch lock: whether the stored observation gave a list for the revision now
// applied, at most 2 s before `now`.
bool process_observation_fresh(const V1ServiceState& state,
                               std::chrono::steady_clock::time_point now);

}  // namespace quorvan::v1_client_service
