#pragma once

// A relay session: one game route through one exit relay over up to two attached relay paths (a
// primary that carries the traffic and a standby kept measured and ready, and for a while an
// optimisation candidate). The session state belongs to its command loop `run_session` alone;
// everything else reaches it through `RelaySessionHandle`. Brings in Asio: only the session code
// and its tests include it (the route set sees a session through `ExitSession`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/status/multipath_status.hpp"
#include "api_types/net_address.hpp"
#include "api_types/relay_wire.hpp"
#include "api_types/backend/transport_offer.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/task_group.hpp"
#include "v1_data_plane/routing/netif.hpp"
#include "v1_data_plane/relays/relay_connection.hpp"
#include "v1_data_plane/relays/relay_flow_table.hpp"
#include "v1_data_plane/relays/relay_session_commands.hpp"
#include "v1_data_plane/relays/relay_writer_shutdown.hpp"
#include "v1_data_plane/route_sets/route_set_path_health.hpp"
#include "v1_data_plane/route_sets/route_set_path_recovery.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_data_plane {

// The fixed thresholds and timings of every session: the path health policy, the path-request
// timings, the primary-loss grace (`relay_first`), the optimisation interval (`relay_second`)
// and the candidate minimum trial (`relay_third`).
using RelaySessionConfig = DataPlanePolicy;

inline constexpr std::size_t kMaxUsedTicketIds = 4096;
inline constexpr std::size_t kMaxObservations = 256;
inline constexpr std::size_t kReceivedDatagramDepth = 256;
inline constexpr std::size_t kResetBatch = 128;
inline constexpr std::uint64_t kMaxDatagramPayload = 65'507;

// The application whose tickets a session accepts.
struct SessionApplication {
  std::string game_slug;
  std::vector<api_types::ProcessMatcher> matchers;
};

struct SessionQueue;

// A relay connection as a session path: its local address, and its reader and writer tasks,
// started on the session's strand into the session's task group (which owns them until they have
// ended) and stopped with the path.
class PathTransport {
 public:
  virtual ~PathTransport() = default;
  virtual base::Result<api_types::IpAddress> local_address() = 0;
  // The end of the task that writes `writer`'s frames, when the transport runs one.
  virtual std::optional<RelayWriterTask> start(std::uint64_t path_id,
                                               std::shared_ptr<FrameQueue> writer,
                                               std::shared_ptr<SessionQueue> session,
                                               base::TaskGroup& tasks) = 0;
  // The output the writer lets the session send through while it waits idle, when it has one.
  virtual std::shared_ptr<PathOutput> output() { return nullptr; }
  virtual void stop() = 0;
};
std::shared_ptr<PathTransport> relay_path_transport(std::unique_ptr<RelayConnection> connection,
                                                    RelayConnectionLimits limits = {});

PathDescription describe_offer(const api_types::V1TransportOffer& offer);

struct RelayPath {
  std::uint64_t id = 0;
  PathDescription description;
  bool bound = false;
  api_types::IpAddress local_address;
  std::shared_ptr<FrameQueue> writer;
  std::shared_ptr<PathOutput> output;
  std::optional<RelayWriterTask> writer_task;
  std::shared_ptr<PathTransport> transport;
  PathHealth health;
  RouteInstant last_received;
};
inline const PathHealth& path_health_record(const RelayPath& path) {
  return path.health;
}

struct PendingSwitch {
  std::uint64_t candidate = 0;
  RouteInstant deadline;
  bool requested = false;
};

enum class ActivationReason : std::uint8_t { measured = 0, policy = 1, recovery = 2 };

struct SessionObservation {
  float extra_ms = 0;
  float path_ms = 0;
  api_types::IpAddress destination;
  std::uint8_t kind = 0;  // 0 datagram flow, 1 stream flow
};

struct ObservationQueue {
  std::mutex mutex;
  std::deque<SessionObservation> records;
};

// A datagram the relay delivered for one of the session's datagram flows.
struct ReceivedDatagram {
  std::uint64_t flow_id = 0;
  std::uint64_t endpoint_id = 0;
  api_types::SocketAddress source;
  api_types::Bytes payload;
  std::shared_ptr<const std::vector<std::string>> relay_path;
};

struct RelaySession;

// The command queue with the gate that makes its end exact: once the loop has ended, no command
// sits unanswered in it.
struct SessionQueue {
  explicit SessionQueue(asio::any_io_executor executor)
      : channel(std::make_shared<SessionCommandChannel>(executor, kSessionCommandQueueDepth)) {}
  std::shared_ptr<SessionCommandChannel> channel;
  std::mutex gate;
  bool ended = false;
  // The session while its loop waits on an empty channel, else null. Every command sent through
  // the channel clears it (`queued`): the waiting loop then has that command in hand, and nothing
  // of the session's own strand may be handled ahead of it (see handle_session_event_at_once).
  std::atomic<RelaySession*> idle{nullptr};
  bool handling_at_once = false;  // on the session's strand
  void queued() { idle.store(nullptr, std::memory_order_relaxed); }
};

// Every copy of a session's handle shares one of these; when the last goes, the queue counts as
// closed and the loop stops the session.
struct SessionSenders {};

enum class DatagramSendResult : std::uint8_t { ok, invalid, queue_full, closed };
std::string_view to_text(DatagramSendResult result);

class RelaySessionHandle {
 public:
  RelaySessionHandle() = default;
  RelaySessionHandle(std::shared_ptr<SessionQueue> queue,
                     base::Broadcast<api_types::V1MultipathStatus>::Receiver status,
                     std::shared_ptr<ObservationQueue> observations,
                     std::shared_ptr<SessionSenders> senders)
      : queue_(std::move(queue)),
        status_(std::move(status)),
        observations_(std::move(observations)),
        senders_(std::move(senders)) {}

  // Never wait.
  DatagramSendResult send_relay_datagram(std::uint64_t flow_id, std::uint64_t endpoint_id,
                                         const api_types::SocketAddress& destination,
                                         api_types::Bytes payload) const;
  bool try_abort_flow(std::uint64_t flow_id) const;
  bool try_set_optimize_requested(bool requested) const;
  api_types::V1MultipathStatus snapshot_session_status() const;
  std::vector<SessionObservation> drain_session_observations() const;
  bool check_relay_session_open() const;
  const base::Broadcast<api_types::V1MultipathStatus>::Receiver& status() const { return status_; }

  // Wait for room, then for the answer; "channel closed" once the loop has ended.
  asio::awaitable<base::Result<std::set<std::uint64_t>>> list_active_flows() const;
  asio::awaitable<base::Status> attach_path(std::shared_ptr<PathTransport> transport,
                                            PathDescription description, bool answers_request,
                                            std::uint64_t request_id) const;
  asio::awaitable<base::Result<PathRequestKind>> offer_path(std::uint64_t request_id,
                                                            std::uint64_t ticket_time) const;
  asio::awaitable<base::Status> report_path_request_failed(std::uint64_t request_id,
                                                           std::string reason) const;
  asio::awaitable<base::Status> open_flow(api_types::SocketAddress destination,
                                          asio::ip::tcp::socket connection,
                                          std::uint64_t flow_id) const;
  asio::awaitable<base::Status> abort_flow(std::uint64_t flow_id) const;
  asio::awaitable<base::Status> detach_path(std::string path_id) const;
  asio::awaitable<base::Status> shutdown() const;

  const std::shared_ptr<SessionQueue>& queue() const { return queue_; }

 private:
  bool offer(SessionCommand& command) const;
  std::shared_ptr<SessionQueue> queue_;
  base::Broadcast<api_types::V1MultipathStatus>::Receiver status_;
  std::shared_ptr<ObservationQueue> observations_;
  std::shared_ptr<SessionSenders> senders_;
};

// Sends one command, waiting for room; false once the session has ended.
asio::awaitable<bool> send_session_command(std::shared_ptr<SessionQueue> queue,
                                           SessionCommand command);

struct RelaySession {
  RelaySession(RelaySessionConfig config, SessionApplication application,
               std::shared_ptr<SessionQueue> queue,
               std::shared_ptr<const RouteClock> clock = system_route_clock());
  RelaySession(const RelaySession&) = delete;
  RelaySession& operator=(const RelaySession&) = delete;
  ~RelaySession();

  const RelaySessionConfig config;
  const SessionApplication application;
  const std::shared_ptr<const RouteClock> clock;
  std::shared_ptr<SessionQueue> queue;
  std::weak_ptr<SessionSenders> senders;
  base::Broadcast<api_types::V1MultipathStatus>::Sender status_watch;
  std::shared_ptr<ObservationQueue> observations = std::make_shared<ObservationQueue>();
  std::optional<base::BoundedQueue<ReceivedDatagram>::Sender> received_datagrams;
  AdapterSource adapters = platform::list_network_adapters;

  std::optional<std::uint64_t> primary;
  std::uint64_t generation = 0;
  std::uint64_t next_path_id = 1;
  std::set<std::string> used_ticket_ids;
  std::map<std::uint64_t, RelayPath> paths;
  std::optional<PendingSwitch> pending_switch;
  std::optional<RouteInstant> primary_lost_at;
  std::optional<RouteInstant> last_activation_at;
  std::uint8_t optimisation_request = 2;
  bool check_requested = false;
  bool check_in_progress = false;
  RouteInstant next_check_at;
  PathRecovery tracker;
  FailoverTracker switch_timing;
  RelayFlowTable flows;
  // Flows whose acknowledgement waits for their next data or the session's next tick.
  std::vector<std::uint64_t> held_acks;
  std::uint64_t probe_round = 0;
  RouteInstant last_probe_round;
  bool lost = false;
  bool stopped = false;
  api_types::V1MultipathStatus status;
  // The path tasks and the game side's pump tasks; the loop's end cancels and awaits them, so a
  // removed path's tasks stay owned here until they have ended.
  base::TaskGroup tasks;

  // Creates the session with its handle and received-datagram queue.
  struct Made {
    std::unique_ptr<RelaySession> session;
    RelaySessionHandle handle;
    base::BoundedQueue<ReceivedDatagram>::Receiver datagrams;
  };
  // `datagram_waker`, when given, is notified of every received datagram.
  static Made make(asio::any_io_executor strand, RelaySessionConfig config,
                   SessionApplication application, std::optional<std::string> session_group,
                   std::shared_ptr<const RouteClock> clock = system_route_clock(),
                   std::shared_ptr<base::Waker> datagram_waker = nullptr);
};

// ---- Paths, activation, status (session task only) ---------------------------------------------

base::Result<std::uint64_t> attach_session_path(RelaySession& session,
                                                std::shared_ptr<PathTransport> transport,
                                                PathDescription description, bool answers_request,
                                                std::uint64_t request_id);
base::Status queue_path_activation(RelaySession& session, std::uint64_t path_id,
                                   const std::string& reason, ActivationReason kind);
void remove_session_path(RelaySession& session, std::uint64_t path_id);
void prune_unbound_paths(RelaySession& session);
bool send_path_frame(RelaySession& session, std::uint64_t path_id,
                     const api_types::RelayFrame& frame);
bool send_primary_frame(RelaySession& session, const api_types::RelayFrame& frame);
// Sends what the turn gathered for the paths whose writers wait idle; every turn of the loop
// ends with it, before anything else can queue frames for a path.
void flush_session_paths(RelaySession& session);
void record_session_observation(RelaySession& session, const api_types::SocketAddress& destination,
                                std::uint8_t kind, RouteDuration round_trip);
void stop_session(RelaySession& session);
void drop_session_flows(RelaySession& session);
void publish_session_status(RelaySession& session);
api_types::V1PathStatus build_path_status_entry(const RelaySession& session, const RelayPath& path,
                                                RouteInstant now);

// ---- Path need and switching -------------------------------------------------------------------

void evaluate_path_need(RelaySession& session, RouteInstant now);
void evaluate_path_switch(RelaySession& session, RouteInstant now);
void set_optimize_requested(RelaySession& session, bool requested);

// ---- Streams -----------------------------------------------------------------------------------

// An acknowledgement the pump owes goes out ahead of the first data frame it sends, in the same
// write; with no data to send it is held until send_held_acknowledgements, which the session's
// tick runs, so that the acknowledgement of what a game received rides with the game's answer
// instead of costing both ends a record of its own on every round trip. It is sent at once when
// it acknowledges the relay's end of stream, when its flow finishes, or when it would open a
// quarter of the window or more (a relay sending in bulk is never held up by it).
void pump_relay_stream(RelaySession& session, std::uint64_t flow_id);
void send_held_acknowledgements(RelaySession& session);
base::Status handle_server_frame(RelaySession& session, std::uint64_t path_id,
                                 api_types::Bytes frame);
void handle_local_stream_event(RelaySession& session, LocalStreamEvent event);
void close_relay_flow(RelaySession& session, std::uint64_t flow_id, bool reset);
void flush_session_flows(RelaySession& session);
void check_stalled_streams(RelaySession& session, RouteInstant now);

// ---- The offer check (any task) ----------------------------------------------------------------

base::Status check_path_offer(const SessionApplication& application,
                              const api_types::V1TransportOffer& offer,
                              const PathDescription* replaced,
                              const std::optional<std::string>& bound_interface,
                              TicketClock& clock);

// ---- The game side of a stream flow -----------------------------------------------------------

// Starts the flow's TCP relay pipe in `tasks`: the game's bytes to the session as local stream
// events within the stream's send window, and the session's deliveries to the game, each write
// reported back. Null when the game's socket cannot be carried (the flow is then reset). The
// pipe's tasks run on the executor of `queue`'s channel, which is the session's strand. With the
// flow's stream's ring (RelayStream::shared_ring), the game's bytes are read straight into it and
// reported as read_in_ring events, which the stream then queues where they lie.
std::shared_ptr<LocalStreamSide> start_stream_pump(std::uint64_t flow_id,
                                                   asio::ip::tcp::socket game,
                                                   std::shared_ptr<SessionQueue> queue,
                                                   base::TaskGroup& tasks,
                                                   std::shared_ptr<std::uint8_t[]> ring = nullptr);

// ---- The command loop --------------------------------------------------------------------------

// Runs on the session's strand until the session ends.
asio::awaitable<void> run_session(std::unique_ptr<RelaySession> session);

// A new session: its first path attached and activated with "initial path", then its loop
// started on `strand` as a task of `owner`. The path's connection is closed on failure. A
// cancelled loop stops its session at its next tick, so the owner ends its loops by cancelling
// and awaiting them.
struct StartedSession {
  RelaySessionHandle handle;
  base::BoundedQueue<ReceivedDatagram>::Receiver datagrams;
};
base::Result<StartedSession> start_relay_session(
    base::TaskGroup& owner, asio::any_io_executor strand, RelaySessionConfig config,
    SessionApplication application, std::optional<std::string> session_group,
    std::shared_ptr<PathTransport> first, PathDescription description,
    std::shared_ptr<base::Waker> datagram_waker = nullptr);
// One command or one tick, for the loop and for tests that drive a session step by step, each
// as one turn of the loop. False when the session has ended.
bool handle_session_command(RelaySession& session, SessionCommand command);
bool run_session_tick(RelaySession& session);
// Events of code running on the session's strand (`running_on`): a game pipe's read, a path
// reader's frames. Handled at once, in order and as one batch of the loop, when the loop waits on
// an empty channel; the session then sees them without a pass through the channel and the
// runtime's reactor, which runs ahead of anything queued. False, with `events` untouched, when
// they must be queued instead.
bool handle_session_events_at_once(SessionQueue& queue, const asio::any_io_executor& running_on,
                                   std::span<SessionCommand> events);

}  // namespace quorvan::v1_data_plane
