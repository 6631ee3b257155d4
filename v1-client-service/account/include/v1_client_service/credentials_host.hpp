#pragma once

// Starting the recovery tool's Install Resume service as the credentials host: never twice
// within 30 seconds, and after a failed run of the host not before a back-off has passed since
// the last start and since the service's main loop began. Blocking: runs on a blocking worker.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/model/service_manager.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kCredentialsHostService = "QuorvanInstallResume";
inline constexpr std::string_view kCredentialsHostArgument = "--credentials";
// The service-specific exit code with which the recovery tool reports that a route was busy.
inline constexpr std::uint32_t kRouteBusyExitCode = 0x25000000;

using HostInstant = std::chrono::steady_clock::time_point;

// The service manager as the start needs it.
class CredentialsHostManager {
 public:
  virtual ~CredentialsHostManager() = default;
  virtual base::Result<platform::ServiceStatus, platform::Win32Error> query_status() = 0;
  virtual base::Result<void, platform::Win32Error> start(
      const std::vector<std::string>& arguments) = 0;
};

// Through the machine's service manager: connect, open the service, query, start.
std::unique_ptr<CredentialsHostManager> system_credentials_host_manager();

struct CredentialsHostState {
  explicit CredentialsHostState(HostInstant created_at) : created(created_at) {}
  // Owns `last_start`: every principal's sign-in starts the host from a blocking job of its own,
  // and the spacing must hold across them, so each start runs whole on it.
  ScopeLane lane;
  std::optional<HostInstant> last_start;
  const HostInstant created;
};

// Success when started, already running or changing state; "credentials host start interval"
// while the spacing or back-off holds; the Windows error of the service manager otherwise.
base::Status start_credentials_host(CredentialsHostState& state, CredentialsHostManager& manager,
                                    HostInstant now, std::chrono::seconds requested_backoff);

}  // namespace quorvan::v1_client_service
