#pragma once

// The two runs the service main can start on its runtime: the normal run (the host main loop)
// and the precommit run of an install handoff (precommit_run.cpp).

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/model/service_control.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/service_signals.hpp"

namespace quorvan::v1_client_service {

class HostServices;

// The normal run over the given services: the main loop runs on `runtime` while the calling
// thread waits for its result.
base::Result<void, ServiceError> run_gen2_host(base::Runtime& runtime, HostServices& services,
                                               StopFlag::Receiver stop,
                                               const platform::ServiceStatusHandle& status,
                                               std::uint32_t& start_checkpoint,
                                               SystemEventReceiver events);

base::Result<void, ServiceError> gen2_host_actor_loop(base::Runtime& runtime,
                                                      StopFlag::Receiver stop,
                                                      const platform::ServiceStatusHandle& status,
                                                      std::uint32_t& start_checkpoint,
                                                      SystemEventReceiver events);

base::Result<void, ServiceError> run_precommit_service(base::Runtime& runtime,
                                                       StopFlag::Receiver stop,
                                                       const std::vector<std::string>& arguments,
                                                       const platform::ServiceStatusHandle& status);

}  // namespace quorvan::v1_client_service
