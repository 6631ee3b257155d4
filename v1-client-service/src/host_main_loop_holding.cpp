// Holding loop in place of the host main loop, and the unavailable precommit run.
#include <chrono>

#include "v1_client_service/host_main_loop.hpp"
#include "v1_client_service/service_failure.hpp"
#include "v1_client_service/service_main.hpp"

namespace quorvan::v1_client_service {

base::Result<void, ServiceError> gen2_host_actor_loop(ServiceRuntime& runtime, StopReceiver stop,
                                                      const platform::ServiceStatusHandle& status,
                                                      std::uint32_t& start_checkpoint,
                                                      SystemEventReceiver events) {
  (void)start_checkpoint;  // no start steps: nothing is opened before RUNNING
  return runtime.run_blocking([&]() -> base::Result<void, ServiceError> {
    using namespace std::chrono_literals;
    auto running =
        report_service_status(status, platform::service::kRunning, kRunningControls, {}, 0, 0ns);
    if (!running.ok()) {
      return base::fail(wrap_service_failure(stage::kHostRunningStatus, running.error()));
    }
    while (!stop.wait_for_stop(250ms)) {
      while (events.try_receive()) {
        // Nothing is routed, so a resume or a logoff has nothing to act on.
      }
    }
    auto stopping = report_service_status(status, platform::service::kStopPending,
                                          platform::service::kAcceptStop, {}, 1, 3s);
    if (!stopping.ok()) {
      return base::fail(wrap_service_failure(stage::kHostStopStatus, stopping.error()));
    }
    return {};
  });
}

base::Result<void, ServiceError> run_precommit_service(ServiceRuntime&, StopReceiver,
                                                       const std::vector<std::string>&,
                                                       const platform::ServiceStatusHandle&) {
  return base::fail(ServiceError::message("precommit run not available in this build"));
}

}  // namespace quorvan::v1_client_service
