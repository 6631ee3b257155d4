#pragma once

// The reads of a scope's native status: the grant status asked on the blocking pool between two
// liveness checks, a family's samples read one scope after the other, 5 s each, and the checks of
// a sample tree's deadline and freshness. The records are the port's (scope_status_records.hpp).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/scope_grant.hpp"
#include "v1_client_service/scope_status_records.hpp"
#include "v1_client_service/udp_remote_table.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr char kScopeStatusReadElapsed[] = "deadline has elapsed";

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

// The reader's submission, or the driver's (`submit_scope_native_status`) when it has none.
// "scope stopped before native status" (nothing sent), "scope status busy" while another step of
// the scope's native owner runs or waits (nothing sent), the submission's own error, "scope
// stopped during native status" (the answer dropped), `kScopeStatusReadElapsed` past the reader's
// limit, or the sample's deadline error.
boost::asio::awaitable<base::Result<ScopeNativeSample, ServiceError>> read_scope_native_status(
    std::shared_ptr<Gen2Scope> scope, ApplicationDigest application, ScopeStatusReader reader);

// Nothing is read when the list is empty ("application scopes absent") or its length is not the
// first scope's family count ("application family scopes incomplete"); otherwise the first
// failing read's error.
boost::asio::awaitable<base::Result<FamilyNativeStatus, ServiceError>> gather_family_native_status(
    std::vector<std::shared_ptr<Gen2Scope>> scopes, ApplicationDigest application,
    ScopeStatusReader reader);

}  // namespace quorvan::v1_client_service
