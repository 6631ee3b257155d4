#pragma once

// The client's one long-lived task that talks to the route service on the request pipe: it turns
// the Gen2 routing view's latest wish (a command) into credentials, selection, status and
// cleanup requests, keeps the one route it has with the service, retries with back-off, and
// tells the view what happens through a one-value update slot.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/pipe/gen2_pipe.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "client_core/routing/gen2_blockers.hpp"
#include "client_core/routing/gen2_service_session.hpp"
#include "client_core/routing/gen2_worker_link.hpp"
#include "client_core/routing/gen2_worker_failures.hpp"
#include "client_gui/tasks/shared_context.hpp"

namespace quorvan::client_gui {

struct Gen2PipeTarget;
using client_core::Gen2Clock;
using client_core::Gen2CommandChannel;
using client_core::Gen2UpdateSlot;
using client_core::Gen2WorkerCommand;
using client_core::Gen2WorkerUpdate;
using client_core::WorkerFailure;
namespace gen2_update = client_core::gen2_update;

struct Gen2WorkerTiming {
  Gen2Clock::duration stop_retry_pause = std::chrono::seconds(1);
  Gen2Clock::duration stop_window = std::chrono::seconds(20);
  Gen2Clock::duration reroute_backoff_initial = std::chrono::seconds(2);
  Gen2Clock::duration start_backoff_initial = std::chrono::seconds(2);
  Gen2Clock::duration backoff_limit = std::chrono::seconds(30);
  Gen2Clock::duration status_mismatch_grace = std::chrono::seconds(30);
  Gen2Clock::duration status_silence_limit = std::chrono::seconds(45);
  std::uint32_t stop_attempt_limit = 10;
  Gen2Clock::duration credential_limit = std::chrono::seconds(15);
  Gen2Clock::duration status_pause = std::chrono::milliseconds(250);
};

// One step of the retry schedule: the attempt's deadline and the delay after it, doubled up to
// `cap` (saturating, never overflowing). With 2 s and a 30 s cap: 2, 4, 8, 16, then 30 s.
struct RetryStep {
  Gen2Clock::time_point deadline;
  Gen2Clock::duration next_delay;
};
RetryStep next_retry_schedule(Gen2Clock::time_point now, Gen2Clock::duration delay,
                              Gen2Clock::duration cap);

// How a request of the worker failed.
struct Gen2StepFailure {
  std::vector<client_core::FailureLayer> chain;
  bool timed_out = false;                    // its time limit passed
  bool unsubmitted = false;                  // it never reached the service
  bool installed_by_another_account = false;  // among the causes of an unsubmitted request
};

struct Gen2CredentialPair {
  std::string first;
  std::string second;
};

// What the worker asks of the route service and of the client, on the request pipe.
class Gen2WorkerPort {
 public:
  virtual ~Gen2WorkerPort() = default;
  using Reply = client_core::Gen2ServiceSession;
  template <class T>
  using Outcome = base::Result<T, Gen2StepFailure>;

  virtual boost::asio::awaitable<Outcome<Gen2CredentialPair>> credential_step(
      bool register_device, bool renew, Gen2Clock::duration limit) = 0;
  virtual boost::asio::awaitable<Outcome<Reply>> exchange_credentials(Gen2CredentialPair pair) = 0;
  // No limit: the pipe bounds the exchange.
  virtual boost::asio::awaitable<Outcome<Reply>> send_selection(
      std::uint64_t revision, std::vector<api_types::V1Gen2SelectedGame> games,
      api_types::Bytes16 epoch, std::optional<Gen2Clock::duration> limit) = 0;
  virtual boost::asio::awaitable<Outcome<Reply>> request_status(api_types::Bytes16 epoch,
                                                                std::uint64_t revision) = 0;
  virtual base::Result<std::uint64_t> next_connection_intent_order() = 0;
  virtual bool is_current(const Reply& reply) = 0;
  // None once the service process that sent it has exited.
  virtual std::optional<api_types::Bytes16> live_service_epoch(const Reply& reply) = 0;
  virtual client_core::ServiceStateCode route_service_state() = 0;
};

// The worker's time: the system's steady clock, or a test's paused clock.
class Gen2WorkerClock {
 public:
  virtual ~Gen2WorkerClock() = default;
  virtual Gen2Clock::time_point now() = 0;
  // Until `until` or the waker's notification, whichever comes first.
  virtual boost::asio::awaitable<void> wait(std::shared_ptr<base::Waker> waker,
                                            Gen2Clock::time_point until) = 0;
  // Until the waker's notification, however long; ends at once when cancelled.
  boost::asio::awaitable<void> watch(std::shared_ptr<base::Waker> waker);
};
std::unique_ptr<Gen2WorkerClock> steady_worker_clock();

// The production port: credentials, selection and status requests over the request pipe (one
// proven connection each); the credential step registers the device under the context's lock,
// within its limit.
std::unique_ptr<Gen2WorkerPort> pipe_worker_port(Gen2PipeTarget target,
                                                 SharedContextHandle context);

WorkerFailure worker_failure_of(const client_core::Gen2RoutingBlocker& blocker,
                                bool service_issue);
std::optional<client_core::Gen2RoutingBlocker> classify_gen2_failure(
    const std::vector<client_core::FailureLayer>& chain);

// Runs until the command channel is closed (then stops the route once, without a limit).
boost::asio::awaitable<void> gen2_worker_task(Gen2WorkerPort& port, Gen2WorkerClock& clock,
                                              Gen2CommandChannel& commands, Gen2UpdateSlot& slot,
                                              Gen2WorkerTiming timing = {});

}  // namespace quorvan::client_gui
