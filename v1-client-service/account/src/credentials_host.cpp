#include "v1_client_service/credentials_host.hpp"
#include "base/try.hpp"

#include <algorithm>

namespace quorvan::v1_client_service {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
constexpr std::uint32_t kNeverStarted = 1077;          // ERROR_SERVICE_NEVER_STARTED
constexpr std::uint32_t kAlreadyRunning = 1056;        // ERROR_SERVICE_ALREADY_RUNNING
constexpr auto kMinimumSpacing = 30s;
constexpr auto kRouteBusyCap = 600s;

std::chrono::nanoseconds since(HostInstant earlier, HostInstant later) {
  return later > earlier ? std::chrono::nanoseconds(later - earlier) : std::chrono::nanoseconds(0);
}

base::Status windows_failure(const platform::Win32Error& error) {
  return base::fail(error.display());
}

class SystemManager final : public CredentialsHostManager {
 public:
  base::Result<platform::ServiceStatus, platform::Win32Error> query_status() override {
    auto client = platform::ServiceManagerClient::open();
    QUORVAN_TRY(client);
    auto status = client->query_service_status(kCredentialsHostService);
    QUORVAN_TRY(status);
    return status->status;
  }
  base::Result<void, platform::Win32Error> start(
      const std::vector<std::string>& arguments) override {
    auto client = platform::ServiceManagerClient::open();
    QUORVAN_TRY(client);
    return client->start_service(kCredentialsHostService, arguments);
  }
};

}  // namespace

std::unique_ptr<CredentialsHostManager> system_credentials_host_manager() {
  return std::make_unique<SystemManager>();
}

base::Status start_credentials_host(CredentialsHostState& state, CredentialsHostManager& manager,
                                    HostInstant now, std::chrono::seconds requested_backoff) {
  return state.lane.call([&]() -> base::Status {
    auto status = manager.query_status();
    if (!status) return windows_failure(status.error());
    if (status->current_state != platform::service::kStopped) return {};  // running or changing

    std::chrono::seconds interval =
        std::max<std::chrono::seconds>(requested_backoff, kMinimumSpacing);
    bool backoff = true;
    if (status->win32_exit_code == 0 || status->win32_exit_code == kNeverStarted) {
      backoff = false;
    } else if (status->win32_exit_code == kServiceSpecificError &&
               status->service_specific_exit_code == kRouteBusyExitCode) {
      interval = std::min<std::chrono::seconds>(interval, kRouteBusyCap);
    }
    if (state.last_start && since(*state.last_start, now) < kMinimumSpacing) {
      return base::fail("credentials host start interval");
    }
    if (backoff && (since(state.created, now) < interval ||
                    (state.last_start && since(*state.last_start, now) < interval))) {
      return base::fail("credentials host start interval");
    }
    state.last_start = now;  // a failed start counts too
    auto started = manager.start({std::string(kCredentialsHostArgument)});
    if (!started && started.error().code != kAlreadyRunning)
      return windows_failure(started.error());
    return {};
  });
}

}  // namespace quorvan::v1_client_service
