#pragma once

// The updater as the service QuorvanUpdate: its service main, its control handler and the two
// queues between them, and the service run the handler feeds.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/blocking_spawner.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "quorvan_update/service_start.hpp"
#include "quorvan_update/updater_controls.hpp"

namespace quorvan::quorvan_update {


enum class ServiceMessage : std::uint8_t { stop = 0, check_now = 1, apply_requested = 2 };
struct RouteRecoveryRequest {};

using MessageQueue = base::BoundedQueue<ServiceMessage>;
using RecoveryQueue = base::BoundedQueue<RouteRecoveryRequest>;

// The receiving ends the run takes, with the one waker both queues notify.
struct ServiceReceivers {
  MessageQueue::Receiver messages;
  RecoveryQueue::Receiver recoveries;
  std::shared_ptr<base::Waker> waker;
};

// The sending ends the control handler owns.
struct ServiceSenders {
  std::optional<MessageQueue::Sender> messages;
  std::optional<RecoveryQueue::Sender> recoveries;
};

// An unbounded message queue and a recovery queue that holds one request.
std::pair<ServiceSenders, ServiceReceivers> make_service_queues();

// Answers a control on the dispatcher's thread without blocking: stop and shutdown queue a stop
// and give up both sending ends; 128 and 129 queue their message; 130 offers one recovery
// request (dropped while one waits); interrogate does nothing; anything else is 120.
std::uint32_t updater_control_handler(ServiceSenders& senders, std::uint32_t control);

// The sending ends as the control handler holds them on the dispatcher's thread, until the
// service main gives them up once its run has ended: a control after that queues nothing, as
// its wake-up would reach the run's waits on a runtime already gone.
class ControlSenders {
 public:
  explicit ControlSenders(ServiceSenders senders) : senders_(std::move(senders)) {}
  // As `updater_control_handler`.
  std::uint32_t handle(std::uint32_t control);
  void give_up();

 private:
  std::mutex mutex_;
  ServiceSenders senders_;
};

// Sets up the engine (retried every 30 minutes while that fails), then checks 120 seconds later,
// every 6 hours after a good check, 30 minutes after a failed one, and on a CheckNow at least 60
// seconds after the last one acted on, and passes the staged update through the idle gate after
// every wake-up; until a stop or until the messages close. Route recoveries asked for while it
// waits run on `blocking`, at most once a minute.
boost::asio::awaitable<base::Result<void>> run_updater_service(ServiceReceivers receivers,
                                                               ReleaseData release,
                                                               base::BlockingSpawner blocking);

// The service main: reports running, runs the service on a runtime of 2 workers until it stops,
// logs a failed run and reports stopped.
void updater_service_main(std::vector<std::string> arguments, const ReleaseData& release);

}  // namespace quorvan::quorvan_update
