#pragma once

// The driver's view of a scope as a sample: the grant status asked on the blocking pool between
// two liveness checks, with copies of what the scope published and the driver last observed, and
// a unit of the scope's work held for as long as the sample lives. A family's samples are read
// one scope after the other, 5 s each. Include only in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kScopeStatusReadLimit{5};
inline constexpr char kScopeStatusReadElapsed[] = "deadline has elapsed";

struct ScopeNativeSample {
  std::vector<ScopeNativeSample> children;  // none for one scope's sample
  std::uint8_t state = 0;                   // 1: sampled from the driver
  std::shared_ptr<Gen2Scope> scope;
  ApplicationDigest application{};
  ScopeGrantStatus status;
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<const void> work;
  ScopePublishedStatus published;
  // The entries the driver last published for the scope, with their instant.
  std::optional<ScopeNativeObservation> observation;
  // The scope's UDP status as its worker last published it (relay metrics and route entries),
  // and whether its UDP side was guarded: its capture worker started at the driver.
  ScopeUdpStatus udp;
  bool udp_guard = false;
};

// The time left before the tree's next sample is due: the earliest deadline of the node and its
// children, or "configuration retired after native status sample", "scope stopped after native
// status sample", or the native redemption error once a deadline passed.
base::Result<std::chrono::nanoseconds, ServiceError> scope_tree_sample_deadline(
    const ScopeNativeSample& node);

// Whether the node and every child were sampled and the tree's deadline still holds.
bool scope_tree_sample_current(const ScopeNativeSample& node);

// The UDP route entries of the tree's nodes published at most 3 s ago, the node's before its
// children's in order; nothing when the tree's deadline does not hold. Ages are counted to `now`.
std::vector<UdpRemoteSummary> collect_fresh_scope_samples(
    const ScopeNativeSample& node, ScopeInstant now = std::chrono::steady_clock::now());

// The status submission (blocking, run on the pool); the driver's by default.
using ScopeStatusSubmission =
    std::function<base::Result<ScopeGrantStatus, ServiceError>(Gen2Scope&)>;

struct ScopeStatusReader {
  v1_gen2_tcp::BlockingSpawner blocking;
  ScopeStatusSubmission submit = submit_scope_native_status;
  std::chrono::milliseconds limit = kScopeStatusReadLimit;
};

// "scope stopped before native status" (nothing sent), "scope status busy" while another step of
// the scope's native owner runs or waits (nothing sent), the submission's own error, "scope
// stopped during native status" (the answer dropped), `kScopeStatusReadElapsed` past the reader's
// limit, or the sample's deadline error.
boost::asio::awaitable<base::Result<ScopeNativeSample, ServiceError>> read_scope_native_status(
    std::shared_ptr<Gen2Scope> scope, ApplicationDigest application, ScopeStatusReader reader);

struct FamilyNativeStatus {
  ScopeNativeSample first;
  std::vector<ScopeNativeSample> others;  // in scope order
};

// Nothing is read when the list is empty ("application scopes absent") or its length is not the
// first scope's family count ("application family scopes incomplete"); otherwise the first
// failing read's error.
boost::asio::awaitable<base::Result<FamilyNativeStatus, ServiceError>> gather_family_native_status(
    std::vector<std::shared_ptr<Gen2Scope>> scopes, ApplicationDigest application,
    ScopeStatusReader reader);

}  // namespace quorvan::v1_client_service
