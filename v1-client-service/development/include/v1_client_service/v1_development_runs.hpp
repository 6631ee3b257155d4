#pragma once

// The development runs of the route service: the service "QuorvanV1DevRoute" and the console
// run ("--console"). Both load the destination-location data and the local API token, build the
// shared state, serve the local command API on 127.0.0.1:47661 until their shutdown signal,
// then stop the route task with "service_shutdown".

#include <functional>
#include <memory>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "v1_client_service/local_command_api.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kIpcTokenTooShort = "IPC token too short";

// The one stop message of a run: the control handler sends it without blocking, from its own
// thread; the run awaits it beside its serving and stops awaiting when serving ends.
class V1StopMessage {
 public:
  void send() { stop_.send(true); }
  base::StopFlag::Receiver subscribe() const { return stop_.subscribe(); }

 private:
  base::StopFlag::Sender stop_{false};
};

// What a run takes from its surroundings; tests give their own.
struct V1RunContext {
  EnvironmentLookup environment = process_environment();
  std::shared_ptr<V1CallerIdentity> identity = system_caller_identity();
  // Called once the listener is bound, before serving.
  std::function<void()> listening;
};

// The lanes a development runtime is built with: the first runs every route's tasks (its
// listeners, relay connections and session strands), so a flow's bytes stay on one thread that
// polls briefly before it blocks. A runtime without lanes runs them on its workers.
inline constexpr unsigned kV1RouteLanes = 1;

base::Result<void, ServiceError> run_v1_dev_service(base::Runtime& runtime,
                                                    std::shared_ptr<V1StopMessage> shutdown,
                                                    const V1RunContext& context = {});
// Ctrl+C is the shutdown signal.
base::Result<void, ServiceError> run_v1_console_service(base::Runtime& runtime,
                                                        const V1RunContext& context = {});

}  // namespace quorvan::v1_client_service
