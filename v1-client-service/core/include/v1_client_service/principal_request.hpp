#pragma once

// What travels from a request-pipe connection to the host and back: the caller, the key of its
// principal, the queued request with its one-shot reply channel, and the acknowledgement as the
// host holds it before it is written (with the live scope views that finishing reads).

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The client of one request-pipe connection.
using CallerIdentity = v1_gen2_control::LocalPrincipal;

inline constexpr std::uint32_t kNoSessionId = 0xFFFFFFFF;

// One principal: the SHA-256 of the caller's SID bytes, then its logon id; ordered by the
// digest bytes, then the logon id.
struct AccountRouteKey {
  Bytes32 digest{};
  std::uint64_t logon_id = 0;

  friend auto operator<=>(const AccountRouteKey&, const AccountRouteKey&) = default;
};
AccountRouteKey account_route_key(const CallerIdentity& caller);

// What one live scope shows the acknowledgement assembly: its application, the time left before
// its scope tree's next native status sample, its UDP guard and children, and the routes and relay
// metrics it published.
class ScopeSampleView {
 public:
  virtual ~ScopeSampleView() = default;
  virtual Bytes32 application() const = 0;
  // None when the scope tree cannot be sampled.
  virtual std::optional<std::chrono::nanoseconds> sample_deadline() const = 0;
  virtual bool udp_guard_mode() const = 0;
  // Every child scope currently sampled (tested in child order).
  virtual bool children_sampled() const = 0;
  // Route entries published at most 3 s ago; none when there are none.
  virtual std::optional<api_types::V1Gen2MapDestination> fresh_routes() const = 0;
  struct Metrics {
    api_types::V1Gen2RelayMetrics metrics;
    std::chrono::system_clock::time_point measured;
  };
  virtual std::optional<Metrics> relay_metrics() const = 0;
};

// The scope a diagnostics answer read.
class DiagnosticScopeView {
 public:
  virtual ~DiagnosticScopeView() = default;
  // Not asked to stop, or asked less than 120 s ago.
  virtual bool within_stop_grace() const = 0;
};

// The acknowledgement with the two fields that are never encoded.
struct HostAcknowledgement {
  api_types::V1Gen2Acknowledgement wire;
  std::vector<std::shared_ptr<const ScopeSampleView>> scope_samples;
  std::shared_ptr<const DiagnosticScopeView> diagnostic_scope;
};

using ReplySender = OneShot<HostAcknowledgement>::Sender;
using ReplyReceiver = OneShot<HostAcknowledgement>::Receiver;

struct PrincipalRequest {
  CallerIdentity caller;
  api_types::V1Gen2ClientRequest request;
  ReplySender reply;
  Clock::time_point deadline;
  // Where the connection that carried it is served (a lane of the request pipe, or the shared
  // workers); none when it came another way. A principal's actor starts there, so that the
  // fresh status its connections ask for is made on their own thread, not across threads.
  boost::asio::any_io_executor arrived_on = {};
};

// None for credentials; the selection's revision; the selection_revision of the others.
std::optional<std::uint64_t> revision_echo(const api_types::V1Gen2ClientCommand& command);

// An acknowledgement with no data: refused with `refusal`, or accepted when it is none.
HostAcknowledgement plain_acknowledgement(std::uint64_t request_id,
                                          std::optional<std::uint64_t> selection_revision,
                                          const Bytes16& epoch,
                                          std::optional<api_types::V1Gen2Refusal> refusal);
// The plain refusal ("request_refused") of a request.
HostAcknowledgement plain_refusal(const PrincipalRequest& request, const Bytes16& epoch);
// Sends the plain refusal; a receiver that is gone is not an error.
void refuse_principal_request(PrincipalRequest request, const Bytes16& epoch);

// The envelope every request must pass before the host serves it: a correlation number and a
// host epoch ("request correlation/epoch required"), and the host's epoch named, which only a
// first credentials request may leave out ("stale service epoch").
base::Status check_request_envelope(const api_types::V1Gen2ClientRequest& request,
                                    const Bytes16& epoch);

// The answer names only the refusal's class: the service log keeps the reason.
void log_refused_request(std::uint64_t request_id, const api_types::V1Gen2ClientCommand& command,
                         std::string_view reason);

// The connections of each principal being served, shared by one listener's connection tasks.
struct ConnectionCounts {
  // Owns `counts`: a slot is taken and given back in its jobs.
  ScopeLane lane;
  // Only principals holding a slot, one entry each: no more than the connections being served
  // (a few dozen), so a look through them costs less than a tree's node made and freed for
  // every connection, and the kept room means none is allocated.
  std::vector<std::pair<AccountRouteKey, std::uint64_t>> counts;
};
inline constexpr std::uint64_t kConnectionSlotsPerPrincipal = 2;

// Holds one connection slot and gives it back when released.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, AccountRouteKey key)
      : counts_(std::move(counts)), key_(key) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(std::move(other.counts_)), key_(other.key_) {}
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

 private:
  std::shared_ptr<ConnectionCounts> counts_;
  AccountRouteKey key_;
};

std::optional<ConnectionSlot> acquire_principal_connection_slot(
    const std::shared_ptr<ConnectionCounts>& counts, const AccountRouteKey& key);

// The snapshot a host actor publishes for status requests.
struct AccountActivity {
  std::atomic<bool> active{false};
};
// Set before the snapshot is published, then only read through its const view.
struct PauseTime {
  std::optional<std::chrono::system_clock::time_point> at;
};
struct AccountRoutingStatus {
  std::optional<std::uint64_t> selection_revision;
  // Absent until the actor has a selection (not the same as empty).
  std::optional<std::vector<api_types::V1Gen2ApplicationStatus>> applications;
  std::vector<std::string> unavailable_games;
  std::vector<api_types::V1Gen2SetupFailure> setup_failures;
  std::vector<std::shared_ptr<const ScopeSampleView>> scope_samples;
  api_types::V1Gen2Notice notice;
  std::shared_ptr<const AccountActivity> activity;
  std::shared_ptr<const PauseTime> pause;
};
using StatusSnapshot = std::shared_ptr<const AccountRoutingStatus>;

}  // namespace quorvan::v1_client_service
