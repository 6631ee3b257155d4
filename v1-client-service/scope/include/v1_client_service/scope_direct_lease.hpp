#pragma once

// A Direct request of one game: once every earlier scope of the application has retired in the
// driver, the driver's Direct lease is asked for under the account session's backend proof, the
// requester hears whether it was granted, the lease is held while the Direct scope stays
// authorised and its game file unchanged, and it is then released with bounded retries. Include
// only in the scope code's sources and tests; the caller's executor must be a strand.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/host_port.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::v1_client_service {

// The driver's Direct lease of one game, shared with the account session (which releases it when
// it retires). Both calls block; once released, a release answers success without asking again.
class DirectNativeLease {
 public:
  virtual ~DirectNativeLease() = default;
  // The lease asked for `length`; its end.
  virtual base::Result<ScopeInstant, ServiceError> request(std::chrono::milliseconds length) = 0;
  virtual base::Result<void, RetirementFailure> release() = 0;
};

// The Direct lease asked of the driver for the selected application (`target`): a request is
// the admission's Direct lease, a release its revoke.
std::shared_ptr<DirectNativeLease> driver_direct_native_lease(
    std::shared_ptr<v1_gen2_control::AdmissionClient> target);

struct DirectLeaseState {
  // Set by the fence's authority when the game file changes while the lease is held.
  std::atomic<bool> file_changed{false};
  // Notified by the fence's authority: the lease's task wakes on it.
  std::shared_ptr<base::Waker> wake;
  // Owns `length`: it is written and read only in its jobs.
  ScopeLane lane;
  std::optional<std::chrono::milliseconds> length;  // written once, by the request
};

// Blocking: the fenced executable re-checked, the scope still authorised ("Direct cancelled before
// native lease"), the lease made the fence's authority (`authorize_executable_fence`: "executable
// fence already authorized" when the fence has one, a scope's file watcher included), the length
// the proof allows recorded, and the lease asked for.
base::Result<ScopeInstant, ServiceError> request_native_direct_lease(
    const std::shared_ptr<Gen2Scope>& scope, const SelectionAuthorityFlag& selection_authority,
    DirectNativeLease& lease, ScopeInstant proof_deadline,
    const std::shared_ptr<DirectLeaseState>& state);

struct DirectLeaseInputs {
  std::shared_ptr<Gen2Scope> scope;  // the Direct scope, with its account link
  std::vector<base::Broadcast<bool>::Receiver> siblings_retired;
  std::shared_ptr<DirectNativeLease> lease;
  std::shared_ptr<const SelectionAuthorityFlag> selection_authority;
  base::Broadcast<std::uint64_t>::Receiver change;  // the Direct selection's change signal
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  bool log_pending_ends = false;
  // The warning of a pending request ended without a lease; event 18230 when not given.
  std::function<void(const std::string& reason)> log_pending_end;
  v1_gen2_tcp::BlockingSpawner blocking;
  // What the lease asks of the scope's account session: its proof and its stop.
  std::shared_ptr<HostPort> host;
};

inline constexpr std::chrono::seconds kSiblingDrainLimit{120};
inline constexpr std::chrono::milliseconds kDirectReleaseAfterDeadline{6100};

// `outcome` hears true once the lease was granted and acknowledged, false otherwise. The task
// sleeps until something it waits for changes: an earlier scope's retirement, the selection's
// authority, the account session's stop, the account's revision, the game file's events (heard
// on the task's executor while the lease is held) or a deadline (the drain limit, the approved
// configuration's, the lease's, a release retry's).
boost::asio::awaitable<void> direct_lease_task(DirectLeaseInputs inputs,
                                               base::OneShot<bool>::Sender outcome);

}  // namespace quorvan::v1_client_service
