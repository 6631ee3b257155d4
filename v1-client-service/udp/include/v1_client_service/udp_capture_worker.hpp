#pragma once

// The UDP capture worker of one scope: one loop on the scope's strand that takes the game's
// captured datagrams from the driver, admits each destination, chooses its relay exit, has the
// driver bind the flow to that exit, provisions at most sixteen exits (parking datagrams until an
// exit's relay session exists), hands datagrams to the sessions, answers the sessions' path
// requests and carries relay replies back into the game's flows through the driver. Every
// datagram that is not carried is a scope event under its drop label. Its background tasks
// (provisioning, path requests, session wind-downs) are owned by the loop, cancelled and awaited
// when it ends. Include only in the scope code's sources and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/backend/game_catalog.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_workers.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/udp_association.hpp"
#include "v1_client_service/udp_capture.hpp"
#include "v1_client_service/udp_carry.hpp"
#include "v1_client_service/udp_destination_probes.hpp"
#include "v1_client_service/udp_exit_selection.hpp"
#include "v1_client_service/udp_path.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_client_service/udp_session_path.hpp"
#include "v1_client_service/udp_ticket.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kCapturesPerPass = 64;
inline constexpr std::size_t kRepliesPerSession = 32;
inline constexpr std::size_t kRelayExitsPerScope = 16;
inline constexpr std::size_t kParkedWhileProvisioning = 64;
inline constexpr std::uint64_t kParkedBytesPerExit = 262'144;
inline constexpr std::chrono::seconds kLostSessionKept{15};
inline constexpr std::chrono::seconds kAssociationExpiryPeriod{1};
inline constexpr std::chrono::milliseconds kBusyIdleWait{1};
inline constexpr std::chrono::milliseconds kQuietIdleWait{5};
inline constexpr std::chrono::milliseconds kRecentActivity{100};

inline constexpr std::string_view kUdpScopeStopped = "UDP scope stopped";
inline constexpr std::string_view kUdpScopeEndedDuringCapture = "UDP scope ended during capture";
inline constexpr std::string_view kUdpScopeNotReady = "UDP scope not ready";
inline constexpr std::string_view kUdpNativeExitMissing = "UDP native physical exit missing";
inline constexpr std::string_view kUdpScopeCancelledLookup = "UDP scope cancelled device lookup";
inline constexpr std::string_view kUdpAccountCancelledLookup =
    "UDP account cancelled device lookup";
inline constexpr std::string_view kUdpDeviceLookupMissing = "UDP registered device lookup missing";
inline constexpr std::string_view kUdpExitActivationCancelled = "UDP exit activation cancelled";
inline constexpr std::string_view kUdpAccountActivationCancelled =
    "UDP account activation cancelled";
inline constexpr std::chrono::seconds kUdpUpkeepPeriod{1};
inline constexpr std::string_view kExitProvisioningStopped = "UDP exit provisioning stopped";
inline constexpr std::string_view kExitStoppedAfterActivation = "UDP exit stopped after activation";
inline constexpr std::string_view kUdpExitRouteAbsent = "UDP exit route absent from bound plan";
// The failure of an exit whose connect task ended without a result of its own.
inline constexpr std::string_view kUdpExitConnectTaskEnded =
    "UDP exit connect task ended";
inline constexpr std::string_view kUdpExitProvisionerMissing = "UDP exit provisioning unavailable";
inline constexpr std::string_view kPathRequestScopeStopped = "UDP scope stopped requesting path";
inline constexpr std::string_view kPathRequestAccountStopped =
    "UDP account stopped requesting path";

// Provisioning back-off after `failures` earlier failures: 2 s, 5 s, then 10 s.
std::chrono::seconds udp_exit_backoff(std::uint8_t failures);

// One datagram as the driver's capture read hands it over.
struct UdpCaptureRead {
  CapturedDatagram datagram;
  std::vector<std::uint8_t> payload;
};

// The driver's side of the scope's capture. Both calls block: the worker runs them on the
// blocking pool, one at a time.
class UdpCaptureSource {
 public:
  virtual ~UdpCaptureSource() = default;
  // The next datagram, none while nothing waits, or the read's failure (a live read refused is
  // retried shortly by the worker).
  virtual base::Result<std::optional<UdpCaptureRead>, ServiceError> read_capture() = 0;
  // Binds the capture's flow to `exit` at the driver: the capture as the driver acknowledged it,
  // none when the driver declined the selection.
  virtual base::Result<std::optional<UdpCapture>, ServiceError> select_capture_exit(
      const UdpCapture& capture, const UdpExitTag& exit) = 0;
};

// Route selection over the scope's link; empty when the scope has no link, and then every
// admitted datagram leaves through the worker's native exit without route or native selection.
using UdpRouteSelector = std::function<UdpExitSelection(const UdpCapture&, const UdpExitMap&)>;

// An exit whose relay session is open, with its send side, the session number its associations
// carry and its session group (the account identity and claims of the ticket it opened on).
struct ProvisionedUdpExit {
  UdpExitSession session;
  std::shared_ptr<UdpExitSender> sender;
  std::uint16_t session_number = 0;
  std::string ingress;
  std::shared_ptr<UdpSessionGroup> group;
};

// What provisioning needs of the scope's route and the account.
struct UdpExitProvisioning {
  std::shared_ptr<Gen2Scope> scope;
  Gen2AccountBackend* account = nullptr;  // outlives the worker
  UdpTicketInputs ticket;
  RelayPathConnector connect;
  v1_data_plane::RelaySessionConfig session_config;
  std::shared_ptr<UdpAssociationManager> associations;
  boost::asio::any_io_executor strand;
  // The account session's stop; with the scope's, it cancels the wait for the exit's readiness.
  base::StopFlag::Receiver account_stop;
  // With a scope link, the UDP route of each exit of its bound plan by physical exit: an exit is
  // provisioned on its own route. Empty: every exit on the ticket's route.
  std::map<UdpExitTag, UdpTicketRoute> exit_routes;
};

// Provisions one exit: liveness, its route ("UDP exit route absent from bound plan" when the
// provisioning's exit routes do not name it), the UDP ticket, the relay session on its first path
// and the exit's confirmation that it is ready, raced against the scope's stop ("UDP exit
// activation cancelled") and the account's ("UDP account activation cancelled"); a second ticket
// without UDP paths when a multi-relay path fails to become ready and the route has no fixed path;
// liveness again, the session number (`previous` or a new one) and "relay_session_ready". A session
// that was opened but cannot be used is shut down before the failure is returned.
boost::asio::awaitable<base::Result<ProvisionedUdpExit>> provision_udp_exit(
    UdpExitProvisioning provisioning, UdpExitTag exit, std::optional<std::uint16_t> previous,
    std::shared_ptr<base::Waker> replies);

// `request` is the scope's UDP route with the account's registered device filled in; the
// provisioning's ticket is asked for it.
using UdpExitProvisioner = std::function<boost::asio::awaitable<base::Result<ProvisionedUdpExit>>(
    UdpTicketRoute request, UdpExitTag exit, std::optional<std::uint16_t> previous,
    std::shared_ptr<base::Waker> replies)>;
// Answers a session's path request on the session's group; reports its own failures to the
// session where they concern it. The session and the group outlive the answer. A stop of the
// scope or of the account abandons the answer and refuses the request with "UDP scope stopped
// requesting path" / "UDP account stopped requesting path".
using UdpPathAnswerer = std::function<boost::asio::awaitable<base::Status>(
    const v1_data_plane::RelaySessionHandle& session, const api_types::V1PathRequest& request,
    std::shared_ptr<UdpSessionGroup> group)>;
// The account's registered device as the backend knows it.
using UdpDeviceLookup = std::function<boost::asio::awaitable<base::Result<std::string>>()>;
UdpDeviceLookup registered_device_lookup(Gen2AccountBackend& account);

struct UdpWorkerInputs {
  std::shared_ptr<Gen2Scope> scope;
  std::shared_ptr<UdpCaptureSource> source;
  std::shared_ptr<UdpCaptureScope> capture_scope;
  std::shared_ptr<UdpInjector> injector;
  std::shared_ptr<UdpAssociationManager> associations;
  api_types::Destinations approved;
  UdpRouteSelector select_route;
  // The link's failed exit endpoints, marked and cleared as exits fail and recover; used only
  // with `select_route`.
  std::shared_ptr<UdpExitEndpointMarks> endpoint_marks;
  UdpExitTag native_exit{};
  std::string native_exit_name;
  UdpExitProvisioner provision;
  UdpPathAnswerer answer_path;
  v1_gen2_tcp::BlockingSpawner blocking;
  base::StopFlag::Receiver account_stop;
  // The scope's UDP route (its shape is checked before the loop runs; its registered device must
  // be the one the lookup finds) and the lookup, run once when the loop starts.
  UdpTicketRoute route;
  UdpDeviceLookup lookup_device;
  // The direct ping of recent reply remotes; none: the platform's ICMP echo.
  UdpRemoteEcho remote_echo;
  // Destination probes of captures the driver does not relay, with a scope link only; none
  // started without a runner.
  UdpProbeAdmission probe_admission;
  UdpProbeRunner run_probe;
  std::string game_slug;
};

inline constexpr std::string_view kUdpApplicationStopped = "UDP application stopped";
inline constexpr std::string_view kUdpScopeUnavailable = "UDP scope unavailable";

// The scope's native UDP state as its worker starts on it.
struct NativeUdpSnapshot {
  UdpRouteIdentity identity{};
  UdpScopeBinding binding;
  UdpInstant lease_deadline{};
};
// Blocking: "UDP application stopped" while the scope may not route (its configuration deadline
// passed, stopping, its account gone), "UDP scope unavailable" without its native scope, or the
// native lease's error.
base::Result<NativeUdpSnapshot, ServiceError> read_native_udp_snapshot(Gen2Scope& scope,
                                                                       UdpCaptureScope* native);

// The worker; the caller's executor must be a strand. Before the loop: the route's shape and a
// native exit that is not all zero ("UDP native physical exit missing"); a failure there stops
// the scope as a failed start ("udp_dispatcher", "udp_start"), as does a failed read of the
// scope's native UDP snapshot on the blocking pool (a stop during that read is left to the loop).
// The loop looks up the registered device first ("UDP scope cancelled device lookup", "UDP
// account cancelled device lookup", the lookup's failure) and then ends without an error at a
// stop signal, otherwise with "UDP scope stopped", "UDP scope ended during capture" or the
// capture read's failure. At its end, in this order: parked datagrams dropped
// ("scope_end_pending_drop"), "udp_worker_end", the scope stopped with its end ("udp_dispatcher",
// "udp_ended"), its tasks awaited, the scope's associations removed from their sessions and every
// relay session shut down.
boost::asio::awaitable<ScopeWorkerEnd> udp_capture_worker(UdpWorkerInputs inputs);

// The relay flows of associations taken out of the table are removed on their sessions one
// after another, each waiting only for room in its session's command queue, so a busy session
// does not keep a flow it will never be told to forget; a session unknown or ended is passed by.
boost::asio::awaitable<void> release_removed_associations(
    std::vector<UdpAssociation> removed,
    std::function<const v1_data_plane::RelaySessionHandle*(const UdpExitTag&)> session_of);

// Starts the worker among the scope's workers (the host's dispatcher starts it once per scope):
// "UDP scope not ready" once the scope's workers are being drained.
base::Status start_udp_worker(boost::asio::any_io_executor strand, UdpWorkerInputs inputs);

}  // namespace quorvan::v1_client_service
