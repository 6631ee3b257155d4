#pragma once

// Whether a relay exit can carry traffic yet: the wait, bounded at 5 seconds, until its relay
// session reports an active primary path, and the report of a failed path request to the
// session. Brings in Asio: only runtime code and its tests include it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "api_types/status/multipath_status.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_data_plane/relays/relay_session.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kExitReadinessLimit{5};
inline constexpr std::size_t kPathFailureReasonChars = 160;

// A primary path with a measured round trip that is healthy.
bool has_active_primary(const api_types::V1MultipathStatus& status);

// "exit activation failed" once the session is stopped or lost, "exit activation closed" when it
// is gone; success once it has an active primary. The caller's executor must be a strand.
boost::asio::awaitable<base::Status> await_exit_activation(
    base::Broadcast<api_types::V1MultipathStatus>::Receiver status);

// The same within 5 seconds, else "exit readiness confirmation timed out".
boost::asio::awaitable<base::Status> await_exit_readiness(
    const v1_data_plane::RelaySessionHandle& session);

// The first 160 characters of `reason` (never cut inside a UTF-8 character).
std::string cut_path_failure_reason(const std::string& reason);

// Queues the failure of path request `value`; a session that has ended drops it.
boost::asio::awaitable<void> report_path_request_failure(
    const v1_data_plane::RelaySessionHandle& session, std::uint64_t value, std::string reason);

}  // namespace quorvan::v1_client_service
